/*
 * Turns a relative name into a full path through Impl::CheckedPath and hands it to the Win32 file
 * calls; the root path is the only state, and no folder handle is kept. CheckedPath throws
 * PathRefused for a bad name or a link before the last level and gives nullopt for a missing
 * folder, while the last level is left for each method to judge. SyncsInBatches answers false and
 * the two Sync methods do nothing, so a writer has to flush each file itself before ReplaceWith.
 */
#include "platform/contained_folder.h"

#include <optional>

#include "platform/win_util.h"

namespace norv::platform {

namespace {

// Attributes a replaced file hands on to its successor. Read-only is not among them: the
// system refuses to replace a read-only file, and a read-only staged file could not be
// cleaned up after that refusal.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

struct ContainedFolder::Impl {
  // Filled by the constructor after the separator is added, so CheckedPath can append the first
  // level directly.
  std::string root;

  // Checks every level before the last: a reparse point (symbolic link, junction, mount
  // point) is refused; a missing level or one that is no folder gives nullopt. Returns the
  // full path with "\" between levels.
  std::optional<std::string> CheckedPath(const std::string& relative) const {
    std::string path = root;
    size_t start = 0;
    for (;;) {
      size_t end = start;
      while (end < relative.size() && !IsSeparator(relative[end])) ++end;
      const std::string level = relative.substr(start, end - start);
      if (level.empty() || level == "." || level == ".." || level.find('\0') != std::string::npos)
        throw PathRefused("Недопустимое имя: " + root + relative);
      path += level;
      // The last level is returned unexamined: it may be missing or a link.
      if (end == relative.size()) return path;
      const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
      // The error value has all bits set and would pass any flag test, so it is compared first. A
      // junction or directory link also carries the directory flag, so it gets past this test and
      // is refused by the next one.
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        throw PathRefused("Путь проходит через ссылку: " + root + relative);
      path += '\\';
      start = end + 1;
    }
  }
};

ContainedFolder::ContainedFolder(const std::string& root) : impl_(std::make_unique<Impl>()), root_(root) {
  if (root_.empty() || !IsSeparator(root_.back())) root_ += '\\';
  const DWORD attributes = ::GetFileAttributesW(Widen(root_).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) ThrowLastError("Не удалось открыть папку " + root_);
  // The reparse flag is not looked at, so a root that is a link is accepted. The attribute call
  // succeeded, so the error code for the message is set by hand.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetLastError(ERROR_DIRECTORY);
    ThrowLastError("Не удалось открыть папку " + root_);
  }
  impl_->root = root_;
}

ContainedFolder::~ContainedFolder() = default;

EntryInfo ContainedFolder::Inspect(const std::string& relative) const {
  EntryInfo info;
  const std::optional<std::string> path = impl_->CheckedPath(relative);
  if (!path) return info;
  const DWORD attributes = ::GetFileAttributesW(Widen(*path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return info;
  info.exists = true;
  info.is_dir = attributes & FILE_ATTRIBUTE_DIRECTORY;
  // A junction or directory link sets both `is_dir` and `is_link`, whereas on POSIX a link never
  // has `is_dir`. Shared callers should test `is_link` first.
  info.is_link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  info.mode = attributes;
  return info;
}

bool ContainedFolder::MakeDirectory(const std::string& relative) {
  const std::optional<std::string> path = impl_->CheckedPath(relative);
  return path && ::CreateDirectoryW(Widen(*path).c_str(), nullptr) != 0;
}

std::unique_ptr<OutputFile> ContainedFolder::CreateNewFile(const std::string& relative) {
  const std::optional<std::string> path = impl_->CheckedPath(relative);
  if (!path) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    ThrowLastError("Не удалось создать файл " + FullPath(relative));
  }
  // CREATE_NEW fails on any existing name, a link included, and never follows it.
  return std::make_unique<OutputFile>(*path, OutputFile::Mode::kCreateNew);
}

std::unique_ptr<OutputFile> ContainedFolder::ReopenFile(const std::string& relative, int64_t length) {
  const std::optional<std::string> path = impl_->CheckedPath(relative);
  if (!path) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    ThrowLastError("Не удалось открыть файл " + FullPath(relative));
  }
  // A reparse point is opened itself, never followed, and then refused.
  // Others may read it meanwhile (the download digests what it holds).
  HANDLE handle = ::CreateFileW(Widen(*path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("Не удалось открыть файл " + *path);
  // The file object takes over the handle before the checks, so it is responsible for it when one
  // of them throws; `handle` is only borrowed from here on.
  std::unique_ptr<OutputFile> file = OutputFile::Adopt(reinterpret_cast<intptr_t>(handle), *path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) ThrowLastError("Не удалось открыть файл " + *path);
  // Has to come before SetEndOfFile, so that a link opened as itself is refused without being cut.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    ThrowLastError("Не удалось открыть файл " + *path);
  }
  LARGE_INTEGER offset;
  offset.QuadPart = length;
  // SetEndOfFile cuts at the current position, so the pointer moves first and is then already
  // right for the next write: `length` 600 on a 1000-byte file leaves 600 bytes and writing goes
  // on at 600. A `length` past the end would extend the file.
  if (!::SetFilePointerEx(handle, offset, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))
    ThrowLastError("Не удалось открыть файл " + *path);
  return file;
}

void ContainedFolder::ReplaceWith(const std::string& staged, const std::string& target, bool,
                                  const std::string& mode_of) {
  const std::optional<std::string> from = impl_->CheckedPath(staged);
  const std::optional<std::string> to = impl_->CheckedPath(target);
  // The folder of `mode_of` must exist, or the replacement fails below. The model file itself may
  // be missing; `staged` then keeps the attributes it has.
  const std::optional<std::string> model = impl_->CheckedPath(mode_of.empty() ? target : mode_of);
  if (!from || !to || !model) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    ThrowLastError("Не удалось заменить " + FullPath(target));
  }
  const std::wstring wide_from = Widen(*from), wide_to = Widen(*to);
  const DWORD old_attributes = ::GetFileAttributesW(Widen(*model).c_str());
  if (old_attributes != INVALID_FILE_ATTRIBUTES &&
      !(old_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    // A hidden, read-only file (0x2 | 0x1) hands on 0x2. One that is only read-only leaves 0, and
    // FILE_ATTRIBUTE_NORMAL then stands for "none of them".
    const DWORD kept = old_attributes & kKeptAttributes;
    ::SetFileAttributesW(wide_from.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL);
  }
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
  // so the target is not filled piece by piece.
  if (!::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING))
    ThrowLastError("Не удалось заменить " + *to);
}

void ContainedFolder::Rename(const std::string& from, const std::string& to) {
  const std::optional<std::string> source = impl_->CheckedPath(from);
  const std::optional<std::string> target = impl_->CheckedPath(to);
  if (!source || !target) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    ThrowLastError("Не удалось переместить " + FullPath(from));
  }
  const std::wstring wide_from = Widen(*source);
  const DWORD attributes = ::GetFileAttributesW(wide_from.c_str());
  // MoveFileExW would move a folder too, so one is refused here. A missing source passes this test
  // and fails in the move, with the system's own error code.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetLastError(ERROR_DIRECTORY);
    ThrowLastError("Не удалось переместить " + *source);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (!::MoveFileExW(wide_from.c_str(), Widen(*target).c_str(), MOVEFILE_WRITE_THROUGH))
    ThrowLastError("Не удалось переместить " + *source);
}

