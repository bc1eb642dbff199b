// The program folder as the one place a run writes: links and junctions inside it never
// lead a write, rename, new folder or deletion out; replaced files keep their mode.
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/contained_folder.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/temp_file.h"
#include "platform/visible_text.h"
#include "support/test_support.h"

#ifdef _WIN32
#include "platform/win_util.h"
#endif

namespace {

namespace p = norv::platform;
using norv::test::Exists;
using norv::test::ReadFile;
using norv::test::TempDir;
using norv::test::WriteFile;

// Closes the file too, so that its content is complete before a test renames it or reads it back
// by path.
void WriteAll(p::OutputFile& file, const std::string& bytes) {
  file.Write(bytes.data(), bytes.size());
  file.Close();
}

// The tests spell paths with '/'. Where the delimiter is '\\', "data/new" becomes "data\\new";
// where it is '/', the text comes back unchanged.
std::string Native(std::string relative) {
  for (char& c : relative)
    if (c == '/') c = p::PathDelim();
  return relative;
}

#ifdef _WIN32
bool IsReparsePoint(const std::wstring& path) {
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the comparison below a path that does not
  // exist would pass for a reparse point.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A junction: an empty folder with a mount-point reparse point naming the target.
bool MakeJunction(const std::wstring& target, const std::wstring& link) {
  // The reparse point needs a folder to sit on. If the name is already taken, this returns before
  // the clean-up below, which would otherwise remove a folder made by someone else.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  // The prefix puts the target in the NT namespace, where only a full path has a meaning, so the
  // target has to be absolute.
  const std::wstring substitute = L"\\??\\" + target;
  const size_t sub_bytes = substitute.size() * sizeof(wchar_t);
  // The first 8 bytes are the four 16-bit offsets and lengths. A target of 10 characters gives a
  // substitute name of 14, or 28 bytes, so data_bytes is 40 and the whole buffer, with its 8-byte
  // header, is 48.
  const size_t data_bytes = 8 + sub_bytes + 2 + 2;  // offsets, names, two terminators
  std::string buffer(8 + data_bytes, '\0');
  // Writes the low byte first, as the structure requires, and keeps just 16 bits, so sizes must
  // stay below 65536.
  auto put16 = [&](size_t at, size_t value) {
    buffer[at] = char(value & 0xFF);
    buffer[at + 1] = char(value >> 8);
  };
  // The 32-bit tag 0xA0000003 goes in as its low half, then its high half. The length after it
  // leaves out the 8 header bytes, and bytes 6 and 7 stay zero from the fill.
  put16(0, 0x0003), put16(2, 0xA000);  // IO_REPARSE_TAG_MOUNT_POINT
  put16(4, data_bytes);
  put16(8, 0);               // substitute name offset
  put16(10, sub_bytes);      // substitute name length
  // The empty print name starts after the substitute name and its terminator: with 28 bytes of
  // name, at offset 30.
  put16(12, sub_bytes + 2);  // print name offset
  put16(14, 0);              // print name length
  // Names begin at byte 16, after the header and the four fields. Both terminators are already
  // there, as the buffer was filled with zeros.
  std::memcpy(&buffer[16], substitute.data(), sub_bytes);
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and
  // FILE_FLAG_OPEN_REPARSE_POINT opens the entry itself instead of following it.
  p::Handle folder(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD returned = 0;
  const bool made = folder.valid() &&
                    ::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  // The handle was opened without sharing, so it has to be closed before the folder can be
  // removed. The link is then looked at again, because a call that reports success may still have
  // left an ordinary folder.
  folder.Reset();
  if (made && IsReparsePoint(link)) return true;
  ::RemoveDirectoryW(link.c_str());
  return false;
}

// Under Wine, which makes neither symbolic links nor junctions itself (8.0): a link of the
// host, made by the host's ln, which Wine shows as a reparse point.
bool MakeHostLink(const std::wstring& target, const std::wstring& link) {
  using UnixName = char* (*)(const wchar_t*);
  // Only Wine exports this function. On Windows itself the lookup gives null and the caller learns
  // that no link was made.
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  // Both names are allocated on the process heap and belong to this function, which frees them
  // once the command line holds its own copy.
  char* unix_target = unix_name(target.c_str());
  char* unix_link = unix_name(link.c_str());
  std::wstring command;
  if (unix_target && unix_link)
    command = L"Z:\\bin\\ln -s \"" + p::Widen(unix_target) + L"\" \"" + p::Widen(unix_link) + L"\"";
  ::HeapFree(::GetProcessHeap(), 0, unix_target);
  ::HeapFree(::GetProcessHeap(), 0, unix_link);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command line it is given, hence the writable buffer. The command
  // is still empty if either path had no host name.
  if (command.empty() || !::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0,
                                           nullptr, nullptr, &startup, &process))
    return false;
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // The exit code of ln is not read: what exists at the link's path decides, which also covers a
  // failed ln.
  return IsReparsePoint(link);
}
#endif

// A link named `link` to the folder `target`: a symbolic link on POSIX; on Windows a
// directory symbolic link, else a junction, else (Wine) a link of the host. False when
// none can be made.
bool MakeFolderLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  const std::wstring wide_target = p::Widen(Native(target)), wide_link = p::Widen(Native(link));
  if (::CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged create */) &&
      IsReparsePoint(wide_link))
    return true;
  // The order matters: a failed MakeJunction removes the folder it created, which leaves the name
  // free for ln.
  return MakeJunction(wide_target, wide_link) || MakeHostLink(wide_target, wide_link);
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

// The steps build on one another: the folder and files made first are the ones replaced, inspected
// and removed later, so reordering them changes what is tested.
TEST(ContainedFolder, WritesRenamesAndDeletesInside) {
  TempDir dir;
  WriteFile(dir / "app/data/old.txt", "old");
  p::ContainedFolder folder(dir / "app");

  EXPECT_TRUE(folder.MakeDirectory(Native("data/new")));
  EXPECT_FALSE(folder.MakeDirectory(Native("data/new"))) << "exists already";
  EXPECT_FALSE(folder.MakeDirectory(Native("missing/new"))) << "only the last level is made";

  WriteAll(*folder.CreateNewFile(Native("data/.~1")), "new");
  EXPECT_THROW(folder.CreateNewFile(Native("data/.~1")), p::SystemError) << "created exclusively";
  EXPECT_THROW(folder.CreateNewFile(Native("missing/x")), p::SystemError);
  // The staged file takes over the old one's name, so afterwards the new content is under old.txt
  // and the staging name is gone.
  folder.ReplaceWith(Native("data/.~1"), Native("data/old.txt"), false);
  EXPECT_EQ(ReadFile(dir / "app/data/old.txt"), "new");
  EXPECT_FALSE(Exists(dir / "app/data/.~1"));

  const p::EntryInfo info = folder.Inspect(Native("data/old.txt"));
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.is_dir);
  EXPECT_TRUE(folder.Inspect(Native("data/new")).is_dir);
  EXPECT_FALSE(folder.Inspect(Native("missing/x")).exists);

