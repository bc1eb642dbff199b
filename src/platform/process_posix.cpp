#include "platform/process.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/fs.h"

extern char** environ;

namespace norv::platform {

namespace {

std::function<void(int)>& ExitHook() {
  static std::function<void(int)> hook;
  return hook;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

bool StartProgram(const std::string& path, const std::vector<std::string>& args,
                  const std::string& workdir) {
  // The program is resolved here, before the child changes into `workdir`.
  std::string program = path;
  if (!program.empty() && program[0] != '/') program = CurrentDirectory() + "/" + program;
  // What the grandchild would find out too late to tell anyone.
  if (::access(program.c_str(), EndsWith(program, ".sh") ? R_OK : X_OK) != 0) return false;

  // The arguments go to the program as they are; no shell ever parses them.
  std::vector<std::string> argv_text;
  if (EndsWith(program, ".sh")) argv_text.push_back("/bin/sh");
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* exe = argv[0];

  // Everything that allocates is prepared before the fork: the intermediate child of a
  // threaded process may only make async-signal-safe calls.
  SpawnFileActions actions;
  SpawnAttributes attr;
  if (!actions.ok() || !attr.ok()) return false;
  if (!workdir.empty() && ::posix_spawn_file_actions_addchdir_np(actions.get(), workdir.c_str()) != 0)
    return false;
  if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0)
    return false;
  // Our sockets and files must not live on in a program that outlives us.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGQUIT);
  ::posix_spawnattr_setsigmask(attr.get(), &no_signals);
  ::posix_spawnattr_setsigdefault(attr.get(), &default_signals);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF);

  // The intermediate child spawns the program and exits at once, so the program belongs to
  // init (no zombie here) and survives our exit; its own session keeps it from our signals.
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    pid_t pid;
    ::_exit(::posix_spawn(&pid, exe, actions.get(), attr.get(), argv.data(), environ) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return true;  // handed over; its outcome is not known
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SetExitHook(std::function<void(int)> hook) { ExitHook() = std::move(hook); }

void ExitProcessNow(int code) {
  if (auto hook = std::move(ExitHook())) hook(code);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void SleepMilliseconds(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void ShareOneHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace norv::platform
