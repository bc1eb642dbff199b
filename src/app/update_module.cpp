#include "app/update_module.h"

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>

#include "app/UpdThed.h"
#include "app/cmdline.h"
#include "app/comparison_table.h"
#include "app/download_limits.h"
#include "app/etc_func.h"
#include "app/funcs.h"
#include "app/head_start.h"
#include "app/manifest_names.h"
#include "app/release_signature.h"
#include "app/staged_download.h"
#include "app/updconf.h"
#include "base/ascii.h"
#include "base/system_files.h"
#include "http/http_client.h"
#include "platform/contained_folder.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/self_replace.h"
#include "platform/temp_file.h"
#include "platform/text.h"
#include "xml/manifest_reader.h"

using norv::ComparisonRow;
using norv::ComparisonTable;
using norv::ui::Bar;

TupdFrm* updFrm = nullptr;

namespace {

// The working copy of both manifests in turn, in the current directory.
constexpr const char* kManifestName = norv::kManifestFileName;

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

// Reads a manifest file into `table` entry by entry (no document tree: a server's list may
// hold a million entries). False when the file is missing or no readable document. A
// problem is described in `problem` (and the table is not to be used) when `strict`.
bool ReadManifestFile(const std::string& path, ComparisonTable& table, bool strict,
                      norv::xml::ManifestShape& shape, std::string& problem) {
  std::string bytes;
  try {
    if (!norv::platform::FileExists(path)) {  // read as a document with nothing in it
      shape = {};
      return true;
    }
    bytes = norv::platform::ReadWholeFile(path);
  } catch (const std::exception&) {
    return false;
  }
  ComparisonTable read;
  size_t number = 0;
  const auto on_entry = [&](const norv::xml::ManifestEntry& entry) {
    ++number;
    if (!problem.empty()) return;
    ComparisonRow row;
    if (entry.name) row.NAME = *entry.name;
    if (entry.md5) row.MD5 = *entry.md5;
    const bool size_ok = entry.size && norv::ParseManifestSize(*entry.size, row.SIZE);
    if (strict && (!entry.name || !entry.md5 || !entry.size)) {
      problem = "у записи " + std::to_string(number) + " нет NAME, MD5 или SIZE";
      return;
    }
    if (strict && !size_ok) {
      problem = "неверный SIZE \"" + *entry.size + "\" у файла " + row.NAME;
      return;
    }
    if (!size_ok) row.SIZE = -1;
    read.Append(std::move(row));
  };
  if (!norv::xml::ReadManifest(bytes, on_entry, shape)) {
    problem.clear();
    return false;
  }
  table = std::move(read);
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  return !a.empty() && a == b;
}

// A failure that ends the download pass: the server or the way to it is gone, so the next
// file would fail the same way.
bool IsTransportFailure(const norv::http::HttpError& e) {
  // A body larger than announced is that file's own fault; everything else is the road.
  return e.kind() != norv::http::HttpErrorKind::kTooLarge;
}

// The closing line of a run that went through all its files.
std::string CompletedLine(int not_updated, int not_deleted) {
  if (not_updated == 0 && not_deleted == 0) return "Обновление завершено";
  std::string line = "Обновление завершено с ошибками:";
  if (not_updated) line += " не обновлено файлов: " + std::to_string(not_updated);
  if (not_updated && not_deleted) line += ",";
  if (not_deleted) line += " не удалено файлов: " + std::to_string(not_deleted);
  return line;
}

}  // namespace

TupdFrm::TupdFrm(norv::ui::UpdateView& view, std::vector<std::string> args)
    : view_(view), args_(std::move(args)) {
  updFrm = this;
  FormCreate();
}

TupdFrm::~TupdFrm() {
  if (updFrm == this) updFrm = nullptr;
}