  EXPECT_FALSE(folder.RemoveFile(Native("data/new"))) << "a folder is not a file";
  EXPECT_TRUE(folder.RemoveFile(Native("data/old.txt")));
  EXPECT_FALSE(folder.RemoveFile(Native("data/old.txt")));
  EXPECT_FALSE(Exists(dir / "app/data/old.txt"));

  // The form of a path is what counts, not where it ends up: "./x" would stay inside the folder
  // and is refused all the same, as are empty levels from a doubled or trailing separator.
  for (const char* bad : {"", "../x", "data/../../x", "./x", "data//x", "data/"})
    EXPECT_THROW(folder.Inspect(Native(bad)), p::PathRefused) << bad;
}

// A folder link inside the program folder leads to a folder outside with a file in it:
// no operation through the link may touch anything there.
TEST(ContainedFolder, RefusesEveryPathThroughAFolderLink) {
  TempDir dir;
  WriteFile(dir / "outside/passwd.conf", "secret");
  WriteFile(dir / "app/deep/keep.txt", "keep");
  WriteFile(dir / "app/.~stage", "hostile");
  // One link sits directly in the program folder and one below a real folder, so checking just the
  // first level of a path would not pass.
  if (!MakeFolderLink(dir / "outside", Native(dir / "app/plugins")) ||
      !MakeFolderLink(dir / "outside", Native(dir / "app/deep/sub")))
    GTEST_SKIP() << "this system makes neither folder links nor junctions";
  p::ContainedFolder folder(dir / "app");

  // These cover a file that exists outside, the same file one level deeper, a name not there yet,
  // and a path with two missing levels. Each must be refused as a path, not reported as missing.
  const std::string through[] = {"plugins/passwd.conf", "deep/sub/passwd.conf", "plugins/new-hook.sh",
                                 "deep/sub/x/y"};
  for (const std::string& name : through) {
    SCOPED_TRACE(name);
    EXPECT_THROW(folder.CreateNewFile(Native(name)), p::PathRefused);
    EXPECT_THROW(folder.MakeDirectory(Native(name)), p::PathRefused);
    EXPECT_THROW(folder.RemoveFile(Native(name)), p::PathRefused);
    // ReplaceWith takes two paths, so the link is tried as the target here and as the source in
    // the next call.
    EXPECT_THROW(folder.ReplaceWith(Native(".~stage"), Native(name), false), p::PathRefused);
    EXPECT_THROW(folder.ReplaceWith(Native(name), Native("deep/keep.txt"), false), p::PathRefused);
    EXPECT_THROW(folder.Inspect(Native(name)), p::PathRefused);
  }
  EXPECT_EQ(ReadFile(dir / "outside/passwd.conf"), "secret");
  EXPECT_FALSE(Exists(dir / "outside/new-hook.sh"));
  EXPECT_FALSE(Exists(dir / "outside/x"));
  EXPECT_EQ(ReadFile(dir / "app/deep/keep.txt"), "keep");
  // The staged file must still be in place, which shows that the refusal came before anything was
  // moved.
  EXPECT_EQ(ReadFile(dir / "app/.~stage"), "hostile");

  // The link itself is an entry of the folder: it may be looked at and removed, never
  // followed.
  EXPECT_TRUE(folder.Inspect("plugins").is_link);
}

