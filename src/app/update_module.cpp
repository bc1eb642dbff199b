#include "app/update_module.h"

#include <exception>
#include <functional>
#include <memory>

#include "app/cmdline.h"
#include "app/exit_codes.h"
#include "app/folder_lock.h"
#include "base/sentence.h"
#include "base/system_files.h"
#include "client/head_start.h"
#include "client/self_update.h"
#include "client/sync_run.h"
#include "common/error_detail.h"
#include "common/release_signature.h"
#include "common/etc_func.h"
#include "config/updconf.h"
#include "http/http_client.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"

using norv::ui::Bar;

TupdFrm* updFrm = nullptr;

namespace {

// Runs one worker operation by the run-and-wait protocol: a fresh worker, the busy
// cursor, the operation on this thread, then a wait for Done that keeps the window alive.
template <typename Operation>
void RunAndWait(norv::ui::UpdateView& view, TUpdThed& worker, Operation operation) {
  struct CursorGuard {
    norv::ui::UpdateView& view;
    ~CursorGuard() { view.SetBusyCursor(false); }
  } cursor{view};
  view.SetBusyCursor(true);
  operation(worker);
  while (!worker.Done()) {
    norv::platform::SleepMilliseconds(100);
    view.ProcessMessages();
  }
}

constexpr const char* kUpdating = "обновление";

std::string ConnectionErrorText(const std::string& error) { return norv::AfterColon("Ошибка подключения", error); }

// Why the configuration names no update address, for the user.
std::string MissingUrlText() {
  const std::string config = norv::platform::CurrentDirectory() + norv::platform::PathDelim() + norv::kConfigFileName;
  if (!norv::platform::FileExists(config))
    return "Не задан адрес обновления: нет файла " + config +
           " (запускайте UpdateNorv из папки программы, где лежит updconf.ini с ключом URL)";
  return "Не задан адрес обновления: в файле " + config + " нет ключа URL в разделе [update]";
}

Bar BarOf(norv::RunBar bar) { return bar == norv::RunBar::kTotal ? Bar::Total : Bar::File; }

}  // namespace

TupdFrm::TupdFrm(norv::ui::UpdateView& view, std::vector<std::string> args)
    : view_(view),
      args_(std::move(args)),
      folder_(norv::ProgramFolder()),
      self_(norv::ParamStr0()) {
  updFrm = this;
  FormCreate();
}

TupdFrm::~TupdFrm() {
  if (updFrm == this) updFrm = nullptr;
}

void TupdFrm::FormCreate() {
  if (norv::FindCmdLineSwitch(args_, "url")) {
    FupdURL = norv::UrlSwitchValue(args_);
    if (FupdURL.empty()) url_problem_ = "Не задан адрес обновления: после ключа -url нет адреса";
  } else {
    FupdURL = norv::ConfigUpdateUrl();
    if (FupdURL.empty()) url_problem_ = MissingUrlText();
    mirrors_ = norv::ConfigMirrors();  // an address given on the command line is the only one
  }
  if (FupdURL.empty() || FupdURL.back() != '/') FupdURL += '/';
}

void TupdFrm::Failed(int exit_code) {
  if (script_exit_ == norv::kExitOk) script_exit_ = exit_code;
}

void TupdFrm::FormShow() {
  // What in the configuration may weaken the checks, the user reads first.
  for (const std::string& warning : norv::ConfigWarnings()) Log(warning);
  if (const std::string key = norv::ConfigPublicKey(); !key.empty())
    if (const std::string problem = norv::PublicKeyProblem(key); !problem.empty()) Log(problem);
  // One version answer and one connection for everything the start does.
  starting_ = true;
  struct StartEnd {
    TupdFrm& window;
    ~StartEnd() {
      window.starting_ = false;
      window.start_versions_.reset();
      window.http_.reset();
    }
  } start_end{*this};
  try {
    if (isNeedAutoupdate() &&
        view_.AskYesNo("Выполнить обновление", "Модуль нуждается в обновлении. Выполнить его сейчас?")) {
      AutoUpdate();
    }
  } catch (const norv::RunCancelled&) {
    view_.RequestQuit();  // closed while the server was asked
    return;
  }
  if (norv::FindCmdLineSwitch(args_, "update")) {
    // Held from the head start to the run's end; when another process holds the folder, the
    // run says so and touches nothing.
    std::string busy;  // beginUpdate says it
    const auto lock = norv::FolderLock::TryTake(folder_, kUpdating, busy);
    // The network is idle while the main application closes: the head start uses it.
    // Only from the configured server: a mirror that answered instead is left to the run.
    if (lock && start_versions_ && !start_versions_->current.empty() && start_versions_->served_by.empty()) {
      try {
        const bool sized = !norv::ConfigPublicKey().empty() && start_versions_->manifest_size >= 0;
        head_start_ = std::make_unique<norv::HeadStart>(
            FupdURL, start_versions_->current, folder_,
            sized ? start_versions_->manifest_size : norv::HeadStart::kManifestLimit, &kept_lists_);
      } catch (const std::exception&) {
        // The run does everything itself.
      }
    }
    norv::platform::SleepMilliseconds(600);
    beginUpdate("");
    // A user who stopped the update wants the updater gone, not the application started.
    if (!cancelled_) StartMainApplication();
    else view_.Note("Основное приложение не запущено: обновление отменено пользователем");
    view_.RequestQuit();
  }
  if (norv::FindCmdLineSwitch(args_, "admin")) view_.SetAdminPanelVisible(true);
}