void TupdFrm::FormCreate() {
  if (norv::FindCmdLineSwitch(args_, "url"))
    FupdURL = norv::UrlSwitchValue(args_);
  else
    FupdURL = norv::ConfigUpdateUrl();
  if (FupdURL.empty() || FupdURL.back() != '/') FupdURL += '/';
}

void TupdFrm::FormShow() {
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
    // The network is idle while the main application closes: the head start uses it.
    if (start_versions_ && !start_versions_->current.empty()) {
      try {
        head_start_ = std::make_unique<norv::HeadStart>(FupdURL, start_versions_->current,
                                                        norv::ProgramFolder());
      } catch (const std::exception&) {
        // The run does everything itself.
      }
    }
    norv::platform::SleepMilliseconds(600);
    beginUpdate("");
    // A user who stopped the update wants the updater gone, not the application started.
    if (!cancelled_) StartMainApplication();
    view_.RequestQuit();
  }
  if (norv::FindCmdLineSwitch(args_, "admin")) view_.SetAdminPanelVisible(true);
}

void TupdFrm::StartMainApplication() {
  const std::string main_app = norv::ExtractFilePath(norv::ParamStr0()) + norv::FromWireName(norv::ConfigMainFile());
  norv::platform::StartProgram(main_app, {}, norv::ExtractFilePath(main_app));
}

void TupdFrm::KeepWindowAlive() {
  view_.ProcessMessages();
  if (view_.CloseRequested()) throw norv::RunCancelled();
}

void TupdFrm::ServerUnreachable(const std::string& reason, bool connection) {
  if (in_run_) throw norv::ServerUnreachable(reason, connection);
  if (norv::FindCmdLineSwitch(args_, "update")) StartMainApplication();
  norv::platform::ExitProcessNow(0);
}

void TupdFrm::updateClick() { beginUpdate(""); }

void TupdFrm::genxmlClick() {
  view_.SetAdminCaption("");
  ExecThGenXml();
  view_.SetAdminCaption("Готово");
}

void TupdFrm::mkverClick() {
  view_.SetAdminCaption("");
  MakeVerFile();
  view_.SetAdminCaption("Готово");
}

void TupdFrm::mkrelClick() {
  view_.SetAdminCaption("");
  MakeRelese();
  view_.SetAdminCaption("Готово");
}

void TupdFrm::ExecThGenXml(const norv::GenXmlOptions& options) {
  TUpdThed worker;
  RunAndWait(view_, worker, [&](TUpdThed& w) { w.Gen_Xml(options); });
}

void TupdFrm::MakeVerFile() {
  TUpdThed worker;
  RunAndWait(view_, worker, [](TUpdThed& w) { w.MakeVerFile(); });
}

void TupdFrm::MakeRelese() {
  TUpdThed worker;
  RunAndWait(view_, worker, [](TUpdThed& w) { w.MakeRelese(); });
}

std::string TupdFrm::ThGetCurVer(int pram) {
  if (!start_versions_) {
    TUpdThed worker;
    RunAndWait(view_, worker, [](TUpdThed& w) { w.GetActualVersion(); });
    if (!starting_) return pram == 0 ? worker.CurrentVer() : pram == 1 ? worker.CurrentUpdExeVer() : "";
    start_versions_ = ServerVersions{worker.CurrentVer(), worker.CurrentUpdExeVer()};
  }
  if (pram == 0) return start_versions_->current;
  if (pram == 1) return start_versions_->updater;
  return {};
}

norv::http::HttpClient& TupdFrm::SharedClient() {
  if (!http_) http_ = norv::http::CreateHttpClient();
  return *http_;
}

void TupdFrm::getVer() {
  const std::string version = ThGetCurVer(0);
  const std::string bom = norv::platform::AnsiCodePageIsUtf8() ? "\xEF\xBB\xBF" : "";
  norv::platform::WriteWholeFile("version", bom + norv::platform::ToAnsiCodePage(version + "\r\n"));
}

