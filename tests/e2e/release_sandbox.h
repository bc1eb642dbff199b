#pragma once
// Shared pieces of the end-to-end tests that both builds compile: a sandbox with publisher,
// server and client folders, the environment of the real updater there, the lines of its
// log, and listings of folders to compare.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/test_support.h"

namespace norv::test::e2e {

namespace fs = std::filesystem;

// The log lines of a synchronisation run, as the console view prints them.
inline const std::string kPleaseWait = "Пожалуйста, дождитесь завершения обновления";
inline const std::string kAnalysing = "Анализ файлов...";
inline const std::string kGettingAddress = "Получение адреса обновления";
inline const std::string kGettingList = "Получение списка файлов";
inline const std::string kComparing = "Сверка хэш-сумм файлов";
inline const std::string kDeleting = "Удаление файлов";
inline const std::string kDeletingFile = "Удаление файла: ";
inline const std::string kDeleteFailed = "Не удалось удалить файл: ";
inline const std::string kDownloading = "Загрузка актуальных файлов";
inline const std::string kDownloadingFile = "Загрузка файла: ";
inline const std::string kDownloadFailed = "Не удалось загрузить файл: ";
inline const std::string kReplaceFailed = "Не удалось заменить файл: ";
// The release that the sandboxes publish.
inline const std::string kReleaseVersion = "2.5.0.17";
inline const std::string kDone = "Обновление завершено: установлена версия " + kReleaseVersion;
inline const std::string kDoneWithErrors =
    "Обновление завершено с ошибками: установлена версия " + kReleaseVersion + "; ";
// A run that ended before its switch: the installation is as it was.
inline const std::string kUnchanged = "файлы программы не изменены";
inline const std::string kUpToDate = "Обновление не требуется: файлы программы соответствуют версии ";
inline const std::string kInterrupted = "Обновление прервано: ";
inline const std::string kCancelled = "Обновление прервано: отменено пользователем";
inline const std::string kKeptOld = "Оставлена прежняя версия файла: ";
inline const std::string kListDamaged = "Список файлов сервера повреждён: ";
// The console shows a box as "caption: text", the caption not said twice.
inline const std::string kConnectionErrorBox = "Ошибка подключения: ";

// Every run up to the deletion pass.
inline std::vector<std::string> HeadLines() {
  return {kPleaseWait, kAnalysing, kGettingAddress, kGettingList, kComparing, kDeleting};
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The lines of a run with the order that the folder listing decides taken out: a per-file
// line and the failure lines right after it form one group, and each stretch of groups of
// one kind (deletions, downloads) is sorted. Two runs that differ only in listing order
// give equal results.
inline std::vector<std::string> CanonicalLog(const std::vector<std::string>& lines) {
  std::vector<std::string> groups;
  for (const std::string& line : lines) {
    const bool failure = StartsWith(line, kDeleteFailed) || StartsWith(line, kDownloadFailed) ||
                         StartsWith(line, kReplaceFailed) || StartsWith(line, kKeptOld);
    if (failure && !groups.empty())
      groups.back() += "\n" + line;
    else
      groups.push_back(line);
  }
  auto kind = [](const std::string& group) {
    return StartsWith(group, kDeletingFile) ? 1 : StartsWith(group, kDownloadingFile) ? 2 : 0;
  };
  for (size_t i = 0; i < groups.size();) {
    size_t j = i + 1;
    while (j < groups.size() && kind(groups[j]) != 0 && kind(groups[j]) == kind(groups[i])) ++j;
    if (kind(groups[i]) != 0) std::sort(groups.begin() + i, groups.begin() + j);
    i = j;
  }
  return groups;
}

// Environment of every run: our own temporary folder, no proxy between the updater and
// 127.0.0.1, no display on POSIX (the console view).
inline RunOptions UpdaterOptions(const std::string& cwd, const std::string& tmpdir) {
  return UpdaterRunOptions(cwd, tmpdir);
}

// The lock that every operation on a program folder takes: a killed operation leaves its
// file behind (released by the system), and the listings below leave it out.
inline bool IsFolderLock(const fs::path& path) { return path.filename() == ".~nvlock"; }

// Regular files below `dir`, relative path -> bytes; links are not followed.
inline std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(PathOf(dir))) return files;
  for (const auto& entry : fs::recursive_directory_iterator(PathOf(dir))) {
    if (entry.symlink_status().type() == fs::file_type::regular && !IsFolderLock(entry.path()))
      files[Utf8Of(fs::relative(entry.path(), PathOf(dir)))] = ReadFile(Utf8Of(entry.path()));
  }
  return files;
}

// Every entry below `dir` (folders end in "/", links marked "@"), with the bytes of files,
// skipping the subtrees named in `skip` (relative paths).
inline std::map<std::string, std::string> Snapshot(const std::string& dir,
                                                   const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(PathOf(dir)); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = Utf8Of(fs::relative(it->path(), PathOf(dir)));
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status().type();
    if (IsFolderLock(it->path())) continue;
    if (type == fs::file_type::directory)
      entries[rel + "/"] = "";
    else if (type == fs::file_type::symlink)
      entries[rel + "@"] = Utf8Of(fs::read_symlink(it->path()));
    else
      entries[rel] = ReadFile(Utf8Of(it->path()));
  }
  return entries;
}

