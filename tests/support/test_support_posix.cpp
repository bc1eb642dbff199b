/*
 * Runs programs for the tests on POSIX systems and gives them folders and files to work in. A
 * child is forked with its output and errors going to files in a temporary folder, and its input
 * coming from a file there or from a pseudo-terminal. From then on its end is noticed in one
 * reaping step, which the timed wait polls and the kill calls blocking; that step records the exit
 * state and closes the terminal. Removing a folder tree swallows its errors, because destructors
 * rely on it.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace norv::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string() + "/norv-test-XXXXXX";
  // mkdtemp replaces the six X's in place and creates the folder for this user alone, so base
  // holds the real name afterwards.
  if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() { RemoveTree(path_); }

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

void ChangeDirectory(const std::string& folder) {
  if (::chdir(folder.c_str()) != 0) throw std::runtime_error("cannot change to " + folder);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Folders made read-only by a test must not survive it.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added before the increment that descends into the folder, which could not
    // list it otherwise. Links are left out because fs::permissions follows them and would change
    // a folder outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options) {
  const std::string out_path = io_ / "out", err_path = io_ / "err", in_path = io_ / "in";
  WriteFile(in_path, options.stdin_terminal ? "" : options.stdin_text);
  // Out() and Err() throw when their file is missing. Creating both here lets them be read before
  // the child has got as far as opening them.
  WriteFile(out_path, "");
  WriteFile(err_path, "");

  // A terminal for stdin: the typed text waits in it until the program reads it.
  std::string terminal;
  if (options.stdin_terminal) {
    // O_NOCTTY keeps the terminal from becoming the test process's own, and O_CLOEXEC keeps the
    // master side out of the program that is started. It is made non-blocking below so that Reap
    // can drain it without waiting.
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) {
      if (terminal_ >= 0) ::close(terminal_);
      throw std::runtime_error("no pseudo-terminal");
    }
    ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
    terminal = ::ptsname(terminal_);
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // A variable that options.env sets is dropped here and appended after the loop, so it occurs
    // once. With TMPDIR in both env and unset_env, the value from env wins.
    bool drop = options.env.count(key) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);

  // The argument and environment arrays are complete before the fork. If the test process has
  // other threads, the child may make just async-signal-safe calls until execve, and allocating
  // memory is not one. The pointers refer to strings that live until the constructor returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    if (terminal_ >= 0) ::close(terminal_);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // A group of its own (a session with the terminal), so that a kill or Ctrl+C reaches it
    // whole, and a Ctrl+C meant for it reaches nothing else.
    if (terminal.empty())
      ::setpgid(0, 0);
    else
      ::setsid();
    // Opened without O_NOCTTY by the leader of a new session, the terminal becomes the child's
    // controlling terminal on Linux. setsid must therefore come first.
    int in = ::open(terminal.empty() ? in_path.c_str() : terminal.c_str(),
                    terminal.empty() ? O_RDONLY : O_RDWR);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Status 126 tells a working directory that cannot be entered from 127, a program that cannot
    // be started. A relative program path is resolved after this change, so against options.cwd.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  process_ = pid;
  // The group exists before this returns, whichever of the two runs first.
  if (terminal.empty()) ::setpgid(pid, pid);
  if (terminal_ >= 0 && ::write(terminal_, options.stdin_text.data(), options.stdin_text.size()) < 0) {
  }
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Reap(bool wait) {
  // The terminal's echo must not fill up and hold the child.
  char echo[4096];
  while (terminal_ >= 0 && ::read(terminal_, echo, sizeof echo) > 0) {
  }
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, and the state stays untouched.
  if (::waitpid(static_cast<pid_t>(process_), &status, wait ? 0 : WNOHANG) != process_) return;
  running_ = false;
  // A child that calls exit(3) gives 3; one ended by SIGKILL has no exit status and gives -1.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended_by_interrupt_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = -1;
}

bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reaping comes before the look at the clock, so even a limit of 0 notices a child that has
    // already ended.
    if (running_) Reap(false);
    if (!running_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill() {
  if (!running_) return;
  const pid_t pid = static_cast<pid_t>(process_);
  // The negative pid addresses the whole group. With a terminal the group comes from the child's
  // own setsid, which may not have run yet; then the signal goes to the process alone.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  Reap(true);
  // The child may have exited by itself just before the signal, and Reap would then have stored
  // its real status.
  exit_code_ = -1;
}

bool ChildProcess::Interrupt() {
  if (!running_) return false;
  const pid_t pid = static_cast<pid_t>(process_);
  return ::kill(-pid, SIGINT) == 0 || ::kill(pid, SIGINT) == 0;
}

// No display: the updater cannot be reached through a window from outside.
bool ChildProcess::CloseWindow() { return false; }

const bool kUpdaterShowsItsWindow = false;

std::string WriteMarkingProgram(const std::string& folder, const std::string& mark) {
  // Inside single quotes the shell takes everything literally except the quote itself, which has
  // to close, escape and reopen: it's becomes 'it'\''s'.
  auto quoted = [](const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string name = "start.sh";
  // The output goes to a .part file that is renamed when complete, so a test waiting for the mark
  // never reads half a line.
  WriteFile(folder + "/" + name, "#!/bin/sh\npwd > " + quoted(mark + ".part") + " && mv " +
                                     quoted(mark + ".part") + " " + quoted(mark) + "\n");
  fs::permissions(folder + "/" + name, fs::perms::owner_all);
  return name;
}

RunOptions UpdaterRunOptions(const std::string& cwd, const std::string& tmpdir,
                             const std::string& state) {
  RunOptions options;
  options.cwd = cwd;
  options.env["TMPDIR"] = tmpdir;
  if (!state.empty()) options.env["XDG_STATE_HOME"] = state;
  options.unset_env = {"DISPLAY",     "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                       "http_proxy",  "HTTP_PROXY",      "https_proxy",
                       "HTTPS_PROXY", "all_proxy",       "ALL_PROXY"};
  return options;
}

std::string InstallUpdater(const std::string& folder, const std::string& name) {
#ifdef NORV_EXE
  fs::create_directories(folder);
  const std::string target = folder + "/" + name;
  fs::copy_file(NORV_EXE, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
#else
  (void)folder;
  (void)name;
  throw std::runtime_error("the executable is not built for this target");
#endif
}

// raise returns after a handler has run; with the default action it does not return, as the
// process ends.
bool InterruptThisProcess() { return ::raise(SIGINT) == 0; }

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. Nothing holds the port
  // once the socket is closed, so a caller must be ready to find it taken.
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

}  // namespace norv::test
