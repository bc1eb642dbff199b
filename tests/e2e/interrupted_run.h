#pragma once
// The sandbox of the interrupted-run cases: a release of many files that the client holds
// in an older form, and the checks that each file is its old or its new content.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/release_sandbox.h"
#include "support/run_log_entries.h"
#include "support/test_support.h"

namespace norv::test::e2e {

inline std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 97) & 0xFF);
  return bytes;
}

inline const std::string kWindowClosed = "Окно закрыто пользователем во время работы";

// One run as its run log tells it: what the user read (the log lines), the errors shown to
// them (boxes in the window, stderr lines in the console view) and its last entry.
// The exit code a run that ended with `code` gives: the window (Windows) keeps 0, as it always
// has; the console view tells a script.
inline int ScriptExitCode(int code) { return kUpdaterShowsItsWindow ? 0 : code; }

struct LoggedRun {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  // What the run log alone keeps: the update's address and versions, the main application,
  // the retries of a cut transfer, how a large file came (from its old copy or whole).
  std::vector<std::string> notes;
  bool window_closed = false;  // the user closed the window during the run
  std::string end;             // "Конец работы, код выхода 0"
};

// Publisher, server folder (RELESE), temporary folder and client in one sandbox.
class InterruptedRunTest : public ReleaseSandboxTest {
 protected:
  void SetUp() override {
    ReleaseSandboxTest::SetUp();
    fs::create_directories(PathOf(client_));
    state_ = root_ + platform::PathDelim() + "state";
  }

  // `count` files that the client has in an older form, and one it does not have yet.
  void Publish(int count, size_t size, const std::map<std::string, std::string>& extra = {}) {
    new_files_ = {{"Tamrik.exe", MainAppBytes()}, {"data/added.txt", "new in this release\n"}};
    old_files_ = {{"Tamrik.exe", MainAppBytes()}, {"stale.txt", "the server no longer has me\n"}};
    for (int i = 0; i < count; ++i) {
      const std::string name = "files/f" + std::to_string(i) + ".bin";
      new_files_[name] = Pattern(size + i, i);
      old_files_[name] = Pattern(size / 2 + i, i + 1000);
    }
    for (const auto& [name, bytes] : extra) new_files_[name] = bytes;
    for (const auto& [name, bytes] : new_files_) WriteFile(publisher_ + "/" + name, bytes);
    const std::string exe = InstallUpdater(publisher_);
    const ProcessResult r = test::Run(exe, {"-mkrel"}, UpdaterRunOptions(publisher_, tmp_, state_));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(Exists(release_ + "/UPDATE.XML"));
    new_files_[Utf8Of(PathOf(exe).filename())] = ReadFile(exe);
  }

  void MakeClient(const std::string& url) {
    client_exe_ = InstallUpdater(client_);
    Configure(url);
    for (const auto& [name, bytes] : old_files_) WriteFile(client_ + "/" + name, bytes);
    old_files_[Utf8Of(PathOf(client_exe_).filename())] = ReadFile(client_exe_);
  }

  // The run log and the digest cache stay in the sandbox.
  RunOptions Options(const std::map<std::string, std::string>& env = {}) const {
    RunOptions options = UpdaterRunOptions(client_, tmp_, state_);
    // Loopback connects at once; a request the system loses before it goes out (Wine's
    // WinHTTP has been seen to) is given up on in seconds and fetched again.
    options.env["UPDATENORV_CONNECT_TIMEOUT"] = "5";
    for (const auto& [k, v] : env) options.env[k] = v;
    return options;
  }

  ProcessResult Update(const std::map<std::string, std::string>& env = {}) {
    return test::Run(client_exe_, {"-update"}, Options(env));
  }

  // Every file of the release is in the client with its old or its new content, never
  // missing (when it was there before) and never anything else.
  void ExpectEachFileOldOrNew(const std::string& when) {
    for (const auto& [name, bytes] : new_files_) {
      const std::string path = client_ + "/" + name;
      const auto old = old_files_.find(name);
      if (!Exists(path)) {
        EXPECT_TRUE(old == old_files_.end()) << when << ": " << name << " went missing";
        continue;
      }
      const std::string now = ReadFile(path);
      EXPECT_TRUE(now == bytes || (old != old_files_.end() && now == old->second))
          << when << ": " << name << " is neither old nor new (" << now.size() << " bytes)";
    }
  }

  // The client holds the release and nothing else but its own configuration.
  void ExpectClientIsTheRelease() {
    std::map<std::string, std::string> want = new_files_;
    want["updconf.ini"] = ReadFile(client_ + "/updconf.ini");
    EXPECT_TRUE(SameEntries(Files(client_), want));
    EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  }

  // The client holds exactly what it held before the run: every file of its old release
  // (the one the server dropped included) and no file or folder of the new one. Only the
  // update's own files may have been added: verified downloads kept for a retry.
  void ExpectClientIsTheOldRelease(const std::string& when) {
    std::map<std::string, std::string> want = old_files_, have;
    want["updconf.ini"] = ReadFile(client_ + "/updconf.ini");
    for (const auto& [name, bytes] : Installation(client_)) {
      if (name.empty() || name.back() == '/' || name.back() == '\\') {
        EXPECT_TRUE(name == "files/" || name == "files\\") << when << ": a new folder " << name;
        continue;
      }
      // Files of neither release (the test's own main application) are no concern here.
      const std::string wire = [&] {
        std::string n = name;
        std::replace(n.begin(), n.end(), '\\', '/');
        return n;
      }();
      if (old_files_.count(wire) || new_files_.count(wire) || wire == "updconf.ini") have[wire] = bytes;
    }
    EXPECT_TRUE(SameEntries(have, want)) << when;
    ExpectKeptDownloadsAreVerified(when);
  }

