/*
 * Finds an nginx executable, writes a configuration for it and runs it as a child process until
 * the object goes. The constructor tries Start on a fresh port up to five times; Start writes the
 * files, launches nginx and polls until the port accepts or the child exits. The error log does
 * double duty: its text tells a taken port from a real failure, and it goes into the exceptions.
 * `pid_` is positive only while there is a child to stop, which is what Stop relies on.
 */
#include "support/nginx_server.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace norv::test {

namespace {

using Clock = std::chrono::steady_clock;

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// nginx's own quoting: inside double quotes a backslash escapes the next character.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs `nginx -V` and returns what it prints (it prints to stderr).
std::string BuildOptions(const std::string& nginx) {
  RunOptions options;
  options.timeout_seconds = 30;
  const ProcessResult r = Run(nginx, {"-V"}, options);
  // Both streams are joined, so the search for build options does not depend on which one nginx
  // used.
  return r.out + r.err;
}

// Temporary folders of the modules this nginx was built with; each must be set, or nginx
// would use (and as root create) its compiled-in folders under /var/lib.
std::string TempPathDirectives(const std::string& nginx, const std::string& prefix) {
  const std::string options = BuildOptions(nginx);
  std::string text = "  client_body_temp_path " + Quoted(prefix + "/temp/body") + ";\n";
  for (const char* module : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
    // A directive of a module that was left out would be unknown to nginx and stop it from
    // starting. With "--without-http_scgi_module" among the options, the scgi line is skipped.
    if (options.find(std::string("--without-http_") + module + "_module") != std::string::npos)
      continue;
    text += std::string("  ") + module + "_temp_path " + Quoted(prefix + "/temp/" + module) + ";\n";
  }
  return text;
}
}  // namespace

std::string NginxExecutable() {
  // The usual places come before PATH, since an ordinary user's PATH often lacks the sbin folders.
  for (const char* candidate :
       {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"})
    if (IsExecutable(candidate)) return candidate;
  if (const char* path = std::getenv("PATH")) {
    std::string dirs = path;
    size_t start = 0;
    // Walks the colon-separated list. For "/bin:/opt" the first round takes "/bin" (end 4) and
    // moves start to 5; the second finds no colon, takes "/opt" and stops.
    while (start <= dirs.size()) {
      const size_t end = dirs.find(':', start);
      const std::string dir =
          dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty entry, as in "/bin::/opt", is passed over; otherwise it would make the candidate
      // "/nginx".
      if (!dir.empty() && IsExecutable(dir + "/nginx")) return dir + "/nginx";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return "";
}

NginxServer::NginxServer(const std::string& root, const NginxOptions& options) : options_(options) {
  // A port picked free can be taken by someone else before nginx binds it: pick again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Start returns false only for a taken port. Its other failures throw and end the attempts at
    // once.
    if (Start(root, FreePort())) return;
  }
  throw std::runtime_error("nginx: no free port after 5 attempts\n" + ErrorLog());
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::Url(const std::string& path) const {
  return (options_.certificate.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_) + path;
}

std::string NginxServer::AccessLog() const {
  return Exists(prefix_ / "access.log") ? ReadFile(prefix_ / "access.log") : "";
}

std::string NginxServer::ErrorLog() const {
  std::string text;
  for (const char* name : {"error.log", "stderr.log"})
    if (Exists(prefix_ / name)) text += ReadFile(prefix_ / name);
  return text;
}

bool NginxServer::Start(const std::string& root, int port) {
  const std::string nginx = NginxExecutable();
  if (nginx.empty()) throw std::runtime_error("nginx is not installed");
  const std::string& prefix = prefix_.path();
  // A second attempt reuses the same folder. The error log must be emptied too: an "Address
  // already in use" left by the previous attempt would make any later exit look like another taken
  // port.
  RemoveTree(prefix_ / "temp");
  WriteFile(prefix_ / "temp/.keep", "");
  WriteFile(prefix_ / "error.log", "");

  std::string conf;
  // In the foreground nginx stays the very process that was started, so `pid_` is right for
  // waitpid and for the signals in Stop.
  conf += "daemon off;\n";
  conf += "worker_processes 1;\n";
  // As root the workers would drop to "nobody", who cannot enter the test's private folders.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwuid(0);
    conf += "user " + std::string(pw ? pw->pw_name : "root") + ";\n";
  }
  conf += "pid " + Quoted(prefix + "/nginx.pid") + ";\n";
  conf += "error_log " + Quoted(prefix + "/error.log") + " warn;\n";
  conf += "events { worker_connections 256; }\n";
  conf += "http {\n";
  // With both options set, a line might read "200 GET /a HTTP/1.1 7 412": connection 7, 412 bytes.
  conf += std::string("  log_format norv '$status $request") +
          (options_.log_connections ? " $connection" : "") +
          (options_.log_bytes_sent ? " $bytes_sent" : "") + "';\n";
  conf += "  access_log " + Quoted(prefix + "/access.log") + " norv;\n";
  conf += TempPathDirectives(nginx, prefix);
  conf += "  default_type application/octet-stream;\n";
  conf += "  sendfile on;\n";
  conf += "  tcp_nopush on;\n";
  conf += "  keepalive_timeout 65;\n";
  conf += "  keepalive_requests 100000;\n";
  conf += "  server {\n";
  // `http2` has an effect only together with a certificate; without one the server listens in
  // plain HTTP.
  conf += "    listen 127.0.0.1:" + std::to_string(port) +
          (options_.certificate.empty() ? ";\n" : options_.http2 ? " ssl http2;\n" : " ssl;\n");
  conf += "    server_name localhost;\n";
  conf += "    root " + Quoted(root) + ";\n";
  if (!options_.certificate.empty()) {
    conf += "    ssl_certificate " + Quoted(options_.certificate) + ";\n";
    conf += "    ssl_certificate_key " + Quoted(options_.key) + ";\n";
  }
  // The directives go in unquoted, so the caller supplies the semicolons.
  if (!options_.directives.empty()) conf += "    " + options_.directives + "\n";
  conf += "  }\n";
  conf += "}\n";
  WriteFile(prefix_ / "nginx.conf", conf);

  // "-e" names the error log for the time before the configuration is read, when nginx would
  // otherwise open its compiled-in one.
  std::vector<std::string> args{
      nginx, "-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"};
  const std::string stderr_path = prefix_ / "stderr.log";

  pid_ = StartServerProcess(std::move(args), stderr_path);
  port_ = port;

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    // WNOHANG makes this a check, not a wait. Once the child is reaped its number may be given to
    // another process, so `pid_` is cleared before leaving.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log = ErrorLog();
      if (log.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx exited at start:\n" + log);
    }
    if (PortAccepts(port_)) return true;
    if (Clock::now() > deadline) {
      // The destructor does not run for an object whose constructor throws, so nginx has to be
      // stopped here.
      Stop();
      throw std::runtime_error("nginx: port " + std::to_string(port) + " not open after 30 s\n" +
                               ErrorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void NginxServer::Stop() {
  // Besides making a second call harmless, this keeps -1 away from kill, where it would signal
  // every process the user may signal.
  if (pid_ <= 0) return;
  // Graceful first; a worker held up by a client gets the fast shutdown, then the kill.
  ::kill(pid_, SIGQUIT);
  // The three waits add up to at most about 20 seconds.
  if (!WaitForExit(pid_, std::chrono::seconds(10))) {
    ::kill(pid_, SIGTERM);
    if (!WaitForExit(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      WaitForExit(pid_, std::chrono::seconds(5));
    }
  }
  pid_ = -1;
}

}  // namespace norv::test
