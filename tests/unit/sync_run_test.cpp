// The synchronisation run in this process against the fault server. The engine is driven
// through a recording reporter: how every run ends (its closing line), what it logs and in
// which order, and how a close request stops it at a safe point. The window's frame around
// a run (the button, the first and closing lines, the quit after a cancel) is checked
// through TupdFrm with a recording window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <chrono>

#include "app/update_module.h"
#include "client/kept_list.h"
#include "client/sync_run.h"
#include "common/block_index.h"
#include "common/etc_func.h"
#include "platform/file_identity.h"
#include "common/md5.h"
#include "common/digest_cache.h"
#include "common/manifest_names.h"
#include "platform/fs.h"
#include "publisher/manifest_generation.h"
#include "support/fault_server.h"
#include "support/recording_reporter.h"
#include "support/recording_view.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using norv::test::FaultServer;
using norv::test::ReadFile;
using norv::test::RecordingReporter;
using norv::test::RecordingView;
using norv::test::ScopedCwd;
using norv::test::ScopedEnv;
using norv::test::TempDir;
using norv::test::WriteFile;

const std::string kVersion = "3.1.0.2";

std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', norv::platform::PathDelim());
  return path;
}

class StringSink : public norv::http::Sink {
 public:
  void Write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// A window whose user asks to close it once a given log line has been written.
class ClosingView : public RecordingView {
 public:
  explicit ClosingView(std::string close_after) : close_after_(std::move(close_after)) {}
  void AppendLog(const std::string& line) override {
    RecordingView::AppendLog(line);
    if (!close_after_.empty() && line.rfind(close_after_, 0) == 0) closing_ = true;
  }
  void ProcessMessages() override {
    RecordingView::ProcessMessages();
    if (closing_) close_seen_ = true;
  }
  // As the real windows: the request is seen once messages have been handled.
  bool CloseRequested() const override { return close_seen_; }

 private:
  std::string close_after_;
  bool closing_ = false, close_seen_ = false;
};

// What the engine reported in one run, and how the run ended.
struct EngineRun {
  norv::SyncOutcome outcome;
  std::vector<std::string> log, bars, errors, notes;
  std::vector<norv::RunProgress> progress;
  int64_t total_pos = 0;
};

class SyncRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_ = Native(root_ / "publisher");
    release_ = Native(root_ / ("RELESE/" + kVersion));
    program_ = Native(root_ / "app");
    for (const std::string& dir : {publisher_, release_, program_}) fs::create_directories(dir);
  }
  void TearDown() override { norv::SetProgramPathForTesting(""); }

  // Lists `files` with the program's own manifest generation and publishes them.
  void Publish(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      WriteFile(Native(publisher_ + "/" + name), bytes);
      WriteFile(Native(release_ + "/" + name), bytes);
    }
    WriteFile(Native(publisher_ + "/UpdateNorv"), "the updater\n");
    WriteFile(Native(release_ + "/UpdateNorv"), "the updater\n");
    {
      ScopedCwd cwd(publisher_);
      norv::PublisherContext context;
      context.folder = Folder(publisher_);
      context.exe = context.folder + "UpdateNorv";
      norv::GenerateManifest(context);
    }
    fs::rename(Native(publisher_ + "/UPDATE.XML"), Native(release_ + "/UPDATE.XML"));
    WriteFile(Native(root_ / "RELESE/VERSION.XML"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<VERSION>\r\n\t<CURRENT_VERSION>" +
                  kVersion + "</CURRENT_VERSION>\r\n\t<UPDATE_EXE_VERSION/>\r\n</VERSION>\r\n");
  }

  // The block index of a published file, where -mkrel puts it.
  void PublishBlockIndex(const std::string& name) {
    fs::create_directories(root_ / ("RELESE/" + kVersion + ".blocks"));
    WriteFile(Native(root_ / ("RELESE/" + kVersion + ".blocks/" + name + ".blk")),
              norv::SerializeBlockIndex(norv::ComputeBlockIndex(Native(release_ + "/" + name))));
  }

  void Install(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) WriteFile(Native(program_ + "/" + name), bytes);
    WriteFile(Native(program_ + "/UpdateNorv"), "the updater\n");
  }

  static std::string Folder(const std::string& path) { return path + norv::platform::PathDelim(); }

  std::unique_ptr<FaultServer> Serve(const std::string& rules) {
    auto server = std::make_unique<FaultServer>(Native(root_ / "RELESE"), rules);
    WriteFile(Native(program_ + "/updconf.ini"),
              "[update]\r\nURL=" + server->Url("/") + "\r\n[excludes]\r\n1=updconf.ini\r\n");
    return server;
  }

  // One run of the engine against the fault server, its user closing the window once a
  // line starting with `close_after` is logged.
  EngineRun RunUpdate(const std::string& rules = "",
                      const std::optional<std::string>& close_after = std::nullopt) {
    const auto server = Serve(rules);
    return RunUpdateWith(*server, close_after);
  }

  // A run against a server that the test keeps (the same address for several runs).
  EngineRun RunUpdateWith(FaultServer& served, const std::optional<std::string>& close_after = std::nullopt) {
    FaultServer* const server = &served;
    ScopedCwd cwd(program_);
    const std::string base = server->Url("/");
    RecordingReporter reporter(Folder(program_), base);
    reporter.use_digest_cache = digest_cache_;
    if (close_after) reporter.CloseAfter(*close_after);
    EngineRun result;
    {
      norv::SynchronisationRun run(reporter, {base, base, Folder(program_), Folder(program_) + "UpdateNorv",
                                              &reporter.http(), nullptr});
      result.outcome = run.Run();
    }
    result.log = reporter.log;
    result.bars = reporter.bars;
    result.errors = reporter.errors;
    result.notes = reporter.notes;
    result.total_pos = reporter.total_pos;
    result.progress = reporter.progress;
    requests_ = server->Requests();
    cache_control_.clear();
    for (size_t i = 0; i < requests_.size(); ++i) cache_control_.push_back(server->RequestHeader(i, "Cache-Control"));
    ranges_.clear();
    for (size_t i = 0; i < requests_.size(); ++i) ranges_.push_back(server->RequestHeader(i, "Range"));
    return result;
  }

  // One run of beginUpdate, as the update button starts it.
  void RunInWindow(RecordingView& view, const std::string& rules = "") {
    const auto server = Serve(rules);
    norv::SetProgramPathForTesting(Native(program_ + "/UpdateNorv"));
    ScopedCwd cwd(program_);
    TupdFrm window(view, {});
    window.beginUpdate("");
    requests_ = server->Requests();
  }

  // The names of the published manifest, in its order, the updater left out.
  std::vector<std::string> ManifestOrder() const {
    const std::string manifest = ReadFile(Native(release_ + "/UPDATE.XML"));
    std::vector<std::string> names;
    for (size_t at = manifest.find("<NAME>"); at != std::string::npos;
         at = manifest.find("<NAME>", at + 1)) {
      const size_t begin = at + 6;
      names.push_back(manifest.substr(begin, manifest.find("</NAME>", begin) - begin));
    }
    names.erase(std::remove(names.begin(), names.end(), "UpdateNorv"), names.end());
    return names;
  }

  std::string Program(const std::string& name) const { return ReadFile(Native(program_ + "/" + name)); }

  // Entries of the program folder whose names show an unfinished download or manifest.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(program_)) {
      const std::string name = e.path().filename().string();
      if (norv::IsStagingFileName(name) || name == "UPDATE.XML") found.push_back(name);
    }
    return found;
  }

  TempDir root_;
  std::string publisher_, release_, program_;
  std::vector<std::string> requests_;
  std::vector<std::string> ranges_;  // of each request ("" : none)
  bool digest_cache_ = false;  // the runs keep digests (in a state folder of the test's)
  std::vector<std::string> cache_control_;  // of each request, in order
};