bool TupdFrm::isNeedAutoupdate() {
  const std::string server = ThGetCurVer(1);
  return !server.empty() && server != GetFileVersion(norv::ParamStr0());
}

namespace {

// A name of this process alone for `name` in the shared temporary folder, its extension
// kept.
std::string UniqueTempPath(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  return norv::platform::TempDirectory() + norv::platform::PathDelim() +
         norv::platform::UniqueTempName(stem, extension);
}

}  // namespace

void TupdFrm::AutoUpdate() {
  const std::string exe = norv::ParamStr0();  // the real file; its name in capitals only for the address
  const std::string name = norv::AsciiToUpper(norv::ExtractFileName(exe));
  // Names of this process alone in the shared temporary folder (whose path is not cut like
  // an expansion of "%tmp%"): what another user or another updater leaves there is never
  // used, and two updaters started together never meet.
  const std::string copy = UniqueTempPath(name);
  const std::string script = UniqueTempPath(norv::platform::SelfReplaceScriptName());
  struct RemoveCopy {
    std::string path;
    ~RemoveCopy() {
      if (!path.empty()) norv::platform::RemoveFile(path);
    }
  } remove_copy{copy};

  // Staged like the installation's files, and created exclusively.
  if (!DownloadFile(FupdURL + norv::EncodeUrlPath(name), copy, -1, "")) return;
  const std::string problem = norv::ReleaseSignatureProblem(FupdURL + norv::EncodeUrlPath(name),
                                                            norv::UpdaterReleasePath(name), copy);
  if (!problem.empty()) {
    view_.ShowError("Ошибка", problem);
    return;
  }
  // A file that is not the announced updater (an error page, a cut transfer) must never
  // replace the running one.
  const std::string announced = ThGetCurVer(1);
  if (announced.empty() || GetFileVersion(copy) != announced) {
    view_.ShowError("Ошибка", "Загруженный файл не является обновлением модуля: " + copy);
    return;
  }
  norv::platform::MakeExecutable(copy);

  {
    norv::platform::OutputFile out(script, norv::platform::OutputFile::Mode::kCreateNew);
    const std::string bytes = norv::platform::SelfReplaceScript(copy, exe, script);
    out.Write(bytes.data(), bytes.size());
    out.Close();
  }
  norv::platform::StartProgram(script, {}, norv::ExtractFilePath(exe));
  remove_copy.path.clear();  // the script's to use now
  view_.RequestQuit();
}

bool TupdFrm::DownloadFile(const std::string& address, const std::string& destination,
                           int64_t expected_size, const std::string& expected_md5) {
  return Download(address, destination, expected_size, expected_md5).outcome ==
         DownloadOutcome::kDone;
}

TupdFrm::DownloadReport TupdFrm::Download(const std::string& address,
                                          const std::string& destination, int64_t expected_size,
                                          const std::string& expected_md5,
                                          norv::platform::ContainedFolder* folder,
                                          int64_t size_limit, int deadline_seconds) {
  // The running updater is in use: nothing but the self-replacement may replace it.
  if (SameFile(destination, norv::ParamStr0()))
    throw norv::platform::SystemError("The file is in use: " + destination);

  std::unique_ptr<norv::http::HttpClient> own_client;
  norv::http::HttpClient* client = http_.get();
  if (!client) {
    own_client = norv::http::CreateHttpClient();
    client = own_client.get();
  }

  view_.SetProgressPosition(Bar::File, 0);
  view_.SetProgressMax(Bar::File, expected_size);
  struct ResetProgress {
    norv::ui::UpdateView& view;
    ~ResetProgress() {
      view.SetProgressPosition(Bar::File, 0);
      view.SetProgressMax(Bar::File, 0);
    }
  } reset_progress{view_};

  int64_t shown_max = expected_size;
  std::chrono::steady_clock::time_point last_pump;  // the first piece of the body pumps
  auto progress = [&](int64_t received, int64_t total) {
    if (shown_max < 0 && total >= 0) view_.SetProgressMax(Bar::File, shown_max = total);
    view_.SetProgressPosition(Bar::File, received);
    // Often enough for the window to feel alive, rarely enough to cost nothing.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_pump < std::chrono::milliseconds(50)) return;
    last_pump = now;
    KeepWindowAlive();
  };

  DownloadReport report;
  try {
    const norv::FetchResult fetched = norv::FetchStaged(
        *client, {address, destination, expected_size, expected_md5, folder, size_limit, deadline_seconds},
        progress);
    report.status = fetched.status;
    if (fetched.outcome == norv::FetchOutcome::kReplaced) report.outcome = DownloadOutcome::kDone;
  } catch (const norv::BodyTooLarge& e) {
    report.error = e.what();  // a failed file; the run goes on
  } catch (const norv::http::HttpError& e) {
    view_.ShowError("Ошибка", std::string("Ошибка подключения: ") + e.what());
    report.error = e.what();
    if (IsTransportFailure(e)) report.outcome = DownloadOutcome::kTransportFailed;
  }
  return report;
}

