/*
 * Takes a file's size, times and identity on its volume from a Windows handle, and reads a file
 * front to back. A lookup by path and the reader's constructor share one helper that works on a
 * handle, so facts from either can be compared field by field. The reader takes its facts right
 * after opening, before a byte is read.
 */
#include "platform/file_identity.h"

#include "platform/error.h"
#include "platform/win_util.h"

namespace norv::platform {

namespace {

// FILETIME ticks (100 ns since 1601) to nanoseconds since 1970.
int64_t UnixNanoseconds(int64_t ticks) {
  constexpr int64_t kEpochDifference = 116444736000000000;  // 1601..1970 in 100 ns
  // The difference comes off first because today's raw ticks times 100 would overflow 64 bits.
  // 116444736010000000 ticks leave 10000000, which is 1000000000 ns, one second after the epoch.
  return (ticks - kEpochDifference) * 100;
}

std::optional<FileFacts> FactsOfHandle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  // Neither call is enough alone: the first has no change time, the second no size, volume or file
  // index.
  if (!::GetFileInformationByHandle(file, &info) ||
      !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return std::nullopt;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  FileFacts facts;
  // The high half is widened before the shift: high 1 and low 5 give 4294967301.
  facts.size = (int64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.mtime_ns = UnixNanoseconds(basic.LastWriteTime.QuadPart);
  facts.ctime_ns = UnixNanoseconds(basic.ChangeTime.QuadPart);
  facts.device = info.dwVolumeSerialNumber;
  facts.file_id = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return facts;
}

}  // namespace

std::optional<FileFacts> FileFactsOf(const std::string& path) {
  // No data access: opening for attributes alone neither reads the file nor conflicts
  // with another process that holds it open.
  Handle file(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  return FactsOfHandle(file.get());
}

struct SequentialFile::Impl {
  Handle file;
  std::string path;
};

SequentialFile::SequentialFile(const std::string& path, bool look) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->file = Handle(::CreateFileW(Widen(path).c_str(), GENERIC_READ, /*dwShareMode=*/0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                     nullptr));
  if (!impl_->file.valid()) ThrowLastError("Не удалось открыть файл " + path);
  // The facts keep their defaults here, with a size of -1 that no opened file has.
  if (!look) return;
  const std::optional<FileFacts> facts = FactsOfHandle(impl_->file.get());
  if (!facts) ThrowLastError("Не удалось открыть файл " + path);
  facts_ = *facts;
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
SequentialFile::~SequentialFile() = default;

size_t SequentialFile::Read(void* buffer, size_t n) {
  return ReadSome(impl_->file.get(), buffer, n, impl_->path);
}

}  // namespace norv::platform