// The list a run took is kept with the server's validators. The next run asks with them and,
// on 304, takes the kept copy exactly as if it had downloaded it: the same lines, one note for
// the run log. A kept copy that is not whole any more, or a list the server changed, costs
// the whole list again, which is kept in its place; a list the run refuses is never kept.
TEST_F(SyncRunTest, UnchangedListComesFromTheKeptCopy) {
  Publish({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
  Install({{"a.txt", "alpha\n"}});
  const std::string manifest = "/" + kVersion + "/UPDATE.XML";
  const auto server = Serve(R"({")" + manifest + R"(": {"etag": "\"v1\""}})");
  const std::string base = server->Url("/");
  const std::string list_address = server->Url(manifest);
  TempDir state;
  const norv::KeptLists kept(state.path() + norv::platform::PathDelim());
  struct Result {
    norv::SyncOutcome outcome;
    std::vector<std::string> log;
    std::vector<std::string> notes;  // for the run log, of the list
    std::vector<std::string> if_none_match;  // of each request for the list
  };
  const auto run = [&](const norv::KeptLists* lists) {
    const size_t first = server->Requests().size();
    ScopedCwd cwd(program_);
    RecordingReporter reporter(Folder(program_), base);
    norv::SyncSettings settings{base, base, Folder(program_), Folder(program_) + "UpdateNorv",
                                &reporter.http(), nullptr};
    settings.kept_lists = lists;
    Result result;
    {
      norv::SynchronisationRun sync(reporter, settings);
      result.outcome = sync.Run();
    }
    result.log = reporter.log;
    for (const std::string& note : reporter.notes)
      if (note.rfind("Список файлов", 0) == 0) result.notes.push_back(note);
    const std::vector<std::string> requests = server->Requests();
    for (size_t i = first; i < requests.size(); ++i)
      if (requests[i] == manifest) result.if_none_match.push_back(server->RequestHeader(i, "If-None-Match"));
    return result;
  };
  const auto kept_etag = [&] {
    const auto found = kept.Find(base, list_address);
    return found ? found->validators.etag : "none";
  };
  const std::string up_to_date = "Обновление не требуется: файлы программы соответствуют версии " + kVersion;
  const std::string taken = "Список файлов не изменился на сервере (304): взят сохранённый " + kept.PathFor(base);

  const Result first = run(&kept);
  EXPECT_EQ(first.outcome.closing, "Обновление завершено: установлена версия " + kVersion);
  EXPECT_EQ(first.if_none_match, std::vector<std::string>{""});
  const auto found = kept.Find(base, list_address);
  ASSERT_TRUE(found);
  StringSink bytes;
  norv::KeptLists::Copy(*found, bytes);
  EXPECT_EQ(bytes.bytes, ReadFile(Native(release_ + "/UPDATE.XML")));

  const Result plain = run(nullptr);
  EXPECT_EQ(plain.outcome.closing, up_to_date);
  const Result unchanged = run(&kept);
  EXPECT_EQ(unchanged.outcome.closing, up_to_date);
  EXPECT_EQ(unchanged.if_none_match, std::vector<std::string>{"\"v1\""});
  EXPECT_EQ(unchanged.log, plain.log);
  EXPECT_EQ(unchanged.notes, std::vector<std::string>{taken});
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // One byte of the kept list changed: not asked with, fetched whole, kept whole again.
  std::string damaged = ReadFile(kept.PathFor(base));
  damaged[damaged.size() - 3] ^= 1;
  WriteFile(kept.PathFor(base), damaged);
  const Result after_damage = run(&kept);
  EXPECT_EQ(after_damage.outcome.closing, up_to_date);
  EXPECT_EQ(after_damage.if_none_match, std::vector<std::string>{""});
  EXPECT_EQ(after_damage.notes, std::vector<std::string>{});
  EXPECT_EQ(kept_etag(), "\"v1\"");

  // The server's list changed: the whole list, and its new validators kept.
  server->SetRules(R"({")" + manifest + R"(": {"etag": "\"v2\""}})");
  const Result changed = run(&kept);
  EXPECT_EQ(changed.outcome.closing, up_to_date);
  EXPECT_EQ(changed.if_none_match, std::vector<std::string>{"\"v1\""});
  EXPECT_EQ(changed.notes, std::vector<std::string>{});
  EXPECT_EQ(kept_etag(), "\"v2\"");

  // A list the run refuses is not kept; the kept one stays for when the server mends it.
  server->SetRules(R"({")" + manifest + R"(": {"etag": "\"broken\"", "body": "<UPDATE><FILELIST"}})");
  const Result refused = run(&kept);
  EXPECT_EQ(refused.outcome.result, norv::RunResult::kRefused);
  EXPECT_EQ(kept_etag(), "\"v2\"");
}