// --- The synchronisation run ----------------------------------------------------------

struct TupdFrm::SyncRun {
  std::string base;     // the server folder, ending in "/"
  std::string folder;   // the program folder, ending in the separator
  std::string version;  // the server's current version
  std::string release;  // base + version + "/"
  ComparisonTable local, remote;
  std::vector<std::string> dirs;  // DIRS of the server's manifest
  int deleted = 0, not_deleted = 0;
  std::string closing;  // the run's last line
  // The program folder: every write, rename, new folder and deletion of the run goes
  // through it, so that no link inside the folder leads out.
  std::unique_ptr<norv::platform::ContainedFolder> disk;
};

void TupdFrm::beginUpdate(const std::string& ex_upd) {
  view_.SetUpdateEnabled(false);
  Log("Пожалуйста, дождитесь завершения обновления");
  Log("Анализ файлов...");

  SyncRun run;
  cancelled_ = false;
  in_run_ = true;
  if (!ex_upd.empty()) head_start_.reset();  // it fetched from the update URL
  struct RunEnd {
    TupdFrm& window;
    ~RunEnd() {
      window.head_start_.reset();  // what the run did not take is removed
      window.in_run_ = false;
      window.http_.reset();
      // Never leave a manifest behind: neither ours nor the server's (an error page).
      norv::platform::RemoveFile(kManifestName);
    }
  } run_end{*this};
  try {
    RunSynchronisation(ex_upd, run);
  } catch (const norv::RunCancelled&) {
    run.closing = "Обновление прервано: отменено пользователем";
    cancelled_ = true;
  } catch (const norv::ServerUnreachable& e) {
    run.closing = e.connection()
                      ? "Обновление прервано: нет связи с сервером " + FupdURL + " (" + e.what() + ")"
                      : "Обновление прервано: " + std::string(e.what());
  } catch (const std::exception& e) {
    // An error the run cannot go on from reaches the caller, with the window ready again.
    Log("Обновление прервано: " + std::string(e.what()));
    view_.SetProgressPosition(Bar::Total, 0);
    view_.SetUpdateEnabled(true);
    throw;
  }
  Log(run.closing);
  view_.SetProgressPosition(Bar::Total, 0);
  view_.SetUpdateEnabled(true);
  if (cancelled_) view_.RequestQuit();
}