void TupdFrm::StartMainApplication() {
  const std::string name = norv::ConfigMainFile();
  if (name.empty()) {
    view_.Note(std::string("Основное приложение не запущено: в файле ") + norv::kConfigFileName + " нет ключа MainFile");
    return;
  }
  const std::string main_app = folder_ + norv::FromWireName(name);
  // The run log tells it: what the user sees next is the application, or nothing.
  if (norv::platform::StartProgram(main_app, {}, norv::ExtractFilePath(main_app)))
    view_.Note("Запущено основное приложение: " + main_app);
  else
    view_.Note("Основное приложение не запущено: " + main_app +
               (norv::platform::FileExists(main_app) ? " не запускается (нет права на запуск или это не программа)"
                                                      : " не найдено"));
}

void TupdFrm::KeepWindowAlive() {
  view_.ProcessMessages();
  if (view_.CloseRequested()) throw norv::RunCancelled();
}

void TupdFrm::ServerLost(const norv::ServerUnreachable& e) {
  view_.ShowErrorWithDetail("Ошибка", e.connection() ? ConnectionErrorText(e.what()) : e.what(), e.detail());
  if (in_run_) throw e;
  const int code = e.connection() ? norv::kExitUnreachable
                   : e.configuration() ? norv::kExitConfig : norv::kExitRefused;
  if (norv::FindCmdLineSwitch(args_, "update")) StartMainApplication();
  norv::platform::ExitProcessNow(scripted_ ? code : norv::kExitOk);
}

void TupdFrm::Log(const std::string& line) { view_.AppendLog(norv::platform::VisibleText(line)); }

void TupdFrm::LogWithDetail(const std::string& line, const std::string& detail) {
  view_.AppendLogWithDetail(norv::platform::VisibleText(line), norv::platform::VisibleText(detail));
}

void TupdFrm::SetBarMax(norv::RunBar bar, int64_t max) { view_.SetProgressMax(BarOf(bar), max); }

void TupdFrm::SetBarPosition(norv::RunBar bar, int64_t position) {
  view_.SetProgressPosition(BarOf(bar), position);
}

void TupdFrm::ConnectionError(const std::string& error) { ConnectionErrorWithDetail(error, {}); }

void TupdFrm::ConnectionErrorWithDetail(const std::string& error, const std::string& detail) {
  view_.ShowErrorWithDetail("Ошибка", ConnectionErrorText(error), detail);
}

void TupdFrm::Progress(const norv::RunProgress& progress) {
  rate_.Add(norv::ui::RateMeter::Clock::now(), progress.bytes_done);
  const norv::ui::RunStatus status{progress.files_done, progress.files,
                                   progress.bytes_done, progress.bytes,
                                   norv::platform::VisibleText(progress.file), rate_.PerSecond()};
  view_.SetStatusText(norv::ui::ProgressText(status, view_.StatusColumns()));
}

void TupdFrm::MakeLocalManifest(norv::ComparisonTable& local) {
  norv::GenXmlOptions options = norv::ClientGenXmlOptions(view_, folder_);
  // The run compares the listing where it is: no manifest goes to the disk and back.
  options.take = [&local](const std::string& name, const std::string& digest, int64_t size) {
    local.Append(name, digest, size);
  };
  // The status bar says how far the hashing is, next to the bar that shows it.
  options.progress = [this, bars = std::move(options.progress)](int64_t hashed, int64_t total) {
    bars(hashed, total);
    view_.SetStatusText(norv::ui::CutToColumns(norv::ui::HashingText(hashed, total), view_.StatusColumns()));
  };
  ExecThGenXml(options);
}

norv::WorkerSetup TupdFrm::Worker(const std::string& server) {
  norv::WorkerSetup setup;
  setup.folder = folder_;
  setup.exe = self_;
  setup.update_url = server.empty() ? FupdURL : server;
  setup.client = &SharedClient();
  setup.idle = [this] { view_.ProcessMessages(); };
  setup.keep_alive = [this] { KeepWindowAlive(); };
  setup.log = [this](const std::string& line) { view_.AppendLog(line); };
  setup.allow_rollback = norv::FindCmdLineSwitch(args_, "rollback");
  return setup;
}