// The installation as its user sees it: a Snapshot without the files an update keeps in the
// folder for itself (verified downloads waiting for a retry, the journal of a switch).
inline std::map<std::string, std::string> Installation(const std::string& dir) {
  std::map<std::string, std::string> entries = Snapshot(dir);
  std::erase_if(entries, [](const auto& entry) {
    const std::string& rel = entry.first;
    const size_t slash = rel.find_last_of("/\\");
    return rel.compare(slash == std::string::npos ? 0 : slash + 1, 4, ".~nv") == 0;
  });
  return entries;
}

// Two listings (Files, Snapshot) compared; a failure names the entries that differ, not
// their bytes.
inline ::testing::AssertionResult SameEntries(const std::map<std::string, std::string>& actual,
                                              const std::map<std::string, std::string>& expected) {
  std::string diff;
  for (const auto& [name, bytes] : expected) {
    const auto it = actual.find(name);
    if (it == actual.end())
      diff += "  missing:    " + name + "\n";
    else if (it->second != bytes)
      diff += "  different:  " + name + "\n";
  }
  for (const auto& [name, bytes] : actual)
    if (!expected.count(name)) diff += "  unexpected: " + name + "\n";
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n" << diff;
}

// A part of a file that a cut transfer kept for the next one: the record beside it, or
// the part that a record names.
inline bool IsPartialDownload(const fs::path& path) {
  const std::string name = Utf8Of(path.filename());
  if (!StartsWith(name, ".~nv")) return false;
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
  std::error_code no_such;
  return fs::exists(fs::path(path).concat(".part"), no_such);
}

// Parts of files that cut transfers kept below `dir` (records not counted).
inline std::vector<std::string> PartialDownloads(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(PathOf(dir))) {
    const std::string name = Utf8Of(entry.path().filename());
    if (IsPartialDownload(entry.path()) && name.compare(name.size() - 5, 5, ".part") != 0)
      found.push_back(Utf8Of(entry.path()));
  }
  return found;
}

// Files below `dir` whose names show a download that was never completed (parts kept to be
// continued aside: PartialDownloads).
inline std::vector<std::string> LeftoverDownloads(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(PathOf(dir))) {
    const std::string name = Utf8Of(entry.path().filename());
    if (IsFolderLock(entry.path()) || IsPartialDownload(entry.path())) continue;
    if (name.find(".download") != std::string::npos || StartsWith(name, ".~") ||
        name == "UPDATE.XML")
      found.push_back(Utf8Of(entry.path()));
  }
  return found;
}

// The canonical form of a path that exists (the updater names its folder by it).
inline std::string RealPath(const std::string& path) {
  std::string real = Utf8Of(fs::canonical(PathOf(path)));
  std::replace(real.begin(), real.end(), '/', platform::PathDelim());
  return real;
}

inline std::string PeFixture(const std::string& name) {
  return std::string(NORV_FIXTURES_DIR) + "/pe/" + name;
}

// The main application of the sample releases: its FileVersion names the release.
inline std::string MainAppBytes() { return ReadFile(PeFixture("version-pe32.exe")); }

// A run that found every file as the server has it.
inline std::vector<std::string> UpToDateLines() {
  std::vector<std::string> lines = HeadLines();
  lines.push_back(kUpToDate + kReleaseVersion);
  return lines;
}

// One test's world in one temporary folder: the publisher's folder, the release root beside
// it (what the server serves), the temporary folder and the client's program folder. The
// release root and the temporary folder exist after SetUp; the client is made by the test.
class ReleaseSandboxTest : public ::testing::Test {
 protected:
  // `client`: the client's folder below the sandbox; some tests put it deeper, so that names
  // climbing out of it land in folders they watch.
  explicit ReleaseSandboxTest(std::string client = "client") : client_relative_(std::move(client)) {}

  void SetUp() override {
    // The system's own separator: the updater names its folders so.
    auto in_root = [&](std::string relative) {
      std::replace(relative.begin(), relative.end(), '/', platform::PathDelim());
      return root_ + platform::PathDelim() + relative;
    };
    root_ = RealPath(sandbox_.path());
    publisher_ = in_root("publisher");
    release_root_ = in_root("RELESE");
    release_ = in_root("RELESE/" + kReleaseVersion);
    client_ = in_root(client_relative_);
    tmp_ = in_root("tmp");
    for (const std::string& dir : {release_root_, tmp_}) fs::create_directories(PathOf(dir));
  }

  TempDir sandbox_;
  std::string root_, publisher_, release_root_, release_, client_, tmp_;

 private:
  std::string client_relative_;
};

// Waits until `condition` holds or `limit` has passed; the result of its last test.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace norv::test::e2e