void TupdFrm::RunSynchronisation(const std::string& ex_upd, SyncRun& run) {
  // What a killed run left would otherwise be listed as files of the installation.
  if (head_start_)
    head_start_->WaitForLeftoverRemoval();  // its own files have such names too
  else
    norv::RemoveStagingLeftovers(norv::ProgramFolder());
  norv::platform::RemoveFile(kManifestName);
  ExecThGenXml(norv::ClientGenXmlOptions(view_));
  KeepWindowAlive();  // a close request during the hashing stops the run here
  Log("Получение адреса обновления");
  if (!TakeAddresses(ex_upd, run)) return;
  run.disk = std::make_unique<norv::platform::ContainedFolder>(run.folder);
  run.version = ThGetCurVer(0);
  run.release = run.base + norv::EncodeUrlPath(run.version) + "/";
  if (!LoadLocalTable(run)) return;
  Log("Получение списка файлов");
  SharedClient();  // the version query's connection, kept for the manifest and the files
  if (!LoadServerManifest(run)) return;
  CreateFolders(run);
  Log("Сверка хэш-сумм файлов");
  norv::CompareTables(run.local, run.remote);
  Log("Удаление файлов");
  DeleteVanishedFiles(run);
  DownloadChangedFiles(run);
}

bool TupdFrm::TakeAddresses(const std::string& ex_upd, SyncRun& run) {
  run.base = ex_upd.empty() ? FupdURL : ex_upd;
  if (run.base.empty()) {
    run.closing = "Обновление прервано: не задан адрес обновления";
    return false;
  }
  if (run.base.back() != '/') run.base += '/';
  run.folder = norv::ProgramFolder();
  return true;
}

bool TupdFrm::LoadLocalTable(SyncRun& run) {
  norv::xml::ManifestShape shape;
  std::string unused;
  if (!ReadManifestFile(kManifestName, run.local, /*strict=*/false, shape, unused) ||
      !shape.has_file_list) {
    run.closing = std::string("Обновление прервано: не удалось прочитать список файлов программы ") +
                  kManifestName;
    return false;
  }
  norv::platform::RemoveFile(kManifestName);
  return true;
}

bool TupdFrm::LoadServerManifest(SyncRun& run) {
  const std::string address = run.release + kManifestName;
  DownloadReport report;
  std::optional<std::string> fetched_ahead;
  if (head_start_) fetched_ahead = head_start_->TakeManifest(address, [this] { KeepWindowAlive(); });
  if (fetched_ahead) {
    // Put in place the way a download is, never through what lies at that name.
    norv::StagedFetch fetch;
    fetch.address = address;
    fetch.destination = kManifestName;
    norv::StagedFile staged(fetch);
    norv::platform::InputFile in(*fetched_ahead);
    std::vector<char> buffer(64 * 1024);
    while (const size_t n = in.Read(buffer.data(), buffer.size())) staged.Write(buffer.data(), n);
    report.status = 200;
    if (staged.Finish(200) == norv::FetchOutcome::kReplaced) {
      staged.Commit();
      report.outcome = DownloadOutcome::kDone;
    }
  } else {
    report = Download(address, kManifestName, -1, "", nullptr, norv::kManifestSizeLimit,
                      norv::kManifestDeadlineSeconds);
  }
  if (report.outcome != DownloadOutcome::kDone && report.status == 0) {  // no answer, or too long
    run.closing = "Обновление прервано: не удалось загрузить список файлов " + address + " (" +
                  report.error + ")";
    return false;
  }
  if (report.outcome != DownloadOutcome::kDone) {
    run.closing = "Обновление прервано: не удалось загрузить список файлов " + address +
                  " (код ответа сервера " + std::to_string(report.status) + ")";
    return false;
  }

  const std::string rejected = "Обновление прервано: список файлов сервера " + address + " не принят";
  const std::string signature_problem = norv::ReleaseSignatureProblem(
      address, norv::ManifestReleasePath(run.version), kManifestName, http_.get());
  if (!signature_problem.empty()) {
    Log(signature_problem);
    run.closing = rejected;
    return false;
  }
  norv::xml::ManifestShape shape;
  std::string problem;
  if (!ReadManifestFile(kManifestName, run.remote, /*strict=*/true, shape, problem)) {
    Log("Список файлов сервера повреждён: документ не читается");
    run.closing = rejected;
    return false;
  }
  if (!shape.has_file_list) {
    run.closing = "Обновление прервано: в списке файлов сервера " + address + " нет FILELIST";
    return false;
  }
  if (!shape.has_dirs) {
    Log("Список файлов сервера повреждён: нет DIRS");
    run.closing = rejected;
    return false;
  }
  if (!problem.empty()) {
    Log("Список файлов сервера повреждён: " + problem);
    run.closing = rejected;
    return false;
  }
  run.dirs = std::move(shape.dirs);
  norv::platform::RemoveFile(kManifestName);
  return true;
}