TEST_F(SyncRunTest, EveryRunEndsWithItsClosingLine) {
  struct Case {
    const char* label;
    std::string rules;
    bool up_to_date;
    std::string closing;  // the start of the closing line
  };
  const std::string manifest = "/" + kVersion + "/UPDATE.XML";
  const Case cases[] = {
      {"up to date", "", true, "Обновление не требуется: файлы программы соответствуют версии " + kVersion},
      {"updated", "", false, "Обновление завершено: установлена версия " + kVersion},
      {"manifest 404", R"({")" + manifest + R"(": {"status": 404}})", false,
       "Обновление прервано: не удалось загрузить список файлов http://127.0.0.1:"},
      {"manifest garbage", R"({")" + manifest + R"(": {"body": "<UPDATE><FILELIST"}})", false,
       "Обновление прервано: список файлов сервера http://127.0.0.1:"},
      {"one file 500", R"({"/)" + kVersion + R"(/b.txt": {"status": 500}})", false,
       "Обновление прервано: не загружено файлов: 1 из 1, первый: b.txt (сервер ответил с кодом 500); "
       "файлы программы не изменены, версия " + kVersion + " не установлена"},
      {"no server", R"({"/VERSION.XML": {"reset_after": 0}})", false,
       "Обновление прервано: нет связи с сервером http://127.0.0.1:"},
      {"descriptor 404", R"({"/VERSION.XML": {"status": 404}})", false,
       "Обновление прервано: сервер не сообщил текущую версию: http://127.0.0.1:"},
      {"descriptor without a version", R"({"/VERSION.XML": {"body": "<VERSION><UPDATE_EXE_VERSION/></VERSION>"}})",
       false, "Обновление прервано: сервер не сообщил текущую версию: http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(program_);
    Publish({{"a.txt", "a\n"}, {"b.txt", "new b\n"}});
    Install({{"a.txt", "a\n"}, {"b.txt", c.up_to_date ? "new b\n" : "old b\n"}});
    const EngineRun run = RunUpdate(c.rules);
    EXPECT_EQ(run.outcome.closing.rfind(c.closing, 0), 0u) << run.outcome.closing;
    EXPECT_FALSE(run.outcome.cancelled);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    // No list is ever asked for but the current version's.
    for (const std::string& request : requests_)
      EXPECT_TRUE(request == "/VERSION.XML" || request.rfind("/" + kVersion + "/", 0) == 0) << request;
    // Whatever went wrong, b.txt is its old or its new self.
    const std::string b = Program("b.txt");
    EXPECT_TRUE(b == "new b\n" || b == "old b\n") << b;
  }
}

// What changes in place is never taken from a cache; a copy that a cache may have kept
// broken or missing (a file caught half uploaded, a 404 from before the release's folder was
// complete) is asked for once more, past the caches, and the run completes.
TEST_F(SyncRunTest, TheDescriptorAndEverySecondAskGoPastTheCaches) {
  Publish({{"a.txt", "a\n"}, {"b.txt", "new b\n"}});
  Install({{"a.txt", "a\n"}, {"b.txt", "old b\n"}});
  const EngineRun run = RunUpdate(R"({"/)" + kVersion + R"(/UPDATE.XML": {"status": 404, "times": 1}, "/)" + kVersion +
                                  R"(/b.txt": {"body": "new", "times": 1}})");  // cut short
  EXPECT_EQ(run.outcome.closing, "Обновление завершено: установлена версия " + kVersion);
  EXPECT_EQ(Program("b.txt"), "new b\n");
  const std::vector<std::string> expected = {"/VERSION.XML", "/" + kVersion + "/UPDATE.XML", "/" + kVersion + "/UPDATE.XML",
                                             "/" + kVersion + "/b.txt", "/" + kVersion + "/b.txt"};
  ASSERT_EQ(requests_, expected);
  EXPECT_EQ(cache_control_, (std::vector<std::string>{"no-cache", "", "no-cache", "", "no-cache"}));
}

