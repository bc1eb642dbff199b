#include "support/varnish_cache.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace norv::test {

namespace {

using Clock = std::chrono::steady_clock;
}  // namespace

std::string VarnishExecutable() {
  for (const char* candidate : {"/usr/sbin/varnishd", "/usr/local/sbin/varnishd"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return "";
}

std::string CacheVcl(int origin_port) {
  std::string vcl = ReadFile(std::string(NORV_SOURCE_DIR) + "/tests/support/varnish_cache.vcl");
  const std::string mark = "\"ORIGIN_PORT\"";
  vcl.replace(vcl.find(mark), mark.size(), "\"" + std::to_string(origin_port) + "\"");
  return vcl;
}

VarnishCache::VarnishCache(int origin_port) {
  WriteFile(work_ / "cache.vcl", CacheVcl(origin_port));
  // A port picked free can be taken by someone else before varnishd binds it: pick again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(FreePort())) return;
  }
  throw std::runtime_error("varnishd: no free port after 5 attempts\n" + Output());
}

VarnishCache::~VarnishCache() { Stop(); }

std::string VarnishCache::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string VarnishCache::Output() const {
  return Exists(work_ / "varnishd.log") ? ReadFile(work_ / "varnishd.log") : "";
}

bool VarnishCache::Start(int port) {
  const std::string varnishd = VarnishExecutable();
  if (varnishd.empty()) throw std::runtime_error("varnishd is not installed");
  // "-j none": no change of user. As root varnishd would otherwise run its child as the
  // varnish users, who cannot enter the test's private folders.
  std::vector<std::string> args{varnishd,
                                "-F",
                                "-j", "none",
                                "-n", work_ / "instance",
                                "-a", "127.0.0.1:" + std::to_string(port),
                                "-f", work_ / "cache.vcl",
                                "-s", "malloc,256m",
                                "-T", "none"};
  const std::string log_path = work_ / "varnishd.log";

  pid_ = StartServerProcess(std::move(args), log_path);
  port_ = port;

  // The manager binds the port before it compiles the VCL and starts the child, so an open
  // port alone says little: wait for the child's word, or for varnishd to give up.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string output = Output();
      if (output.find("Address already in use") != std::string::npos ||
          output.find("Could not get socket") != std::string::npos)
        return false;
      throw std::runtime_error("varnishd exited at start:\n" + output);
    }
    if (Output().find("Child starts") != std::string::npos && PortAccepts(port_)) return true;
    if (Clock::now() > deadline) {
      Stop();
      throw std::runtime_error("varnishd: not ready on port " + std::to_string(port) +
                               " after 60 s\n" + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VarnishCache::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitForExit(pid_, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    WaitForExit(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

}  // namespace norv::test
