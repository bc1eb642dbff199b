#include "platform/temp_file.h"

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

void TempFile::Remove() {
  if (!file_) return;
  file_.reset();
  RemoveFile(path_);
}

}  // namespace norv::platform