// A list that does not read may be a cache's copy of a half-uploaded file: it is asked for
// once more, past the caches, and refused (told once) only when that one does not read either.
TEST_F(SyncRunTest, AListThatDoesNotReadIsAskedOnceMorePastTheCaches) {
  const std::string list = "/" + kVersion + "/UPDATE.XML";
  struct Case {
    const char* label;
    std::string rules;
    std::string closing;
    std::vector<std::string> list_asks;  // Cache-Control of each request for the list
    long told;                           // lines saying the list does not read
  };
  const Case cases[] = {
      {"cut short once", R"({")" + list + R"(": {"body": "<UPDATE><FILELIST", "times": 1}})",
       "Обновление завершено: установлена версия " + kVersion, {"", "no-cache"}, 0},
      {"cut short at the server", R"({")" + list + R"(": {"body": "<UPDATE><FILELIST"}})",
       "Обновление прервано: список файлов сервера http://127.0.0.1:", {"", "no-cache"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(program_);
    Publish({{"a.txt", "a\n"}, {"b.txt", "new b\n"}});
    Install({{"a.txt", "a\n"}, {"b.txt", "old b\n"}});
    const EngineRun run = RunUpdate(c.rules);
    EXPECT_EQ(run.outcome.closing.rfind(c.closing, 0), 0u) << run.outcome.closing;
    std::vector<std::string> list_asks;
    for (size_t i = 0; i < requests_.size(); ++i)
      if (requests_[i] == list) list_asks.push_back(cache_control_[i]);
    EXPECT_EQ(list_asks, c.list_asks);
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "Список файлов сервера повреждён: документ не читается"),
              c.told);
  }
}

