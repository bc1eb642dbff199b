#pragma once
// Shared pieces of the end-to-end tests: a sandbox with publisher, server and client
// folders, running the real updater there, and reading its log.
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

#include "support/test_support.h"

extern char** environ;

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
inline const std::string kDone = "Обновление завершено";
inline const std::string kDoneWithErrors = "Обновление завершено с ошибками: ";
inline const std::string kUpToDate = "Обновление не требуется: файлы программы соответствуют версии ";
inline const std::string kInterrupted = "Обновление прервано: ";
inline const std::string kCancelled = "Обновление прервано: отменено пользователем";
inline const std::string kKeptOld = "Оставлена прежняя версия файла: ";
inline const std::string kListDamaged = "Список файлов сервера повреждён: ";
inline const std::string kConnectionErrorBox = "Ошибка: Ошибка подключения: ";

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

// Environment of every run: no display (the console view), our own temporary folder, and
// no proxy between the updater and 127.0.0.1.
inline RunOptions UpdaterOptions(const std::string& cwd, const std::string& tmpdir) {
  RunOptions options;
  options.cwd = cwd;
  options.env["TMPDIR"] = tmpdir;
  options.unset_env = {"DISPLAY",     "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                       "http_proxy",  "HTTP_PROXY",      "https_proxy",
                       "HTTPS_PROXY", "all_proxy",       "ALL_PROXY"};
  return options;
}

// Regular files below `dir`, relative path -> bytes; links are not followed.
inline std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.symlink_status().type() == fs::file_type::regular)
      files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
  }
  return files;
}

// Every entry below `dir` (folders end in "/", links marked "@"), with the bytes of files,
// skipping the subtrees named in `skip` (relative paths).
inline std::map<std::string, std::string> Snapshot(const std::string& dir,
                                                   const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const auto type = it->symlink_status().type();
    if (type == fs::file_type::directory)
      entries[rel + "/"] = "";
    else if (type == fs::file_type::symlink)
      entries[rel + "@"] = fs::read_symlink(it->path()).string();
    else
      entries[rel] = ReadFile(it->path().string());
  }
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

inline bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) &&
         (st.st_mode & S_IXGRP) && (st.st_mode & S_IXOTH);
}

inline bool AnyExecBit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Files below `dir` whose names show a download that was never completed.
inline std::vector<std::string> LeftoverDownloads(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".download") != std::string::npos || StartsWith(name, ".~") ||
        name == "UPDATE.XML")
      found.push_back(entry.path().string());
  }
  return found;
}

// The canonical form of a path that exists (the updater names its folder by it).
inline std::string RealPath(const std::string& path) { return fs::canonical(path).string(); }

inline std::string PeFixture(const std::string& name) {
  return std::string(NORV_FIXTURES_DIR) + "/pe/" + name;
}

// The main application of the sample releases: its FileVersion names the release.
inline const std::string kReleaseVersion = "2.5.0.17";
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
    root_ = RealPath(sandbox_.path());
    publisher_ = root_ + "/publisher";
    release_root_ = root_ + "/RELESE";
    release_ = release_root_ + "/" + kReleaseVersion;
    client_ = root_ + "/" + client_relative_;
    tmp_ = root_ + "/tmp";
    for (const std::string& dir : {release_root_, tmp_}) fs::create_directories(dir);
  }

  TempDir sandbox_;
  std::string root_, publisher_, release_root_, release_, client_, tmp_;

 private:
  std::string client_relative_;
};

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
