#pragma once
// Helpers for tests that touch the real file system and run the real executable.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norv::test {

// A fresh folder under the temporary folder, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Sets an environment variable of this process (nullopt: removes it) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// Makes `folder` the current directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& folder);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};
void ChangeDirectory(const std::string& folder);  // throws when it cannot

// A program folder for the window logic, for one scope: a temporary folder holding a
// stand-in for the updater's executable, which the logic takes for the running program,
// and the current directory meanwhile.
class SandboxProgram {
 public:
  explicit SandboxProgram(const std::string& exe_bytes = "not a real program");
  ~SandboxProgram();
  SandboxProgram(const SandboxProgram&) = delete;
  SandboxProgram& operator=(const SandboxProgram&) = delete;

  // The folder with its separator at the end, as the logic writes it.
  const std::string& folder() const { return folder_; }
  std::string operator/(const std::string& relative) const { return folder_ + relative; }
  const std::string& exe() const { return exe_; }

 private:
  TempDir root_;
  std::string folder_;
  std::string exe_;
  std::optional<ScopedCwd> cwd_;
};

// A UTF-8 path for std::filesystem, and back (with "/" between levels on every system).
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

void WriteFile(const std::string& path, const std::string& bytes);  // creates parent folders
std::string ReadFile(const std::string& path);                      // throws when missing
bool Exists(const std::string& path);
void RemoveTree(const std::string& path);

// What `file` holds from its first byte, after what was written to it is flushed (a stream
// from std::tmpfile that a view wrote to).
std::string Contents(std::FILE* file);

// The MD5 digest of `bytes` as the manifests write it: 32 upper-case hexadecimal digits.
std::string Md5Hex(const std::string& bytes);

// `size` pseudo-random bytes, the same for the same seed on every run and system.
std::string Noise(size_t size, uint32_t seed);

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit (killed by a signal or the time-out)
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::string cwd;                          // empty: the current directory
  std::map<std::string, std::string> env;   // added to (or replacing in) the environment
  std::vector<std::string> unset_env;       // removed from the environment
  std::string stdin_text;                   // fed to stdin
  bool stdin_terminal = false;              // stdin is a terminal with stdin_text typed (POSIX)
  int timeout_seconds = 120;
};

// Runs `program` with `args` and waits for it.
ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// A program started without waiting for it, as Run starts it (options.timeout_seconds is not
// used), with stdout and stderr into files of its own. A child still running when the object
// goes is killed and waited for.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const RunOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `limit` for the child to end; true once it has.
  bool Wait(std::chrono::milliseconds limit);
  // Ends the child at once, as kill -9 or TerminateProcess does, and waits for it.
  void Kill();
  // Ctrl+C: SIGINT to the child's process group on POSIX. False where it cannot be sent:
  // on Windows the child has no console of its own.
  bool Interrupt();
  // The user closes the child's window: WM_CLOSE to each of its top-level windows on
  // Windows. False when it has none, and always on POSIX, where the tests run the updater
  // without a display.
  bool CloseWindow();

  bool running() const { return running_; }
  // Once it ended: its exit code, -1 when a signal or Kill ended it.
  int exit_code() const { return exit_code_; }
  // Once it ended: it was ended by a Ctrl+C that it did not catch.
  bool ended_by_interrupt() const { return ended_by_interrupt_; }
  // What it wrote so far.
  std::string Out() const;
  std::string Err() const;

 private:
  void Reap(bool wait);

  TempDir io_;
  bool running_ = true;
  int exit_code_ = -1;
  bool ended_by_interrupt_ = false;
  // The process: its id on POSIX, its handle on Windows; the terminal's master side (POSIX).
  intptr_t process_ = -1;
  int terminal_ = -1;
};

// How a test runs the real updater: in `cwd`, its temporary files in `tmpdir`, its state
// (run log, digest cache) below `state` when one is given, no proxy between it and
// 127.0.0.1. On POSIX without a display (the console view); on Windows in its window, with
// error boxes written to stderr instead.
RunOptions UpdaterRunOptions(const std::string& cwd, const std::string& tmpdir,
                             const std::string& state = "");

// The updater, as UpdaterRunOptions runs it, shows its window (Windows: its log lines are
// read back from the run log) rather than its console view (POSIX: they go to stdout).
extern const bool kUpdaterShowsItsWindow;

// A program that the system starts by its name, written into `folder`: a shell script with
// its mode set on POSIX, a .cmd on Windows. Run, it writes its working directory and a line
// end into the file `mark`, all at once. Returns its file name.
std::string WriteMarkingProgram(const std::string& folder, const std::string& mark);

// Copies the built UpdateNorv into `folder` (as `name`) and returns the copy's path.
std::string InstallUpdater(const std::string& folder, const std::string& name = "UpdateNorv");

// Ctrl+C to this process: SIGINT on POSIX, CTRL_C_EVENT to its console on Windows, which
// it is given when it has none (false when it cannot be).
bool InterruptThisProcess();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace norv::test