void TupdFrm::updateClick() { beginUpdate(""); }

void TupdFrm::ShowAdminOutcome(bool done) {
  // Only what was written is "Готово"; a refusal is told in the log above.
  view_.SetAdminCaption(done ? "Готово" : "Не выполнено: причина в журнале");
}

void TupdFrm::genxmlClick() {
  view_.SetAdminCaption("");
  ExecThGenXml();
  ShowAdminOutcome(true);
}

void TupdFrm::mkverClick() {
  view_.SetAdminCaption("");
  ShowAdminOutcome(MakeVerFile());
}

void TupdFrm::mkrelClick() {
  view_.SetAdminCaption("");
  ShowAdminOutcome(MakeRelese());
}

void TupdFrm::ExecThGenXml(const norv::GenXmlOptions& options) {
  const norv::FolderLock lock(folder_, "создание UPDATE.XML");
  TUpdThed worker(Worker());
  RunAndWait(view_, worker, [&](TUpdThed& w) { w.Gen_Xml(options); });
  // The publisher's -genxml and button say what they wrote; the run's own listing does not.
  if (options.output.empty())
    view_.AppendLog("Записан " + norv::platform::CurrentDirectory() + norv::platform::PathDelim() +
                    norv::kManifestFileName + ": файлов " + std::to_string(worker.FilesHashes().size()));
}

bool TupdFrm::PublisherOperation(const std::string& holder, const std::function<void(TUpdThed&)>& operation) {
  const norv::FolderLock lock(folder_, holder);
  TUpdThed worker(Worker());
  RunAndWait(view_, worker, operation);
  if (!worker.Succeeded()) Failed(norv::kExitNotPublished);
  return worker.Succeeded();
}

bool TupdFrm::MakeVerFile() {
  return PublisherOperation("создание VERSION.XML", [](TUpdThed& w) { w.MakeVerFile(); });
}

bool TupdFrm::MakeRelese() {
  return PublisherOperation("создание релиза", [](TUpdThed& w) { w.MakeRelese(); });
}

norv::ServerVersions TupdFrm::QueryVersions() {
  if (start_versions_) return *start_versions_;
  if (!url_problem_.empty())
    ServerLost(norv::ServerUnreachable(url_problem_, /*connection=*/false, {}, /*configuration=*/true));
  // The configured server first, then its mirrors: the first that gives a descriptor serves.
  std::vector<std::string> servers = {FupdURL};
  servers.insert(servers.end(), mirrors_.begin(), mirrors_.end());
  for (size_t i = 0;; ++i) {
    TUpdThed worker(Worker(servers[i]));
    const bool last = i + 1 == servers.size();
    try {
      RunAndWait(view_, worker, [](TUpdThed& w) { w.GetActualVersion(); });
    } catch (const norv::ServerUnreachable& e) {
      if (last) ServerLost(e);
      LogWithDetail("Сервер " + servers[i] + " не ответил (" + norv::LowerFirstLetter(e.what()) +
                        "): спрашиваем зеркало " + servers[i + 1],
                    e.detail());
      continue;
    }
    norv::ServerVersions versions = worker.ServerRelease();
    if (versions.current.empty() && !last) {
      Log("Сервер " + servers[i] + " не сообщил текущую версию (" + versions.problem + "): спрашиваем зеркало " +
          servers[i + 1]);
      continue;
    }
    if (i > 0) {
      versions.served_by = servers[i];
      Log("Описание версий получено с зеркала " + servers[i]);
    }
    if (starting_) start_versions_ = versions;
    return versions;
  }
}

bool TupdFrm::RenewFreshness() {
  return PublisherOperation("обновление FRESHNESS.XML", [](TUpdThed& w) { w.RenewFreshness(); });
}

bool TupdFrm::PublishRelese() {
  // -mkrel must not rewrite the release root while it is being copied.
  const norv::FolderLock lock(folder_, "публикация выпуска");
  TUpdThed worker(Worker());
  const std::string target = norv::PublishSwitchValue(args_);
  const bool prune = norv::FindCmdLineSwitch(args_, "prune");
  RunAndWait(view_, worker, [&](TUpdThed& w) { w.Publish(target, prune); });
  switch (worker.PublishOutcome()) {
    case norv::PublishResult::kPublished: break;
    case norv::PublishResult::kNoTarget: Failed(norv::kExitConfig); break;
    case norv::PublishResult::kNotPublished: Failed(norv::kExitNotPublished); break;
    case norv::PublishResult::kFailed: Failed(norv::kExitError); break;
  }
  return worker.Succeeded();
}