TEST_F(SyncRunTest, TheWindowFramesEveryRunAndIsReadyAgainAfterIt) {
  struct Case {
    const char* label;
    std::string rules;
    std::string closing;
  };
  const Case cases[] = {
      {"updated", "", "Обновление завершено: установлена версия " + kVersion},
      {"manifest 404", R"({"/)" + kVersion + R"(/UPDATE.XML": {"status": 404}})",
       "Обновление прервано: не удалось загрузить список файлов http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(program_);
    Publish({{"a.txt", "a\n"}, {"b.txt", "new b\n"}});
    Install({{"a.txt", "a\n"}, {"b.txt", "old b\n"}});
    RecordingView view;
    RunInWindow(view, c.rules);
    ASSERT_GE(view.log.size(), 3u);
    EXPECT_EQ(view.log[0], "Пожалуйста, дождитесь завершения обновления");
    EXPECT_EQ(view.log[1], "Анализ файлов...");
    EXPECT_EQ(view.log.back().rfind(c.closing, 0), 0u) << view.log.back();
    EXPECT_EQ(view.events.front(), "update.disabled");
    EXPECT_EQ(view.events.back(), "update.enabled");
    EXPECT_EQ(view.total_pos, 0);
    EXPECT_FALSE(view.quit_requested);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(SyncRunTest, ALostConnectionEndsThePassWithOneErrorAndKeepsTheOldCopies) {
  std::map<std::string, std::string> release, installed;
  for (int i = 0; i < 6; ++i) {
    release["f" + std::to_string(i) + ".bin"] = std::string(5000, char('a' + i));
    installed["f" + std::to_string(i) + ".bin"] = "old " + std::to_string(i);
  }
  Publish(release);
  Install(installed);
  RecordingView view;
  RunInWindow(view, R"({"/VERSION.XML": {}, "/)" + kVersion + R"(/UPDATE.XML": {}, "*": {"reset_after": 100}})");
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.errors[0].rfind("Ошибка: Ошибка подключения: ", 0), 0u) << view.errors[0];
  ASSERT_GE(view.log.size(), 2u);
  EXPECT_EQ(view.log.back().rfind("Обновление прервано: ошибка подключения к серверу http://127.0.0.1:", 0), 0u)
      << view.log.back();
  EXPECT_NE(view.log.back().find("; не загружено файлов: 6; файлы программы не изменены"), std::string::npos)
      << view.log.back();
  EXPECT_TRUE(view.update_enabled);
  for (const auto& [name, bytes] : installed) EXPECT_EQ(Program(name), bytes) << name;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(SyncRunTest, ADirectoryWithOrWithoutItsFinalSeparatorIsCreated) {
  Publish({{"a.txt", "a\n"}});
  // The same manifest with one folder named without its final "\".
  std::string manifest = ReadFile(Native(release_ + "/UPDATE.XML"));
  const size_t dirs = manifest.find("<DIRS");
  ASSERT_NE(dirs, std::string::npos);
  const size_t open_end = manifest.find('>', dirs);
  const bool empty = manifest[open_end - 1] == '/';
  const std::string extra = "\r\n\t\t<DIR>plain</DIR>\r\n\t\t<DIR>slashed\\</DIR>\r\n\t";
  if (empty)
    manifest.replace(dirs, open_end - dirs + 1, "<DIRS>" + extra + "</DIRS>");
  else
    manifest.insert(open_end + 1, extra);
  WriteFile(Native(release_ + "/UPDATE.XML"), manifest);
  Install({{"a.txt", "a\n"}});
  RunUpdate();
  EXPECT_TRUE(fs::is_directory(Native(program_ + "/plain")));
  EXPECT_TRUE(fs::is_directory(Native(program_ + "/slashed")));
}

TEST_F(SyncRunTest, ClosingTheWindowDuringADownloadStopsAtASafePoint) {
  std::map<std::string, std::string> release = {{"big.bin", std::string(4 << 20, 'n')}};
  for (int i = 0; i < 5; ++i) release["f" + std::to_string(i) + ".txt"] = "new " + std::to_string(i);
  Publish(release);
  std::map<std::string, std::string> installed = {{"big.bin", "the old big file"}};
  for (int i = 0; i < 5; ++i) installed["f" + std::to_string(i) + ".txt"] = "old " + std::to_string(i);
  Install(installed);

  const EngineRun run = RunUpdate("", "Загрузка файла: big.bin");
  EXPECT_TRUE(run.outcome.cancelled);
  EXPECT_EQ(run.outcome.closing, "Обновление прервано: отменено пользователем");
  // Nothing was switched: every file keeps its old content, the ones that arrived before
  // the close included; no file was announced after the one the close came at.
  for (const auto& [name, bytes] : installed) EXPECT_EQ(Program(name), bytes) << name;
  const std::string last = run.log.back();
  EXPECT_EQ(last, "Загрузка файла: big.bin");
}

TEST_F(SyncRunTest, ClosingTheWindowWhileTheFolderIsHashedChangesNothing) {
  Publish({{"a.txt", "new a\n"}});
  Install({{"a.txt", "old a\n"}, {"stale.txt", "stale\n"}});
  ClosingView view("Анализ файлов...");
  RunInWindow(view);
  const std::vector<std::string> expected = {"Пожалуйста, дождитесь завершения обновления",
                                             "Анализ файлов...",
                                             "Обновление прервано: отменено пользователем"};
  EXPECT_EQ(view.log, expected);
  EXPECT_TRUE(view.quit_requested);
  EXPECT_TRUE(view.update_enabled);
  EXPECT_EQ(Program("a.txt"), "old a\n");
  EXPECT_EQ(Program("stale.txt"), "stale\n");
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// What the user sees of a run, to compare runs with each other.
struct Seen {
  std::vector<std::string> log, errors, total_bar;
  std::map<std::string, std::string> files;
  bool operator==(const Seen&) const = default;
};

Seen SeenOf(const EngineRun& run, const std::map<std::string, std::string>& files,
            const std::function<std::string(const std::string&)>& read) {
  // Each run has a server of its own, on a port of its own.
  const std::regex server("http://127\\.0\\.0\\.1:[0-9]+");
  Seen seen;
  for (const std::string& line : run.log) seen.log.push_back(std::regex_replace(line, server, "SERVER"));
  seen.log.push_back(std::regex_replace(run.outcome.closing, server, "SERVER"));
  for (const std::string& line : run.errors)
    seen.errors.push_back(std::regex_replace(line, server, "SERVER"));
  for (const std::string& e : run.bars)
    if (e.rfind("TotalProgress.", 0) == 0) seen.total_bar.push_back(e);
  for (const auto& [name, bytes] : files) seen.files[name] = read(name);
  return seen;
}

TEST_F(SyncRunTest, FilesInFlightAreLoggedCountedAndReplacedInTheManifestsOrder) {
  std::map<std::string, std::string> release, installed;
  for (int i = 0; i < 14; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    release[name] = std::string(100 + i, char('a' + i));
  }
  Publish(release);
  const std::vector<std::string> order = ManifestOrder();
  ASSERT_EQ(order.size(), 14u);
  for (size_t i = 0; i < order.size(); ++i)
    if (i != 12) installed[order[i]] = "old " + order[i];  // the twelfth is new
  const std::string at = "/" + kVersion + "/";
  auto rule = [&](size_t i, const std::string& how) {
    return "\"" + at + order[i] + "\": " + how;
  };
  // Early files are slow, so that later ones finish first; failures sit in several places,
  // some of them behind a slow file, and one at a file that was never installed.
  const std::string rules = "{" + rule(0, R"({"delay_ms": 400})") + ", " +
                            rule(1, R"({"status": 404})") + ", " +
                            rule(3, R"({"delay_ms": 300})") + ", " +
                            rule(4, R"({"status": 500})") + ", " +
                            rule(5, R"({"body": "not the file"})") + ", " +
                            rule(8, R"({"delay_ms": 200, "status": 404})") + ", " +
                            rule(12, R"({"status": 404})") + ", " +
                            rule(13, R"({"body": "not the file either"})") + "}";
  const std::vector<std::string> failing = {order[1], order[4], order[5],
                                            order[8], order[12], order[13]};
  std::map<int, Seen> runs;
  for (int parallel : {1, 6}) {
    SCOPED_TRACE("in flight: " + std::to_string(parallel));
    ScopedEnv env("UPDATENORV_PARALLEL", std::to_string(parallel));
    fs::remove_all(program_);
    Install(installed);
    const EngineRun run = RunUpdate(rules);
    runs[parallel] = SeenOf(run, release, [&](const std::string& name) {
      return fs::exists(Native(program_ + "/" + name)) ? Program(name) : "(none)";
    });
    // The eight files that arrived stay, verified, for the next run to take.
    EXPECT_EQ(Leftovers().size(), 8u);
  }
  // In flight or one by one, the user sees the same run.
  EXPECT_EQ(runs[6].log, runs[1].log);
  EXPECT_EQ(runs[6].errors, runs[1].errors);
  EXPECT_EQ(runs[6].total_bar, runs[1].total_bar);
  EXPECT_EQ(runs[6].files, runs[1].files);

  // And that run is the manifest's order, each failure right after its own file.
  const Seen& seen = runs[6];
  std::vector<std::string> announced;
  for (size_t i = 0; i < seen.log.size(); ++i) {
    const std::string prefix = "Загрузка файла: ";
    if (seen.log[i].rfind(prefix, 0) != 0) continue;
    const std::string name = seen.log[i].substr(prefix.size());
    announced.push_back(name);
    const bool fails = std::find(failing.begin(), failing.end(), name) != failing.end();
    const std::string next = i + 1 < seen.log.size() ? seen.log[i + 1] : "";
    EXPECT_EQ(next.rfind("Не удалось загрузить файл: ", 0) == 0, fails) << name << ": " << next;
    // With failures the release is not switched to: every file is as it was.
    EXPECT_EQ(seen.files.at(name), name == order[12] ? "(none)" : "old " + name) << name;
  }
  EXPECT_EQ(announced, order);
  ASSERT_FALSE(seen.log.empty());
  EXPECT_EQ(seen.log.back(), "Обновление прервано: не загружено файлов: 6 из 14, первый: " + order[1] +
                                 " (сервер ответил с кодом 404); файлы программы не изменены, версия " +
                                 kVersion + " не установлена");
  // The total bar of the download pass counts the files one by one.
  std::vector<std::string> expected_bar = {"TotalProgress.max=14"};
  for (int i = 1; i <= 14; ++i) expected_bar.push_back("TotalProgress.pos=" + std::to_string(i));
  const auto pass = std::find(seen.total_bar.begin(), seen.total_bar.end(), expected_bar[0]);
  EXPECT_EQ(std::vector<std::string>(pass, seen.total_bar.end()), expected_bar);
}

// The totals under the status bar: counted by the list's sizes, never going back, and
// complete once the pass is over, whether every file came or not.
TEST_F(SyncRunTest, TheDownloadsTotalsAddUpToTheListsSizes) {
  ScopedEnv env("UPDATENORV_PARALLEL", "6");
  std::map<std::string, std::string> release, installed;
  int64_t changed_bytes = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    release[name] = std::string(1000 * (i + 1), char('a' + i));
    if (i % 2) installed[name] = "old";
    changed_bytes += 1000 * (i + 1);
  }
  release["same.txt"] = installed["same.txt"] = "kept\n";  // not fetched: not counted
  const std::string at = "/" + kVersion + "/";
  const struct {
    const char* label;
    std::string rules;
  } cases[] = {
      {"every file arrives", ""},
      {"one slow, one missing", "{\"" + at + "f1.bin\": {\"delay_ms\": 700}, \"" + at + "f5.bin\": {\"status\": 404}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(program_);
    Publish(release);
    Install(installed);
    const std::vector<std::string> order = ManifestOrder();
    const EngineRun run = RunUpdate(c.rules);
    ASSERT_FALSE(run.progress.empty());
    norv::RunProgress last;
    for (const norv::RunProgress& p : run.progress) {
      EXPECT_EQ(p.files, 8);
      EXPECT_EQ(p.bytes, changed_bytes);
      EXPECT_GE(p.files_done, last.files_done);
      EXPECT_GE(p.bytes_done, last.bytes_done);
      EXPECT_LE(p.bytes_done, p.bytes);
      // The file named is the one the log waits for, in the list's order.
      if (p.files_done < 8) {
        std::vector<std::string> fetched;
        for (const std::string& name : order)
          if (name != "same.txt") fetched.push_back(name);
        EXPECT_EQ(p.file, fetched.at(static_cast<size_t>(p.files_done)));
      }
      last = p;
    }
    EXPECT_EQ(last.files_done, 8);
    EXPECT_EQ(last.bytes_done, changed_bytes);
    EXPECT_EQ(last.file, "");
  }
}

// The totals count what comes over the network: a changed large file built from its old
// copy counts the ranges it fetched, a part kept by a cut transfer of an earlier run is not
// counted again, and a transfer cut and asked for again within the run counts both tries.
TEST_F(SyncRunTest, TheDownloadsTotalsCountWhatComesOverTheNetwork) {
  const int64_t size = int64_t{6} << 20;
  const std::string old_bytes = norv::test::Noise(static_cast<size_t>(size), 21);
  std::string new_bytes = old_bytes;
  for (size_t i = 3000000; i < 3004000; ++i) new_bytes[i] = static_cast<char>(~new_bytes[i]);
  const std::string at = "/" + kVersion + "/big.bin";
  const std::string etag = "{\"" + at + "\": {\"etag\": \"\\\"v1\\\"\"";

  {
    SCOPED_TRACE("built from the old copy");
    fs::remove_all(program_);
    Publish({{"big.bin", new_bytes}});
    PublishBlockIndex("big.bin");
    Install({{"big.bin", old_bytes}});
    const EngineRun run = RunUpdate();
    ASSERT_EQ(ReadFile(Native(program_ + "/big.bin")), new_bytes);
    ASSERT_FALSE(run.progress.empty());
    for (const norv::RunProgress& p : run.progress) EXPECT_LE(p.bytes_done, p.bytes);
    const norv::RunProgress& last = run.progress.back();
    EXPECT_EQ(last.bytes_done, last.bytes);
    EXPECT_GT(last.bytes, 0);
    EXPECT_LT(last.bytes, 256 << 10);  // the changed blocks, not the 6 MiB
    fs::remove_all(root_ / ("RELESE/" + kVersion + ".blocks"));
  }
  {
    SCOPED_TRACE("cut in one run, the rest in the next");
    fs::remove_all(program_);
    Publish({{"big.bin", new_bytes}});
    Install({});
    // Each of the first run's four tries is cut 1 MB on; the next run asks for the rest only.
    const auto server = Serve(etag + ", \"truncate_after\": 1000000, \"times\": 4}}");
    const EngineRun first = RunUpdateWith(*server);
    ASSERT_FALSE(fs::exists(Native(program_ + "/big.bin")));

    ASSERT_FALSE(first.progress.empty());
    for (const norv::RunProgress& p : first.progress) {
      EXPECT_LE(p.bytes_done, p.bytes);
      EXPECT_EQ(p.bytes, size);  // the tries' bytes and what is still missing
    }
    EXPECT_GE(first.progress.back().bytes_done, 3 * 1000000);
    const EngineRun next = RunUpdateWith(*server);

    ASSERT_EQ(ReadFile(Native(program_ + "/big.bin")), new_bytes);
    ASSERT_FALSE(next.progress.empty());
    for (const norv::RunProgress& p : next.progress) EXPECT_LE(p.bytes_done, p.bytes);
    const norv::RunProgress& last = next.progress.back();
    EXPECT_EQ(last.bytes_done, last.bytes);
    EXPECT_EQ(last.bytes, size - 4 * 1000000);
  }
}

// A changed large file built from its old copy takes the digest on from the checkpoint that
// the digest cache kept of the copy's shared start: the file comes exact with a checkpoint,
// with none, and with one that lies (the digest then fails and the whole file is fetched).
TEST_F(SyncRunTest, ABuildFromTheOldCopyDigestsOnFromItsCheckpoint) {
  const std::string state = Native(root_ / "state");
  ScopedEnv xdg("XDG_STATE_HOME", state);
  ScopedEnv local_app_data("LOCALAPPDATA", state);
  digest_cache_ = true;
  const size_t size = size_t{6} << 20;
  const std::string old_bytes = norv::test::Noise(size, 31);
  std::string new_bytes = old_bytes;
  for (size_t i = 4000000; i < 4000100; ++i) new_bytes[i] = static_cast<char>(~new_bytes[i]);
  const struct {
    const char* title;
    bool listed_before;  // an earlier run hashed the old copy (and kept its checkpoints)
    bool lie;            // the checkpoints kept are made up
    const char* note;
  } cases[] = {
      {"checkpoints of the old copy", true, false, "собран из прежней копии"},
      {"no checkpoints", false, false, "собран из прежней копии"},
      {"a checkpoint that lies", true, true, "загружается целиком: собранный файл не совпадает с контрольной суммой"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(program_);
    fs::remove_all(state);
    Publish({{"big.bin", new_bytes}});
    PublishBlockIndex("big.bin");
    Install({{"big.bin", old_bytes}});
    // The copy must be older than the run that lists it, or its digest is not kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string folder = Folder(program_);
    if (c.listed_before) {
      norv::PublisherContext context;
      context.folder = folder;
      context.exe = folder + "UpdateNorv";
      norv::GenXmlOptions options;
      options.use_digest_cache = true;
      options.take = [](const std::string&, const std::string&, int64_t) {};
      norv::GenerateManifest(context, options);
      const auto facts = norv::platform::FileFactsOf(Native(program_ + "/big.bin"));
      ASSERT_TRUE(facts);
      std::vector<TMD5Checkpoint> points = norv::DigestCache::CheckpointsOf(folder, "big.bin", *facts);
      ASSERT_FALSE(points.empty());
      if (c.lie) {
        for (TMD5Checkpoint& point : points) point.state[0] ^= 1;
        norv::DigestCache cache(folder);
        ASSERT_TRUE(cache.Find("big.bin", *facts));
        cache.RecordCheckpoints("big.bin", *facts, points);
        cache.Save();
      }
    }
    const EngineRun run = RunUpdate();
    EXPECT_TRUE(ReadFile(Native(program_ + "/big.bin")) == new_bytes);
    // The whole file, after a build that failed, comes at the first try.
    int whole = 0;
    for (size_t i = 0; i < requests_.size(); ++i) whole += requests_[i] == "/" + kVersion + "/big.bin" && ranges_[i].empty();
    EXPECT_EQ(whole, c.lie ? 1 : 0) << ::testing::PrintToString(requests_);
    bool noted = false;
    for (const std::string& line : run.notes) noted = noted || line.find(c.note) != std::string::npos;
    EXPECT_TRUE(noted) << ::testing::PrintToString(run.notes);
  }
  digest_cache_ = false;
}

// The window's status bar: the hashing, then the download's totals, then the run's outcome.
TEST_F(SyncRunTest, TheStatusBarFollowsTheRunAndKeepsItsOutcome) {
  Publish({{"a.txt", std::string(3000, 'a')}, {"b.txt", std::string(5000, 'b')}});
  Install({{"a.txt", "old a\n"}});
  RecordingView view;
  RunInWindow(view);
  ASSERT_FALSE(view.statuses.empty());
  EXPECT_EQ(view.statuses.front(), "");
  EXPECT_NE(std::find(view.statuses.begin(), view.statuses.end(), "Файл 2 из 2 · 7,8 КБ из 7,8 КБ"),
            view.statuses.end());
  for (const std::string& status : view.statuses)
    if (status.rfind("Файл ", 0) == 0) EXPECT_NE(status.find(" из 7,8 КБ"), std::string::npos) << status;
  EXPECT_EQ(view.status_text, view.log.back());
  EXPECT_EQ(view.status_text, "Обновление завершено: установлена версия " + kVersion);
}

TEST_F(SyncRunTest, ALostConnectionAmongFilesInFlightEndsThePassAtItsOwnFile) {
  ScopedEnv env("UPDATENORV_PARALLEL", "6");
  std::map<std::string, std::string> release, installed;
  for (int i = 0; i < 10; ++i) {
    release["f" + std::to_string(i) + ".bin"] = std::string(3000, char('a' + i));
    installed["f" + std::to_string(i) + ".bin"] = "old " + std::to_string(i);
  }
  Publish(release);
  Install(installed);
  const std::vector<std::string> order = ManifestOrder();
  ASSERT_EQ(order.size(), 10u);
  const std::string at = "/" + kVersion + "/";
  // The second file is slow, so the fourth's broken transfer and the files after it end
  // first; every later file arrives whole, yet none of them may replace its old copy.
  const EngineRun run = RunUpdate("{\"" + at + order[1] + R"(": {"delay_ms": 400}, ")" + at + order[3] +
                                  R"(": {"reset_after": 100}})");
  ASSERT_EQ(run.errors.size(), 1u) << run.errors.back();
  // The three files before the cut arrived whole, yet none of them was put in place.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(Program(order[i]), installed[order[i]]) << order[i];
  std::vector<std::string> downloads, expected;
  for (const std::string& line : run.log)
    if (line.rfind("Загрузка файла: ", 0) == 0) downloads.push_back(line);
  for (size_t i = 0; i < 4; ++i) expected.push_back("Загрузка файла: " + order[i]);
  EXPECT_EQ(downloads, expected);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back().rfind("Не удалось загрузить файл: ", 0), 0u);
  EXPECT_EQ(run.outcome.closing.rfind("Обновление прервано: ошибка подключения к серверу http://127.0.0.1:", 0), 0u)
      << run.outcome.closing;
  EXPECT_NE(run.outcome.closing.find("; не загружено файлов: 7; файлы программы не изменены"),
            std::string::npos)
      << run.outcome.closing;
  // The file bar is empty again once the pass is over.
  ASSERT_GE(run.bars.size(), 2u);
  EXPECT_EQ(run.bars[run.bars.size() - 2], "FileSPProgress.pos=0");
  EXPECT_EQ(run.bars.back(), "FileSPProgress.max=0");
}

}  // namespace
