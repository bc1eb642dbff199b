#include "platform/fs.h"

#include <climits>
#include <vector>

#include "platform/error.h"
#include "platform/win_util.h"

namespace norv::platform {

namespace {

// Owns a folder enumeration.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (valid()) ::FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Attributes of what `path` names, links followed; INVALID_FILE_ATTRIBUTES when missing
// (a dangling link included).
DWORD TargetAttributes(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return attributes;
  // Opening the path goes through the link; backup semantics also open a folder.
  Handle target(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!target.valid() || !::GetFileInformationByHandle(target.get(), &info))
    return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

// Opens a file for reading, letting other readers and writers in (and renames and
// deletions, as POSIX would): sharing nothing made a second open of the same file under
// another name (a hard link) fail while a first one was being read. Anything but a disk
// file (a device such as CON, a pipe) is refused.
Handle OpenForReading(const std::string& path, DWORD flags) {
  Handle file(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr));
  if (file.valid() && ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    file.Reset();
    ::SetLastError(ERROR_INVALID_FUNCTION);
  }
  return file;
}

}  // namespace

char PathDelim() { return '\\'; }

std::string ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return Narrow(buffer.data(), n);
    buffer.resize(buffer.size() * 2);  // cut short: the path did not fit
  }
}

std::string CurrentDirectory() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring buffer(size, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(size, buffer.data());
  if (n == 0 || n >= size) return {};
  buffer.resize(n);
  return Narrow(buffer);
}

bool FileExists(const std::string& path) {
  const DWORD attributes = TargetAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = TargetAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeDirectory(const std::string& path) {
  return ::CreateDirectoryW(Widen(path).c_str(), nullptr) != 0;
}

bool CopyFileNoReplace(const std::string& from, const std::string& to) {
  return ::CopyFileW(Widen(from).c_str(), Widen(to).c_str(), /*bFailIfExists=*/TRUE) != 0;
}

bool MoveFileNoReplace(const std::string& from, const std::string& to) {
  return ::MoveFileW(Widen(from).c_str(), Widen(to).c_str()) != 0;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(Widen(path).c_str()) != 0; }

bool RemoveEmptyDirectory(const std::string& path) { return ::RemoveDirectoryW(Widen(path).c_str()) != 0; }

bool SyncFile(const std::string& path) {
  // FlushFileBuffers needs a handle open for writing.
  const Handle file(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid() && ::FlushFileBuffers(file.get());
}

void MakeExecutable(const std::string&) {}

int64_t FileSize(const std::string& path) {
  const Handle file = OpenForReading(path, FILE_ATTRIBUTE_NORMAL);
  if (!file.valid()) return -1;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return -1;
  return size.QuadPart;
}

int64_t FreeDiskSpace(const std::string& path) {
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(Widen(path).c_str(), &available, nullptr, nullptr)) return -1;
  return static_cast<int64_t>(available.QuadPart);
}

bool EnumerateDirectory(const std::string& dir, const std::function<void(const DirEntry&)>& fn, bool) {
  std::string pattern = dir;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW data;
  const FindHandle find(::FindFirstFileW(Widen(pattern).c_str(), &data));
  if (!find.valid()) return false;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = Narrow(name);
    const bool folder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // Every reparse point counts as a link (symbolic link, junction, ...): a folder of that
    // kind may lead back up the tree, so it is listed but never entered. The tag is not
    // consulted, as Wine reports the links of the host with none.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      entry.is_link = true;
      entry.link_to_dir = folder;
    } else {
      entry.is_dir = folder;
      // The enumeration's own data: the rest of a file's facts takes a look of its own.
      if (!folder) entry.size = (int64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    }
    fn(entry);
  } while (::FindNextFileW(find.get(), &data));
  return true;
}

// --- InputFile ------------------------------------------------------------------------

struct InputFile::Impl {
  Handle file;
  std::string path;
};

InputFile::InputFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->file = OpenForReading(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  if (!impl_->file.valid()) ThrowLastError("Не удалось открыть файл " + path);
}

InputFile::~InputFile() = default;

size_t InputFile::Read(void* buffer, size_t n) {
  return ReadSome(impl_->file.get(), buffer, n, impl_->path);
}

int64_t InputFile::Size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(impl_->file.get(), &size)) return -1;
  return size.QuadPart;
}

int64_t InputFile::Position() const {
  LARGE_INTEGER zero{}, position{};
  if (!::SetFilePointerEx(impl_->file.get(), zero, &position, FILE_CURRENT)) return -1;
  return position.QuadPart;
}

void InputFile::Seek(int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!::SetFilePointerEx(impl_->file.get(), to, nullptr, FILE_BEGIN))
    ThrowLastError("Не удалось прочитать файл " + impl_->path);
}

// The file was opened for sequential reading already: Windows takes the hint only at open.
void InputFile::AdviseSequential() {}

// --- OutputFile -----------------------------------------------------------------------

struct OutputFile::Impl {
  Handle file;
  std::string path;
};

OutputFile::OutputFile(const std::string& path, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  // CREATE_NEW fails on any existing name, a link included, and never follows it.
  const DWORD disposition = mode == Mode::kCreateNew ? CREATE_NEW
                            : mode == Mode::kAppend  ? OPEN_ALWAYS
                                                     : CREATE_ALWAYS;
  // Append-only access puts every write at the end, also when others append meanwhile.
  const DWORD access = mode == Mode::kAppend ? FILE_APPEND_DATA : GENERIC_WRITE;
  const DWORD share =
      mode == Mode::kAppend ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
  impl_->file = Handle(::CreateFileW(Widen(path).c_str(), access, share, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl_->file.valid()) ThrowLastError("Не удалось создать файл " + path);
}

OutputFile::~OutputFile() = default;

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<OutputFile> OutputFile::Adopt(intptr_t native, const std::string& path) {
  std::unique_ptr<OutputFile> file(new OutputFile());
  file->impl_->file = Handle(reinterpret_cast<HANDLE>(native));
  file->impl_->path = path;
  return file;
}

void OutputFile::Write(const void* data, size_t n) {
  if (!impl_->file.valid()) throw SystemError("Файл " + impl_->path + " уже закрыт");
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!::WriteFile(impl_->file.get(), p, chunk, &written, nullptr))
      ThrowLastError("Не удалось записать файл " + impl_->path);
    p += written;
    n -= written;
  }
}

void OutputFile::Sync() {
  if (!impl_->file.valid()) throw SystemError("Файл " + impl_->path + " уже закрыт");
  if (!::FlushFileBuffers(impl_->file.get()))
    ThrowLastError("Не удалось записать файл " + impl_->path);
}

void OutputFile::StartWriteback() {}  // FlushFileBuffers only waits

void OutputFile::BypassCache() {}  // FILE_FLAG_NO_BUFFERING is chosen at CreateFile, for every write

void OutputFile::Close() {
  if (!impl_->file.valid()) return;
  if (!impl_->file.Reset()) ThrowLastError("Не удалось записать файл " + impl_->path);
}

}  // namespace norv::platform
