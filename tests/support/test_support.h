#pragma once
// Helpers for tests that touch the real file system and run the real executable.
#include <cstdint>
#include <cstdio>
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

void WriteFile(const std::string& path, const std::string& bytes);  // creates parent folders
std::string ReadFile(const std::string& path);                      // throws when missing
bool Exists(const std::string& path);
void RemoveTree(const std::string& path);

// What `file` holds from its first byte, after what was written to it is flushed (a stream
// from std::tmpfile that a view wrote to).
std::string Contents(std::FILE* file);

// The MD5 digest of `bytes` as the manifests write it: 32 upper-case hexadecimal digits.
std::string Md5Hex(const std::string& bytes);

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

// Copies the built UpdateNorv into `folder` (as `name`) and returns the copy's path.
std::string InstallUpdater(const std::string& folder, const std::string& name = "UpdateNorv");

// Ctrl+C to this process: SIGINT on POSIX, CTRL_C_EVENT to its console on Windows (false
// when it has none).
bool InterruptThisProcess();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace norv::test
