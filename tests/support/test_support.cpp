// The test helpers that are the same on every system; the system calls are in
// test_support_posix.cpp / test_support_win.cpp.
#include "support/test_support.h"

#include <algorithm>

#include "common/etc_func.h"
#include "common/md5.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace norv::test {

// The old value is read in the initialiser list, before the body changes the variable, so nested
// scopes on one name restore correctly when they end in reverse order.
ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(platform::GetEnv(name)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

ScopedCwd::ScopedCwd(const std::string& folder) : old_(platform::CurrentDirectory()) {
  ChangeDirectory(folder);
}

ScopedCwd::~ScopedCwd() {
  // A destructor is noexcept by default, so an exception leaving it would end the whole test
  // program.
  try {
    ChangeDirectory(old_);
  } catch (...) {
  }
}

ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options) {
  ChildProcess child(program, args, options);
  ProcessResult result;
  // A negative timeout counts as zero. On time-out the child is killed before its files are read,
  // and exit_code stays -1.
  if (child.Wait(std::chrono::seconds(std::max(options.timeout_seconds, 0)))) {
    result.exit_code = child.exit_code();
  } else {
    child.Kill();
    result.timed_out = true;
  }
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

std::filesystem::path PathOf(const std::string& utf8) {
  // Going through u8string makes the bytes count as UTF-8; a plain char string would be read in
  // the ANSI code page on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::string ChildProcess::Out() const { return ReadFile(io_ / "out"); }
std::string ChildProcess::Err() const { return ReadFile(io_ / "err"); }

SandboxProgram::SandboxProgram(const std::string& exe_bytes) {
  const char sep = platform::PathDelim();
  folder_ = root_.path() + sep + "app" + sep;
  exe_ = folder_ + "UpdateNorv";
  WriteFile(exe_, exe_bytes);
  norv::SetProgramPathForTesting(exe_);
  // Entered last, because the folder exists only once WriteFile has created it.
  cwd_.emplace(folder_);
}

SandboxProgram::~SandboxProgram() {
  // Leaves the folder before root_ deletes it, since Windows does not remove a current directory.
  cwd_.reset();
  norv::SetProgramPathForTesting("");
}

std::string Contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  // c stays an int so that a 0xFF byte is not taken for EOF.
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text.push_back(static_cast<char>(c));
  return text;
}

std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    // Unsigned arithmetic wraps modulo 2^32 on every system; seed 0 gives 1013904223, whose top
    // byte is 60.
    seed = seed * 1664525u + 1013904223u;  // a linear congruential step; its top byte is used
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string Md5Hex(const std::string& bytes) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, bytes.data(), bytes.size());
  TMD5Digest digest;
  MD5Final(digest, context);
  return MD5DigestToStr(digest);
}

}  // namespace norv::test