// The run's own files and folders are flushed by name, through the same contained paths: a
// file that is not there is named in the error, a way through a link is refused, a folder
// taken away meanwhile is nothing to flush.
TEST(ContainedFolder, FlushesNamedFilesAndFoldersOnly) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) WriteFile(dir / ("app/d/f" + std::to_string(i)), "body");
  p::ContainedFolder folder(dir / "app");
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) files.push_back(Native("d/f" + std::to_string(i)));
  EXPECT_NO_THROW(folder.SyncFiles(files));
  // The empty name stands for the program folder itself, and "gone" was never created.
  EXPECT_NO_THROW(folder.SyncFolders({"", "d", "gone"}));

  // The missing file comes after 20 good ones, so the error has to pick out the right name from
  // the batch.
  files.push_back(Native("d/missing"));
  try {
    folder.SyncFiles(files);
    // Returning normally counts as a failure only where SyncsInBatches() holds; elsewhere
    // SyncFiles may pass over the missing file.
    if (p::ContainedFolder::SyncsInBatches()) ADD_FAILURE() << "a missing file was flushed";
  } catch (const p::SystemError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
  // This link leads back into the program folder, and it is refused nonetheless. "link/sub" does
  // not exist either, yet it must not be taken for a folder that has gone.
  if (p::ContainedFolder::SyncsInBatches() && MakeFolderLink(dir / "app/d", Native(dir / "app/link"))) {
    EXPECT_THROW(folder.SyncFiles({Native("link/f0")}), p::PathRefused);
    EXPECT_THROW(folder.SyncFolders({Native("link/sub")}), p::PathRefused);
  }
}

#ifndef _WIN32
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  return st.st_mode & 07777;
}