void TupdFrm::CreateFolders(const SyncRun& run) {
  for (std::string dir : run.dirs) {
    // A folder's name may come with or without its final "\".
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    if (!norv::ClientCanHoldName(dir, /*folder=*/true)) continue;
    try {
      run.disk->MakeDirectory(norv::FromWireName(dir.substr(0, dir.size() - 1)));
    } catch (const norv::platform::SystemError&) {
      // Below a link: passed over like any folder that cannot be made.
    }
  }
}

void TupdFrm::DeleteVanishedFiles(SyncRun& run) {
  const std::string self = norv::ParamStr0();
  for (const ComparisonRow& row : run.local.Rows()) {
    if (row.ACTION == norv::kKeep) continue;
    Log("Удаление файла: " + row.NAME);
    // A changed file stays until its verified replacement takes its place.
    if (row.ACTION == norv::kReplace) continue;
    KeepWindowAlive();
    const std::string path = run.folder + norv::FromWireName(row.NAME);
    bool removed = false;
    try {
      removed = norv::IsSafeWireName(row.NAME, false) && !SameFile(path, self) &&
                run.disk->RemoveFile(norv::FromWireName(row.NAME));
    } catch (const norv::RunCancelled&) {
      throw;
    } catch (...) {
    }
    if (removed) {
      ++run.deleted;
    } else {
      Log("Не удалось удалить файл: " + row.NAME);
      ++run.not_deleted;
    }
  }
}