// A whole volume can be flushed only with administrator rights: files flush one by one.
bool ContainedFolder::SyncsInBatches() { return false; }
void ContainedFolder::SyncFiles(const std::vector<std::string>&) {}
void ContainedFolder::SyncFolders(const std::vector<std::string>&) {}

bool ContainedFolder::RemoveEmptyDirectory(const std::string& relative) {
  const std::optional<std::string> path = impl_->CheckedPath(relative);
  if (!path) return false;
  const std::wstring wide = Widen(*path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // RemoveDirectoryW would remove a junction or directory link itself, so the reparse flag is
  // tested as well.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  return ::RemoveDirectoryW(wide.c_str()) != 0;
}

bool ContainedFolder::RemoveFile(const std::string& relative) {
  const std::optional<std::string> path = impl_->CheckedPath(relative);
  if (!path) return false;
  const std::wstring wide = Widen(*path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // Directory links and junctions carry the directory flag and give false; a file link goes on to
  // DeleteFileW, which deletes the link and not its target.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  return ::DeleteFileW(wide.c_str()) != 0;
}

bool LevelFitsFileSystem(const std::string& level) {
  if (level.empty() || level == "." || level == "..") return false;
  const std::wstring wide = Widen(level);
  // The limit counts UTF-16 units, so 255 Cyrillic letters fit here although they take 510 bytes
  // in UTF-8. The comparison also ensures that `wide` is not empty when back() is called below.
  if (wide.size() > 255 || Narrow(wide) != level) return false;  // not UTF-8, or too long
  for (wchar_t c : wide) {
    if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) return false;
  }
  // Win32 strips trailing dots and blanks from a name, so "a." would end up as "a".
  if (wide.back() == L'.' || wide.back() == L' ') return false;
  // Device names stay devices whatever extension follows them ("nul.txt" is NUL).
  std::wstring base = wide.substr(0, wide.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  // Device names match in any letter case: "nul .txt" is cut to "nul " at the dot, trimmed to
  // "nul" and raised to "NUL".
  for (wchar_t& c : base) c = (c >= L'a' && c <= L'z') ? wchar_t(c - 32) : c;
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (base == device) return false;
  // "COM1.log" is refused through its base "COM1", while "COM" and "COM10" fit because their
  // length is not 4. The last three codes are the superscript digits 1, 2 and 3, which Windows
  // also accepts in port names.
  if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
      ((base[3] >= L'0' && base[3] <= L'9') || base[3] == 0xB9 || base[3] == 0xB2 || base[3] == 0xB3))
    return false;
  return true;
}

}  // namespace norv::platform