TEST(ContainedFolder, ReplacedFileKeepsItsModeNewProgramBecomesExecutable) {
  TempDir dir;
  // The umask belongs to the whole process, so it is fixed for the test and put back at the end.
  // With 022, 0666 becomes 0644 and 0777 becomes 0755, the modes expected where there was no old
  // file.
  const mode_t umask_now = ::umask(022);
  const struct {
    const char* name;
    int old_mode;  // -1: no file there
    bool program;
    mode_t expected;
  } cases[] = {
      {"secret.key", 0600, false, 0600},
      {"tool", 0755, false, 0755},         // no ELF or "#!" header: keeps its execute bit
      {"plain.txt", 0644, true, 0644},     // a program now, but the mode is the old file's
      {"new.txt", -1, false, 0644},
      {"new-tool", -1, true, 0755},
  };
  p::ContainedFolder folder(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir / c.name;
    if (c.old_mode >= 0) {
      WriteFile(target, "old");
      // chmod ignores the umask, so the old file has exactly the mode in the table.
      ASSERT_EQ(::chmod(target.c_str(), c.old_mode), 0);
    }
    // The staging name is reused in each round. Since files are created exclusively, this works
    // only because ReplaceWith has moved the previous one away.
    WriteAll(*folder.CreateNewFile(".~n"), "new");
    folder.ReplaceWith(".~n", c.name, c.program);
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ModeOf(target), c.expected);
  }
  ::umask(umask_now);
}
#else
TEST(ContainedFolder, ReplacedFileKeepsItsAttributes) {
  TempDir dir;
  WriteFile(dir / "hidden.dat", "old");
  WriteFile(dir / "plain.dat", "old");
  const std::wstring hidden = p::Widen(Native(dir / "hidden.dat"));
  ASSERT_TRUE(::SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  p::ContainedFolder folder(dir.path());
  // plain.dat is replaced after hidden.dat, so attributes carried over from the earlier
  // replacement would show up on it.
  for (const char* name : {"hidden.dat", "plain.dat"}) {
    WriteAll(*folder.CreateNewFile(".~n"), "new");
    folder.ReplaceWith(".~n", name, false);
    EXPECT_EQ(ReadFile(dir / name), "new");
  }
  const DWORD attributes = ::GetFileAttributesW(hidden.c_str());
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
  EXPECT_FALSE(::GetFileAttributesW(p::Widen(Native(dir / "plain.dat")).c_str()) & FILE_ATTRIBUTE_HIDDEN);
}
#endif

TEST(LevelFitsFileSystem, NamesThisSystemHoldsUnchanged) {
  // 255 is the longest level on both kinds of system, but POSIX counts bytes and Windows UTF-16
  // units. So 256 letters "a" fit neither, while 128 "ж" fit Windows alone.
  const std::string long_ascii(255, 'a');
  std::string long_cyrillic;
  for (int i = 0; i < 128; ++i) long_cyrillic += "ж";  // 256 bytes, 128 UTF-16 units
  // On Windows a device name is refused in any letter case and with an extension, as in "nul.txt".
  // Longer names that merely begin like one, such as "com10" and "console", are allowed.
  const struct {
    std::string level;
    bool posix, windows;
  } cases[] = {
      {"readme.txt", true, true},
      {"Тамрик.exe", true, true},
      {long_ascii, true, true},
      {long_ascii + "a", false, false},
      {long_cyrillic, false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a:b", true, false},
      {"a?", true, false},
      {"a\x01", true, false},
      {"trailing.", true, false},
      {"trailing ", true, false},
      {"CON", true, false},
      {"nul.txt", true, false},
      {"Com1", true, false},
      {"lpt9.log", true, false},
      {"com10", true, true},
      {"console", true, true},
      {"a\\b", true, false},
  };
  const bool windows = p::PathDelim() == '\\';
  for (const auto& c : cases)
    EXPECT_EQ(p::LevelFitsFileSystem(c.level), windows ? c.windows : c.posix) << c.level;
}

TEST(VisibleText, ControlsAreShownEscaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"Данные\\отчёт.doc", "Данные\\отчёт.doc"},
      {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"a\nОбновление завершено", "a\\x0AОбновление завершено"},
      {"a\r\tb\x7F", "a\\x0D\\x09b\\x7F"},
      {"c1\xC2\x9B" "31m", "c1\\u{009B}31m"},
      {"\xE2\x80\xAEtxt.exe", "\\u{202E}txt.exe"},            // right-to-left override
      {"a\xE2\x80\xA8" "b", "a\\u{2028}b"},                    // line separator
      {"zw\xE2\x80\x8B" "j", "zw\\u{200B}j"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},                        // not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(p::VisibleText(c.in), c.out) << c.in;
  // The length is given because a plain literal would end at the zero byte: "nul", the zero and
  // "x" make 5.
  EXPECT_EQ(p::VisibleText(std::string("nul\0x", 5)), "nul\\x00x");
}

TEST(TempFile, UniqueExclusiveAndRemovedAfterUse) {
  std::string first_path;
  {
    // Both files exist at once with the same prefix and suffix, so their names can differ only in
    // the part between.
    p::TempFile first("VERSION", ".XML"), second("VERSION", ".XML");
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    // rfind with position 0 matches only at the start, so this checks the folder and the prefix
    // together.
    EXPECT_EQ(first.path().rfind(p::TempDirectory() + p::PathDelim() + "VERSION-", 0), 0u);
    WriteAll(first.file(), "x");
    EXPECT_EQ(ReadFile(first.path()), "x");
  }
  EXPECT_FALSE(Exists(first_path));

  // A set drops repeated names, so a size of 1000 means that no two calls returned the same one.
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(p::UniqueTempName("UPDATENORV", ""));
  EXPECT_EQ(names.size(), 1000u);
}

}  // namespace