void TupdFrm::DownloadChangedFiles(SyncRun& run) {
  int64_t count = 0;
  for (const ComparisonRow& row : run.remote.Rows()) count += row.ACTION == norv::kReplace;
  if (count == 0) {
    if (run.deleted == 0 && run.not_deleted == 0)
      run.closing = "Обновление не требуется: файлы программы соответствуют версии " + run.version;
    else
      run.closing = CompletedLine(0, run.not_deleted);
    return;
  }

  view_.SetProgressPosition(Bar::Total, 0);
  view_.SetProgressMax(Bar::Total, count);
  Log("Загрузка актуальных файлов");

  // Several files are fetched at once, but each is reported, and put in place, in the
  // manifest's order: one that finished early waits until all before it are done. So the
  // log and the total bar read as if the files came one by one, and whatever ends the pass
  // early leaves every file after that point as it was.
  enum class Refusal { kNone, kName, kReplace };
  struct Pending {
    const ComparisonRow* row;
    std::string address, local_path;
    Refusal refusal = Refusal::kNone;          // refused before any transfer
    std::unique_ptr<norv::StagedFile> staged;  // the download, while its body is kept
    int ahead = -1;  // the head start's download of this file, when the run takes it
    bool announced = false;  // its "Загрузка файла" line is in the log
    bool ended = false;
    uint64_t closed_as = 0;  // its place among the closed downloads (closed_files)
    norv::FetchOutcome outcome = norv::FetchOutcome::kBadStatus;
    std::exception_ptr error;
  };
  std::vector<Pending> pending;
  pending.reserve(static_cast<size_t>(count));
  std::vector<norv::http::Transfer> transfers;
  const std::string self = norv::ParamStr0();
  // Where the system allows, downloads are made durable many at once just before they are
  // put in place, rather than one flush each: every download closed before a flush starts
  // is covered by it.
  const bool flush_together = norv::platform::ContainedFolder::FlushesWholeFileSystem();
  std::atomic<uint64_t> closed_files{0};
  uint64_t durable_files = 0;  // the downloads closed before the last flush
  uint64_t durable_ahead = 0;  // the same of the head start's downloads
  if (head_start_) head_start_->StopFetching();
  for (const ComparisonRow& row : run.remote.Rows()) {
    if (row.ACTION != norv::kReplace) continue;
    Pending& p = pending.emplace_back();
    p.row = &row;
    p.address = run.release + norv::EncodeUrlPath(row.NAME);
    p.local_path = run.folder + norv::FromWireName(row.NAME);
    // A name this client cannot hold under exactly that name would be fetched again on
    // every run (or would address a temporary file of the run): refused, never asked for.
    if (!norv::ClientCanHoldName(row.NAME, /*folder=*/false)) {
      p.refusal = Refusal::kName;
      continue;
    }
    try {
      // The running updater is in use: nothing but the self-replacement may replace it.
      if (SameFile(p.local_path, self))
        throw norv::platform::SystemError("The file is in use: " + p.local_path);
      // Made now: the temporary file is created in it once the body starts to arrive.
      const std::string dir = norv::ExtractFilePath(norv::FromWireName(row.NAME));
      if (!dir.empty()) run.disk->MakeDirectory(dir.substr(0, dir.size() - 1));
      if (head_start_) p.ahead = head_start_->Claim(row.NAME, row.MD5, row.SIZE);
      if (p.ahead >= 0) continue;  // fetched, or being fetched, while the run waited
      // The body may be exactly as long as the manifest says.
      p.staged = std::make_unique<norv::StagedFile>(norv::StagedFetch{
          p.address, p.local_path, row.SIZE, row.MD5, run.disk.get(), row.SIZE, 0, flush_together});
    } catch (const std::exception&) {
      p.refusal = Refusal::kReplace;
      continue;
    }
    norv::http::Transfer& t = transfers.emplace_back();
    t.url = p.address;
    t.sink = p.staged.get();
    const size_t index = pending.size() - 1;
    // Checked (and, where files flush one by one, flushed) on the transfer's thread as soon
    // as it ends, so that a file waiting its turn holds no handle and no work queues here.
    t.finish = [&pending, &closed_files, index](int status) {
      pending[index].outcome = pending[index].staged->Finish(status);
      pending[index].closed_as = ++closed_files;
    };
    t.done = [&pending, index](int, std::exception_ptr error) {
      pending[index].ended = true;
      pending[index].error = error;
    };
  }

  struct ResetFileBar {
    norv::ui::UpdateView& view;
    ~ResetFileBar() {
      view.SetProgressPosition(Bar::File, 0);
      view.SetProgressMax(Bar::File, 0);
    }
  } reset_file_bar{view_};
  struct PassEnded {};  // a transport failure: nothing after it is fetched
  size_t next = 0;      // the first file not reported yet
  int64_t done = 0;
  int not_updated = 0;
  size_t shown_on_file_bar = pending.size();

  // A transport failure: nothing after it is fetched, and the closing line says why.
  auto end_pass = [&](const std::string& error) {
    run.closing = "Обновление прервано: ошибка подключения к серверу " + run.base + ": " + error +
                  "; не загружено файлов: " + std::to_string(count - done) +
                  ", их прежние версии сохранены";
    throw PassEnded{};
  };
  // Reports (and puts in place) every file whose turn has come.
  auto report_ready = [&] {
    for (; next < pending.size(); ++next) {
      Pending& p = pending[next];
      // A file is announced when the log comes to it, and settled once it has ended; a
      // close request between the two leaves it as it was.
      if (!p.announced) {
        KeepWindowAlive();
        Log("Загрузка файла: " + p.row->NAME);
        p.announced = true;
      }
      if (p.ahead >= 0 && !p.ended) {
        if (!head_start_->Ended(p.ahead)) break;
        p.ended = true;
        if (head_start_->Verified(p.ahead)) p.outcome = norv::FetchOutcome::kReplaced;
      }
      if (p.refusal == Refusal::kNone && !p.ended) break;
      KeepWindowAlive();
      const std::string failed_line = "Не удалось загрузить файл: " + p.local_path + " " + p.address;
      bool updated = false;
      if (p.refusal == Refusal::kName) {
        Log(failed_line);
      } else if (p.refusal == Refusal::kReplace) {
        Log("Не удалось заменить файл: " + p.local_path);
      } else {
        try {
          if (p.error) std::rethrow_exception(p.error);
          if (p.outcome == norv::FetchOutcome::kReplaced) {
            const bool covered = p.ahead >= 0 ? head_start_->ClosedAs(p.ahead) <= durable_ahead
                                               : p.closed_as <= durable_files;
            if (flush_together && !covered) {
              const uint64_t closed = closed_files.load();
              const uint64_t closed_ahead = head_start_ ? head_start_->ClosedCount() : 0;
              run.disk->FlushFileSystem();
              durable_files = closed;
              durable_ahead = closed_ahead;
            }
            (p.ahead >= 0 ? head_start_->Verified(p.ahead) : p.staged.get())->Commit();
            updated = true;
          } else if (p.ahead >= 0) {
            // The head start's transfer failed: the run asks once more, reporting as usual.
            const DownloadReport again = Download(p.address, p.local_path, p.row->SIZE, p.row->MD5,
                                                  run.disk.get(), p.row->SIZE);
            if (again.outcome == DownloadOutcome::kDone) {
              updated = true;
            } else {
              Log(failed_line);
              if (again.outcome == DownloadOutcome::kTransportFailed) end_pass(again.error);
            }
          } else {
            Log(failed_line);
          }
        } catch (const norv::BodyTooLarge&) {
          Log(failed_line);  // a failed file; the run goes on
        } catch (const norv::http::HttpError& e) {
          view_.ShowError("Ошибка", std::string("Ошибка подключения: ") + e.what());
          Log(failed_line);
          if (IsTransportFailure(e)) end_pass(e.what());
        } catch (const norv::RunCancelled&) {
          throw;
        } catch (const std::exception&) {
          Log("Не удалось заменить файл: " + p.local_path);
        }
        p.staged.reset();
      }
      if (!updated) {
        ++not_updated;
        if (run.local.Locate(p.row->NAME)) Log("Оставлена прежняя версия файла: " + p.local_path);
      }
      view_.SetProgressPosition(Bar::Total, ++done);
    }
  };
  // The file bar follows the file the log waits for.
  auto tick = [&] {
    if (next < pending.size() && (pending[next].staged || pending[next].ahead >= 0)) {
      const Pending& p = pending[next];
      if (shown_on_file_bar != next) {
        shown_on_file_bar = next;
        view_.SetProgressMax(Bar::File, p.row->SIZE);
      }
      view_.SetProgressPosition(Bar::File, p.staged ? p.staged->Received()
                                                    : head_start_->Received(p.ahead));
    }
    KeepWindowAlive();
    if (head_start_) report_ready();  // its downloads end without a call here
  };

  try {
    report_ready();
    norv::http::ParallelGet parallel;
    if (head_start_) parallel.UseClients(head_start_->Clients());  // their connections are open
    for (norv::http::Transfer& t : transfers) {
      auto finished = std::move(t.done);
      t.done = [&, finished](int status, std::exception_ptr error) {
        finished(status, error);
        report_ready();
      };
    }
    parallel.Run(std::move(transfers), tick);
    report_ready();
    while (head_start_ && next < pending.size()) {  // only the head start's downloads are left
      head_start_->WaitForChange(100);
      tick();
    }
  } catch (const PassEnded&) {
    return;
  }
  run.closing = CompletedLine(not_updated, run.not_deleted);
}
