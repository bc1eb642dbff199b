#include "support/fault_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace norv::test {

namespace {

// The system interpreter starts in a few tens of milliseconds; a version-manager shim found
// first on PATH can take ten times as long, per test.
std::string PythonInterpreter() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Reads the child's stdout up to its "READY <port>" line.
int WaitForReady(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string out;
  for (;;) {
    const size_t eol = out.find('\n');
    if (eol != std::string::npos) {
      std::istringstream line(out.substr(0, eol));
      std::string word;
      int port = 0;
      if (line >> word >> port && word == "READY" && port > 0) return port;
      throw std::runtime_error("fault server: unexpected output: " + out);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("fault server: not ready after 30 s");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      throw std::runtime_error("fault server: poll failed");
    if (p.revents == 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("fault server: exited before it was ready");
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

FaultServer::FaultServer(const std::string& root, const std::string& rules_json) {
  const std::string log_path = files_ / "requests.log";
  std::vector<std::string> args{PythonInterpreter(), std::string(NORV_TOOLS_DIR) + "/fault_server.py",
                                "--port", "0", "--root", root, "--log", log_path,
                                "--exit-on-stdin-eof"};
  if (!rules_json.empty()) {
    WriteFile(files_ / "rules.json", rules_json);
    args.insert(args.end(), {"--rules", files_ / "rules.json"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("fault server: pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("fault server: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    throw std::runtime_error(std::string("fault server: cannot start python: ") + std::strerror(rc));
  }
  pid_ = pid;
  try {
    port_ = WaitForReady(out[0]);
  } catch (...) {
    ::close(out[0]);
    Stop();
    throw;
  }
  ::close(out[0]);
}

FaultServer::~FaultServer() { Stop(); }

void FaultServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FaultServer::LogLines() const {
  std::vector<std::string> lines;
  if (!Exists(files_ / "requests.log")) return lines;
  std::istringstream in(ReadFile(files_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FaultServer::Requests() const {
  std::vector<std::string> targets;
  for (const auto& line : LogLines())
    if (line.rfind("GET ", 0) == 0) targets.push_back(line.substr(4));
  return targets;
}

int FaultServer::Connections() const {
  int n = 0;
  for (const auto& line : LogLines()) n += line == "CONN";
  return n;
}

}  // namespace norv::test
