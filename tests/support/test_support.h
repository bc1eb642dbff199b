#pragma once
// Helpers for tests that touch the real file system and run the real executable.
#include <cstdint>
#include <map>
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

void WriteFile(const std::string& path, const std::string& bytes);  // creates parent folders
std::string ReadFile(const std::string& path);                      // throws when missing
bool Exists(const std::string& path);
void RemoveTree(const std::string& path);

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
  std::string stdin_text;                   // fed to stdin (stdin is not a terminal)
  int timeout_seconds = 120;
};

// Runs `program` with `args` and waits for it.
ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// Copies the built UpdateNorv into `folder` (as `name`) and returns the copy's path.
std::string InstallUpdater(const std::string& folder, const std::string& name = "UpdateNorv");

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace norv::test