  // What an interrupted run kept in the folder is the new content of some file, or the
  // beginning of one kept with its record to be continued.
  void ExpectKeptDownloadsAreVerified(const std::string& when) {
    for (const std::string& path : LeftoverDownloads(client_)) {
      const std::string bytes = ReadFile(path);
      bool known = false;
      for (const auto& [name, content] : new_files_) known = known || content == bytes;
      EXPECT_TRUE(known) << when << ": " << path << " (" << bytes.size() << " bytes) is no file of the release";
    }
    // A part kept to be continued is the beginning of a file of the release.
    for (const std::string& path : PartialDownloads(client_)) {
      const std::string bytes = ReadFile(path);
      bool start = false;
      for (const auto& [name, content] : new_files_) start = start || content.compare(0, bytes.size(), bytes) == 0;
      EXPECT_TRUE(start) << when << ": " << path << " (" << bytes.size() << " bytes) starts no file of the release";
    }
  }

  // The files the client still holds in their old form.
  int OldCopies() const {
    int n = 0;
    for (const auto& [name, bytes] : old_files_)
      if (new_files_.count(name) && new_files_.at(name) != bytes && Exists(client_ + "/" + name) &&
          ReadFile(client_ + "/" + name) == bytes)
        ++n;
    return n;
  }

  // The run log the client's runs write.
  std::string RunLogFile() const {
    const char sep = platform::PathDelim();
    return state_ + sep + "UpdateNorv" + sep + "UpdateNorv.log";
  }

  // The client's last run, from its run log. Both builds keep every line there; the window
  // of the Windows build has no standard output to read them from.
  LoggedRun LastRun() const {
    const std::vector<std::string> entries = RunLogEntries(RunLogFile());
    size_t start = entries.size();
    while (start > 0 && !StartsWith(entries[start - 1], "Запуск UpdateNorv ")) --start;
    EXPECT_GT(start, 0u) << "no run in the run log";
    LoggedRun run;
    for (size_t i = start; i < entries.size(); ++i) {
      const std::string& entry = entries[i];
      if (StartsWith(entry, "Конец работы"))
        run.end = entry;
      else if (StartsWith(entry, "Ошибка: ") || StartsWith(entry, "Ошибка подключения: "))
        run.errors.push_back(entry);
      else if (StartsWith(entry, "Обновление с ") || StartsWith(entry, "Запущено основное приложение: ") ||
               StartsWith(entry, "Основное приложение не запущено: ") ||
               StartsWith(entry, "Соединение прервано при загрузке файла ") ||
               (StartsWith(entry, "Файл ") && (entry.find(" докачан: ") != std::string::npos ||
                                                entry.find(" собран из прежней копии: ") != std::string::npos ||
                                                entry.find(" загружается целиком: ") != std::string::npos)))
        run.notes.push_back(entry);
      else if (entry == kWindowClosed || entry == "Работа прервана пользователем (Ctrl+C)")
        run.window_closed = true;
      else
        run.lines.push_back(entry);
    }
    return run;
  }

  // The client's last run, which ended with `r`: what it printed agrees with its log. Its
  // errors went to stderr on both builds (the window's boxes do in tests); its log lines
  // to stdout in the console view.
  LoggedRun LastRun(const ProcessResult& r) const {
    LoggedRun run = LastRun();
    ExpectLoggedAsShown(run.errors, r.err);  // Windows writes its text streams with CR LF
    if (kUpdaterShowsItsWindow)
      EXPECT_EQ(r.out, "");
    else
      ExpectLoggedAsShown(run.lines, r.out);
    EXPECT_EQ(run.end, "Конец работы" + std::string(run.errors.empty() ? "" : " с ошибкой") +
                           ", код выхода " + std::to_string(r.exit_code));
    return run;
  }

  // The main application: a program that leaves a mark when started. Returns its name,
  // for MainFile.
  std::string WriteMainApplication() { return WriteMarkingProgram(client_, MarkFile()); }
  std::string MarkFile() const { return root_ + platform::PathDelim() + "started"; }
  // Waits up to `limit` for the main application's mark: the folder it was started in, or
  // nullopt when it was not started.
  std::optional<std::string> StartedIn(std::chrono::seconds limit) const {
    if (!WaitUntil([&] { return Exists(MarkFile()); }, limit)) return std::nullopt;
    std::string folder = ReadFile(MarkFile());
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
    return folder;
  }

  // updconf.ini of the client: its server, and the main application when one is named.
  void Configure(const std::string& url, const std::string& main_file = "") {
    WriteFile(client_ + "/updconf.ini",
              "[update]\r\nURL=" + url + "\r\n" + (main_file.empty() ? "" : "MainFile=" + main_file + "\r\n") +
                  "[excludes]\r\n1=updconf.ini\r\n");
  }

  std::string state_, client_exe_;
  std::map<std::string, std::string> new_files_, old_files_;
};


}  // namespace norv::test::e2e
