#pragma once
// Shared pieces of the end-to-end tests: those of both builds (release_sandbox.h) and the
// POSIX ones: file modes, a terminal for stdin, stand-in commands, rebuilt executables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/release_sandbox.h"
#include "support/test_support.h"

extern char** environ;

namespace norv::test::e2e {

namespace fs = std::filesystem;

inline bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) &&
         (st.st_mode & S_IXGRP) && (st.st_mode & S_IXOTH);
}

inline bool AnyExecBit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Runs `program` with stdin on a terminal that has `typed` waiting in it, so that the
// console view asks its questions there; stdout and stderr go to the result as with Run.
inline ProcessResult RunWithTerminal(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const RunOptions& options, const std::string& typed) {
  RunOptions on_terminal = options;
  on_terminal.stdin_text = typed;
  on_terminal.stdin_terminal = true;
  return Run(program, args, on_terminal);
}

inline void MakeRunnable(const std::string& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A folder with a `sleep` that returns at once and notes its arguments, put first on PATH:
// the script's five seconds are not what these tests are about.
class FakeSleep {
 public:
  FakeSleep() {
    WriteFile(dir_ / "sleep", "#!/bin/sh\necho \"$@\" >> \"" + log() + "\"\n");
    MakeRunnable(dir_ / "sleep");
  }
  std::string log() const { return dir_ / "sleep.log"; }
  std::string Path() const {
    const char* path = std::getenv("PATH");
    return dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
  }

 private:
  TempDir dir_;
};

// Our build with another version in the section where the version reader finds it.
inline std::string BuildWithVersion(const std::string& version, const std::string& work) {
  WriteFile(work + "/version.bin", version + std::string(1, '\0'));
  const ProcessResult r =
      test::Run("/usr/bin/objcopy", {"--update-section", ".norv_version=" + work + "/version.bin",
                                     NORV_EXE, work + "/UpdateNorv"});
  if (r.exit_code != 0) return "";
  return ReadFile(work + "/UpdateNorv");
}

}  // namespace norv::test::e2e
