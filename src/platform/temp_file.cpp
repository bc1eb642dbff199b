/*
 * Makes uniquely named temporary files and clears away those that ended processes left behind. The
 * name format ties both halves together: UniqueTempName writes the process id into it, and OwnerOf
 * parses it back to tell whose file it is. A change to one needs the same change to the other.
 */
#include "platform/temp_file.h"

#include <cctype>
#include <cstdint>
#include <random>

#include "base/ascii.h"
#include "platform/env.h"
#include "platform/error.h"

namespace norv::platform {

namespace {

// Names tried before the creation gives up (a folder that takes no new file fails them
// all; a clash of 64 random bits is next to impossible).
constexpr int kAttempts = 16;

}  // namespace

std::string UniqueTempName(const std::string& stem, const std::string& suffix) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  uint64_t random = generator();
  std::string hex(16, '0');
  // Filled from the last digit to the first, four bits a step, so 16 digits take all 64 bits and
  // small values keep their leading zeros.
  for (int i = 15; i >= 0; --i, random >>= 4) hex[i] = HexDigit(static_cast<unsigned>(random));
  return stem + "-" + std::to_string(CurrentProcessId()) + "-" + hex + suffix;
}

TempFile::TempFile(const std::string& stem, const std::string& suffix) {
  const std::string folder = TempDirectory() + PathDelim();
  for (int attempt = 1;; ++attempt) {
    path_ = folder + UniqueTempName(stem, suffix);
    try {
      file_ = std::make_unique<OutputFile>(path_, OutputFile::Mode::kCreateNew);
      return;
    } catch (const SystemError&) {
      if (attempt == kAttempts) throw;
    }
  }
}

TempFile::~TempFile() { Remove(); }

namespace {

// The process id of a name made by UniqueTempName with `stem`; 0 when it is not one.
unsigned long OwnerOf(const std::string& name, const std::string& stem) {
  // 19 is the shortest tail: two dashes, one digit of process id and 16 hexadecimal digits.
  if (name.size() < stem.size() + 19 || name.compare(0, stem.size() + 1, stem + "-") != 0) return 0;
  size_t at = stem.size() + 1;
  unsigned long pid = 0;
  const size_t digits_start = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits_start < 10)
    pid = pid * 10 + static_cast<unsigned long>(name[at++] - '0');
  if (at == digits_start || at + 17 > name.size() || name[at] != '-') return 0;
  for (size_t i = at + 1; i < at + 17; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return 0;
  return pid;
}

}  // namespace

int RemoveOrphanedTempFiles(const std::vector<std::string>& stems) {
  const std::string folder = TempDirectory() + PathDelim();
  // Names are gathered first and removed after the listing, so the folder does not change while it
  // is being read.
  std::vector<std::string> orphans;
  EnumerateDirectory(folder, [&](const DirEntry& entry) {
    if (entry.is_dir || entry.is_link || entry.is_special) return;
    for (const std::string& stem : stems) {
      const unsigned long pid = OwnerOf(entry.name, stem);
      if (pid != 0 && pid != CurrentProcessId() && !ProcessIsRunning(pid)) orphans.push_back(entry.name);
    }
  });
  int removed = 0;
  for (const std::string& name : orphans) removed += RemoveFile(folder + name);
  return removed;
}

void TempFile::Remove() {
  if (!file_) return;
  // Closed before removal, as Windows may refuse to delete an open file; the null pointer also
  // makes a second call do nothing.
  file_.reset();
  RemoveFile(path_);
}

}  // namespace norv::platform