std::string TupdFrm::ThGetCurVer(int pram) {
  const norv::ServerVersions versions = QueryVersions();
  if (pram == 0) return versions.current;
  if (pram == 1) return versions.updater;
  return {};
}

norv::ServerVersions TupdFrm::ServerRelease() { return QueryVersions(); }

norv::http::HttpClient& TupdFrm::SharedClient() {
  if (!http_) http_ = norv::http::CreateHttpClient();
  return *http_;
}

void TupdFrm::getVer() {
  const std::string version = ThGetCurVer(0);
  const std::string bom = norv::platform::AnsiCodePageIsUtf8() ? "\xEF\xBB\xBF" : "";
  norv::platform::WriteWholeFile("version", bom + norv::platform::ToAnsiCodePage(version + "\r\n"));
  view_.AppendLog("Записан файл " + norv::platform::CurrentDirectory() + norv::platform::PathDelim() +
                  "version: " + (version.empty() ? "сервер " + FupdURL + " не сообщил текущую версию"
                                                 : "версия " + version + " с сервера " + FupdURL));
  if (version.empty()) Failed(norv::kExitUnreachable);
}

bool TupdFrm::isNeedAutoupdate() {
  const std::string server = ThGetCurVer(1);
  const std::string own = GetFileVersion(self_);
  if (server.empty()) return false;
  // With the publisher's key, only a newer updater: an older one, signed, is a replay.
  if (!norv::ConfigPublicKey().empty()) return norv::CompareVersions(server, own) > 0;
  return server != own;
}

void TupdFrm::AutoUpdate() {
  std::string busy;
  const auto lock = norv::FolderLock::TryTake(folder_, "самообновление", busy);
  if (!lock) {
    view_.ShowError("Ошибка", norv::AfterColon("Самообновление не выполнено", busy));
    Failed(norv::kExitBusy);
    return;
  }
  const std::string announced = ThGetCurVer(1);
  const norv::SelfUpdateResult result =
      norv::StartSelfReplacement(*this, http_.get(), FupdURL, self_, announced);
  if (result.outcome == norv::SelfUpdateOutcome::kRefused) view_.ShowError("Ошибка", result.problem);
  if (result.outcome == norv::SelfUpdateOutcome::kStarted) view_.RequestQuit();
}

void TupdFrm::beginUpdate(const std::string& ex_upd) {
  view_.SetUpdateEnabled(false);
  view_.SetStatusText("");  // the last run's outcome
  Log("Пожалуйста, дождитесь завершения обновления");
  Log("Анализ файлов...");

  cancelled_ = false;
  std::string busy;
  const auto lock = norv::FolderLock::TryTake(folder_, kUpdating, busy);
  if (!lock) {
    Log(norv::AfterColon("Обновление прервано", busy));
    Failed(norv::kExitBusy);
    view_.SetUpdateEnabled(true);
    return;
  }
  in_run_ = true;
  rate_ = {};
  if (!ex_upd.empty()) head_start_.reset();  // it fetched from the update URL
  struct RunEnd {
    TupdFrm& window;
    ~RunEnd() {
      window.head_start_.reset();  // what the run did not take is removed
      window.in_run_ = false;
      window.http_.reset();
    }
  } run_end{*this};
  norv::SyncOutcome outcome;
  try {
    norv::SyncSettings settings{ex_upd.empty() ? FupdURL : ex_upd, FupdURL, folder_, self_,
                                &SharedClient(), head_start_.get(), &memory_, &kept_lists_};
    if (ex_upd.empty()) settings.mirrors = mirrors_;
    norv::SynchronisationRun run(*this, std::move(settings));
    outcome = run.Run();
  } catch (const std::exception& e) {
    // An error the run cannot go on from reaches the caller, with the window ready again.
    const std::string line = norv::AfterColon("Обновление прервано", e.what());
    view_.SetStatusText(norv::platform::VisibleText(line));
    LogWithDetail(line, norv::ErrorDetail(e));
    Failed(norv::kExitError);
    view_.SetProgressPosition(Bar::Total, 0);
    view_.SetUpdateEnabled(true);
    throw;
  }
  cancelled_ = outcome.cancelled;
  if (outcome.result != norv::RunResult::kDone) Failed(norv::ExitCodeOf(outcome.result));
  // The outcome stays in the status bar; set before the log line, under which the console
  // shows no status.
  view_.SetStatusText(norv::platform::VisibleText(outcome.closing));
  Log(outcome.closing);
  view_.SetProgressPosition(Bar::Total, 0);
  view_.SetUpdateEnabled(true);
  if (cancelled_) view_.RequestQuit();
}
