#include "client/sync_run.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/sentence.h"
#include "base/system_files.h"
#include "client/download_limits.h"
#include "client/download_pass.h"
#include "client/file_download.h"
#include "client/freshness_check.h"
#include "client/head_start.h"
#include "client/kept_list.h"
#include "client/release_memory.h"
#include "client/release_switch.h"
#include "client/staged_download.h"
#include "common/etc_func.h"
#include "common/manifest_names.h"
#include "common/paths.h"
#include "common/release_layout.h"
#include "common/release_signature.h"
#include "config/updconf.h"
#include "http/http_client.h"
#include "platform/contained_folder.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "platform/fs.h"
#include "xml/manifest_reader.h"

namespace norv {
namespace {


// Reads a manifest file into `table` entry by entry as it is read from the disk (neither
// the bytes nor a document tree are held whole: a server's list may hold a million
// entries). False when the file is missing or no readable document. A problem is described
// in `problem` (and the table is not to be used) when `strict`.
bool ReadManifestFile(const std::string& path, ComparisonTable& table, bool strict,
                      xml::ManifestShape& shape, std::string& problem) {
  std::optional<platform::InputFile> file;
  try {
    if (!platform::FileExists(path)) {  // read as a document with nothing in it
      shape = {};
      return true;
    }
    file.emplace(path);
  } catch (const std::exception&) {
    return false;
  }
  ComparisonTable read;
  size_t number = 0;
  const auto on_entry = [&](const xml::ManifestEntry& entry) {
    ++number;
    if (!problem.empty()) return;
    int64_t size = 0;
    const bool size_ok = entry.size && ParseManifestSize(*entry.size, size);
    if (strict && (!entry.name || !entry.md5 || !entry.size)) {
      problem = "у записи " + std::to_string(number) + " нет NAME, MD5 или SIZE";
      return;
    }
    if (strict && !size_ok) {
      problem = "неверный SIZE \"" + *entry.size + "\" у файла " + (entry.name ? *entry.name : std::string());
      return;
    }
    read.Append(entry.name ? *entry.name : std::string_view(), entry.md5 ? *entry.md5 : std::string_view(),
                size_ok ? size : -1);
  };
  try {
    if (!xml::ReadManifestFrom([&](char* buffer, size_t size) { return file->Read(buffer, size); }, on_entry,
                               shape)) {
      problem.clear();
      return false;
    }
  } catch (const std::exception&) {  // a read error: as a file that cannot be read
    problem.clear();
    return false;
  }
  table = std::move(read);
  return true;
}

// Puts a list fetched ahead in place the way a download is, never through what lies at
// that name.
bool TakeFetchedList(const std::string& address, const std::string& fetched, const std::string& destination) {
  StagedFetch fetch;
  fetch.address = address;
  fetch.destination = destination;
  StagedFile staged(fetch);
  platform::InputFile in(fetched);
  std::vector<char> buffer(64 * 1024);
  while (const size_t n = in.Read(buffer.data(), buffer.size())) staged.Write(buffer.data(), n);
  if (staged.Finish(200) != FetchOutcome::kReplaced) return false;
  staged.Commit();
  return true;
}

// Puts the copy of the list kept from an earlier run in place the way a download is, checked
// against the size and digest it was kept with; false when it is not that copy any more (the
// run then asks for the whole list).
bool TakeKeptList(const std::string& address, const KeptList& kept, const std::string& destination,
                  int64_t size_limit) {
  StagedFetch fetch;
  fetch.address = address;
  fetch.destination = destination;
  fetch.expected_size = kept.size;
  fetch.expected_md5 = kept.md5;
  fetch.size_limit = size_limit;
  try {
    StagedFile staged(fetch);
    KeptLists::Copy(kept, staged);
    if (staged.Finish(200) != FetchOutcome::kReplaced) return false;
    staged.Commit();
    return true;
  } catch (const BodyTooLarge&) {
    return false;
  } catch (const platform::SystemError&) {
    return false;  // a disk that takes no file fails the whole list's download the same way
  }
}

constexpr const char* kUnchanged = "файлы программы не изменены";

std::string Megabytes(int64_t bytes) {
  const int64_t tenths = (bytes * 10 + (1 << 20) - 1) >> 20;  // rounded up
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " МБ";
}

}  // namespace

SynchronisationRun::SynchronisationRun(RunReporter& reporter, SyncSettings settings)
    : reporter_(reporter), settings_(std::move(settings)), manifest_limit_(kManifestSizeLimit) {}

SynchronisationRun::~SynchronisationRun() {
  // Never leave a manifest behind: neither ours nor the server's (an error page).
  platform::RemoveFile(ManifestPath());
}

void SynchronisationRun::End(RunResult result, std::string closing) {
  result_ = result;
  closing_ = std::move(closing);
}

// The working copy of the server's list: in the program folder, never in whatever the
// current directory is (a user's own UPDATE.XML may be there).
std::string SynchronisationRun::ManifestPath() const { return settings_.folder + kManifestFileName; }

SyncOutcome SynchronisationRun::Run() {
  SyncOutcome outcome;
  // What the head start fetched for the list this run checked stays for the next run,
  // unless this one switched.
  struct KeepUnlessCompleted {
    SynchronisationRun& run;
    ~KeepUnlessCompleted() {
      if (run.pass_started_ && !run.completed_ && run.settings_.head_start)
        run.settings_.head_start->KeepVerified();
    }
  } keep{*this};
  try {
    Steps();
    outcome.closing = closing_;
    outcome.result = result_;
  } catch (const RunCancelled&) {
    outcome.closing = "Обновление прервано: отменено пользователем";
    outcome.cancelled = true;
    outcome.result = RunResult::kCancelled;
  } catch (const ServerUnreachable& e) {
    outcome.closing = e.connection() ? "Обновление прервано: нет связи с сервером " +
                                           settings_.update_url + " (" + LowerFirstLetter(e.what()) + ")"
                                     : AfterColon("Обновление прервано", e.what());
    outcome.result = e.connection() ? RunResult::kUnreachable
                     : e.configuration() ? RunResult::kConfig : RunResult::kRefused;
  }
  return outcome;
}

void SynchronisationRun::Steps() {
  // What killed runs left in the shared temporary folder: the lists and descriptors.
  platform::RemoveOrphanedTempFiles({"UPDATE", "VERSION"});
  // What an earlier run left verified is taken instead of being fetched again.
  leftovers_ = settings_.head_start ? settings_.head_start->TakeLeftovers()  // before its own
                                    : StagedLeftovers::Collect(settings_.folder);
  platform::RemoveFile(ManifestPath());
  reporter_.MakeLocalManifest(local_);
  reporter_.KeepAlive();  // a close request during the hashing stops the run here
  reporter_.Log("Получение адреса обновления");
  if (!TakeAddresses()) return;
  disk_ = std::make_unique<platform::ContainedFolder>(settings_.folder);
  const ServerVersions server = reporter_.ServerRelease();
  version_ = server.current;
  // The descriptor came from a mirror: the run goes on with the server that answered.
  if (!server.served_by.empty() && server.served_by != settings_.base) {
    const auto it = std::find(settings_.mirrors.begin(), settings_.mirrors.end(), server.served_by);
    settings_.mirrors.erase(settings_.mirrors.begin(), it == settings_.mirrors.end() ? it : it + 1);
    settings_.base = server.served_by;
  }
  // The publisher's key, read once: it decides every check of the run that follows.
  public_key_ = ConfigPublicKey();
  // A signed descriptor tells the list's size: nothing longer is taken in (a list that grows
  // on its way, a compression bomb, stops there).
  if (!public_key_.empty() && server.manifest_size >= 0)
    manifest_limit_ = std::min(server.manifest_size, kManifestSizeLimit);
  // Without a version there is no list to ask for (the server folder's own root is none).
  if (version_.empty()) {
    End(RunResult::kUnreachable,
        "Обновление прервано: сервер не сообщил текущую версию: " +
        ServerFileAddress(settings_.update_url, kVersionDescriptorFileName) + ": " +
        (server.problem.empty() ? "файл не получен" : server.problem));
    return;
  }
  const std::string main_file = ConfigMainFile();
  const std::string installed =
      main_file.empty() ? std::string() : GetFileVersion(settings_.folder + FromWireName(main_file));
  reporter_.Note("Обновление с " + settings_.base + ": на сервере версия " + version_ + ", установлена " +
                 (installed.empty() ? "версия неизвестна" : "версия " + installed));
  if (!AcceptRelease(server)) return;
  reporter_.Log("Получение списка файлов");
  if (!LoadServerManifestFromAnyServer()) return;
  reporter_.Log("Сверка хэш-сумм файлов");
  CompareTables(local_, remote_);
  reporter_.Log("Удаление файлов");
  PlanRemovals();
  DownloadChangedFiles();
}

// With the publisher's key, the descriptor was signed: a release older than the highest this
// user installed from a signed descriptor is a replay, unless the publisher signed the step
// back.
bool SynchronisationRun::AcceptRelease(const ServerVersions& server) {
  if (!settings_.memory || public_key_.empty()) return true;
  const std::string highest = settings_.memory->Highest(settings_.update_url);
  if (highest.empty() || CompareVersions(server.current, highest) >= 0 || server.allow_rollback) {
    const std::string stale = FreshnessProblem(*settings_.http, settings_.update_url, public_key_, server,
                                               *settings_.memory, ConfigMaxAgeDays());
    if (stale.empty()) return true;
    End(RunResult::kRefused, "Обновление прервано: " + stale + "; " + kUnchanged);
    return false;
  }
  End(RunResult::kRefused,
      "Обновление прервано: сервер " + settings_.update_url + " предлагает версию " + server.current +
      ", а здесь уже установлена более новая " + highest +
      " из подписанного описания; к старой версии возвращаются, только если издатель подписал "
      "возврат (ALLOW_ROLLBACK); " + kUnchanged);
  return false;
}

bool SynchronisationRun::TakeAddresses() {
  if (settings_.base.empty()) {
    End(RunResult::kConfig, "Обновление прервано: не задан адрес обновления");
    return false;
  }
  if (settings_.base.back() != '/') settings_.base += '/';
  return true;
}

bool SynchronisationRun::FetchServerManifest(const std::string& address, bool& past_caches) {
  std::optional<HeadStart::FetchedList> fetched_ahead;
  if (settings_.head_start && !past_caches)
    fetched_ahead = settings_.head_start->TakeManifest(address, [this] { reporter_.KeepAlive(); });
  list_validators_ = {};
  list_kept_file_.clear();
  DownloadReport report;
  if (fetched_ahead) {
    report.status = 200;
    if (TakeFetchedList(address, fetched_ahead->path, ManifestPath())) report.outcome = DownloadOutcome::kDone;
    list_validators_ = fetched_ahead->validators;
    list_kept_file_ = fetched_ahead->kept_file;
  } else {
    StagedFetch fetch;
    fetch.address = address;
    fetch.destination = ManifestPath();
    fetch.size_limit = manifest_limit_;
    fetch.deadline_seconds = kManifestDeadlineSeconds;
    fetch.validators = &list_validators_;
    fetch.revalidate = past_caches;
    // Asked with the validators of the copy an earlier run kept: an unchanged list costs no
    // body. Never once the caches are to be passed: then the whole list is wanted afresh.
    const std::optional<KeptList> kept =
        settings_.kept_lists && !past_caches ? settings_.kept_lists->Find(settings_.base, address, manifest_limit_)
                                             : std::nullopt;
    if (kept) {
      fetch.if_none_match = kept->validators.etag;
      fetch.if_modified_since = kept->validators.last_modified;
    }
    report = DownloadOneFile(reporter_, settings_.http, fetch, settings_.self);
    if (kept && report.status == 304) {
      if (TakeKeptList(address, *kept, ManifestPath(), manifest_limit_)) {
        report.outcome = DownloadOutcome::kDone;
        list_kept_file_ = kept->file;
      } else {
        fetch.if_none_match.clear();
        fetch.if_modified_since.clear();
        report = DownloadOneFile(reporter_, settings_.http, fetch, settings_.self);
      }
    }
    // A 404 a cache kept from before the release's folder was complete: asked once more,
    // past the caches.
    if (report.status == 404 && !past_caches) {
      fetch.revalidate = past_caches = true;
      fetch.if_none_match.clear();
      fetch.if_modified_since.clear();
      report = DownloadOneFile(reporter_, settings_.http, fetch, settings_.self);
    }
  }
  if (report.outcome == DownloadOutcome::kDone) {
    if (!list_kept_file_.empty())
      reporter_.Note("Список файлов не изменился на сервере (304): взят сохранённый " + list_kept_file_);
    return true;
  }
  const std::string why = report.status == 0  // no answer, or too long
                              ? (report.reason.empty() ? LowerFirstLetter(report.error) : report.reason)
                              : "сервер ответил с кодом " + std::to_string(report.status);
  End(RunResult::kUnreachable,
      "Обновление прервано: не удалось загрузить список файлов " + address + " (" + why + ")");
  return false;
}

bool SynchronisationRun::NextServer(const std::string& why) {
  if (settings_.mirrors.empty()) return false;
  const std::string next = settings_.mirrors.front();
  settings_.mirrors.erase(settings_.mirrors.begin());
  reporter_.Log("Сервер " + settings_.base + " не помог (" + LowerFirstLetter(why) + "): продолжаем с зеркала " +
                next);
  settings_.base = next;
  return true;
}

bool SynchronisationRun::LoadServerManifestFromAnyServer() {
  while (!LoadServerManifest()) {
    // Every file is checked against the list, and the list against its signature: what a
    // mirror serves cannot change what is installed. A list that is simply not there, or
    // refused, may be had whole from the next one.
    if (result_ != RunResult::kUnreachable && result_ != RunResult::kRefused) return false;
    remote_ = ComparisonTable();
    dirs_.clear();
    if (!NextServer(closing_.substr(closing_.find(": ") + 2))) return false;
    End(RunResult::kDone, {});
  }
  return true;
}

bool SynchronisationRun::LoadServerManifest() {
  const std::string address = ReleaseManifestAddress(settings_.base, version_);
  bool past_caches = false;
  if (!FetchServerManifest(address, past_caches)) return false;
  if (TakeServerManifest(address, /*final=*/past_caches)) return true;
  if (past_caches) return false;
  // A kept copy that the publisher's signature does not cover is dropped for good.
  if (!list_kept_file_.empty() && settings_.kept_lists) settings_.kept_lists->Forget(settings_.base);
  // A list that does not read, or whose signature does not hold, may be the copy a cache kept
  // of a half-uploaded file (or a kept copy gone bad): asked once more, past the caches,
  // before it is refused.
  remote_ = ComparisonTable();
  past_caches = true;
  return FetchServerManifest(address, past_caches) && TakeServerManifest(address, /*final=*/true);
}

// Reads the fetched list into the remote table. A list that is not taken ends the run when
// `final`; otherwise nothing is said of it.
bool SynchronisationRun::TakeServerManifest(const std::string& address, bool final) {
  const std::string signature_problem =
      ReleaseSignatureProblem(address, ManifestReleasePath(version_), ManifestPath(), settings_.http);
  if (!signature_problem.empty()) return final && Refuse(address, signature_problem);
  xml::ManifestShape shape;
  std::string problem;
  if (!ReadManifestFile(ManifestPath(), remote_, /*strict=*/true, shape, problem))
    return final && Refuse(address, "Список файлов сервера повреждён: документ не читается");
  if (!final && (!shape.has_file_list || !shape.has_dirs || !problem.empty())) return false;
  if (!shape.has_file_list) {
    End(RunResult::kRefused,
        "Обновление прервано: в списке файлов сервера " + address + " нет FILELIST");
    return false;
  }
  if (!shape.has_dirs) return Refuse(address, "Список файлов сервера повреждён: нет DIRS");
  if (!problem.empty()) return Refuse(address, "Список файлов сервера повреждён: " + problem);
  dirs_ = std::move(shape.dirs);
  // Read whole and, with the publisher's key, signed: the next run asks with its validators.
  if (list_kept_file_.empty() && settings_.kept_lists && !settings_.kept_lists->LiesIn(settings_.folder))
    settings_.kept_lists->Keep(settings_.base, address, list_validators_, ManifestPath());
  platform::RemoveFile(ManifestPath());
  return true;
}

// The server's list is not taken: `why` is logged, and the run ends.
bool SynchronisationRun::Refuse(const std::string& address, const std::string& why) {
  reporter_.Log(why);
  End(RunResult::kRefused, "Обновление прервано: список файлов сервера " + address + " не принят");
  return false;
}

void SynchronisationRun::CreateFolders() {
  for (std::string dir : dirs_) {
    // A folder's name may come with or without its final "\".
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    if (!ClientCanHoldName(dir, /*folder=*/true)) continue;
    try {
      disk_->MakeDirectory(FromWireName(dir.substr(0, dir.size() - 1)));
    } catch (const platform::SystemError&) {
      // Below a link: passed over like any folder that cannot be made.
    }
  }
}

// The deletion lines are written here, in the list's order; the files go in the switch.
void SynchronisationRun::PlanRemovals() {
  for (const ComparisonRow& row : local_.Rows()) {
    if (row.ACTION == kKeep) continue;
    reporter_.Log("Удаление файла: " + row.NAME);
    // A changed file stays until the switch puts its new body in its place.
    if (row.ACTION == kReplace) continue;
    reporter_.KeepAlive();
    const std::string path = settings_.folder + FromWireName(row.NAME);
    bool removable = IsSafeWireName(row.NAME, false) && path != settings_.self;
    try {
      removable = removable && disk_->Inspect(FromWireName(row.NAME)).exists;
    } catch (const platform::PathRefused&) {
      removable = false;  // never through a link
    }
    if (removable) {
      removals_.push_back(FromWireName(row.NAME));
    } else {
      reporter_.Log("Не удалось удалить файл: " + row.NAME);
      ++not_deleted_;
    }
  }
}

void SynchronisationRun::DownloadChangedFiles() {
  auto make_pass = [this](HeadStart* head_start) {
    DownloadPassSettings pass{settings_.base, version_,       settings_.folder, settings_.self,
                              disk_.get(),    settings_.http, head_start,       &leftovers_,
                              public_key_};  // a block index is checked like the other release files
    return std::make_unique<DownloadPass>(reporter_, std::move(pass), remote_, local_);
  };
  std::unique_ptr<DownloadPass> pass_owner = make_pass(settings_.head_start);
  DownloadPass& first = *pass_owner;
  if (first.FileCount() == 0) {
    leftovers_.RemoveRest();
    if (removals_.empty() && not_deleted_ == 0) {
      CreateFolders();
      Installed();
      End(RunResult::kDone,
          "Обновление не требуется: файлы программы соответствуют версии " + version_);
      return;
    }
    if (Switch({})) Completed(0);
    return;
  }
  pass_started_ = true;
  DownloadPassResult result = first.Run();
  // The server went away during the pass: the next mirror is asked for what has not arrived.
  // What did arrive was verified and stays on the disk, where the next pass takes it.
  while (result.transport_failure && NextServer(*result.transport_failure)) {
    pass_owner.reset();
    leftovers_ = StagedLeftovers::Collect(settings_.folder);
    pass_owner = make_pass(nullptr);
    result = pass_owner->Run();
  }
  DownloadPass& pass = *pass_owner;
  if (result.no_space) {
    End(RunResult::kIncomplete,
        "Обновление прервано: недостаточно места на диске для файлов версии " + version_ +
        ": нужно " + Megabytes(result.no_space->first) + ", свободно " +
        Megabytes(result.no_space->second) + " (" + settings_.folder + "); " + kUnchanged);
    return;
  }
  if (result.transport_failure) {
    End(RunResult::kUnreachable,
        "Обновление прервано: ошибка подключения к серверу " + settings_.base + ": " +
        LowerFirstLetter(*result.transport_failure) + "; не загружено файлов: " +
        std::to_string(result.to_fetch - result.arrived) + "; " + kUnchanged);
    return;
  }
  if (result.failed) {
    End(RunResult::kIncomplete,
        "Обновление прервано: не загружено файлов: " + std::to_string(result.failed) + " из " +
        std::to_string(result.to_fetch) + ", первый: " + result.first_failure + "; " +
        kUnchanged + ", версия " + version_ + " не установлена");
    return;
  }
  if (Switch(pass.HandOverBodies())) Completed(result.refused);
}

// The installation is the server's release now: with the publisher's key, what was signed is
// remembered, so that no older signed release can take its place.
void SynchronisationRun::Installed() {
  completed_ = true;
  if (settings_.memory && !public_key_.empty()) settings_.memory->Remember(settings_.update_url, version_);
}

// Puts the new release in place as one step; false (with the closing line) when the switch
// had to be undone.
bool SynchronisationRun::Switch(std::vector<std::pair<std::string, StagedBody>> bodies) {
  ReleaseSwitch release(*disk_, version_);
  release.Reserve(bodies.size() + removals_.size());
  for (auto& [target, body] : bodies) release.Replace(std::move(target), std::move(body));
  std::vector<std::pair<std::string, StagedBody>>().swap(bodies);  // a release of many files: held once
  for (const std::string& target : removals_) release.Remove(target);
  // Tests stretch the switch to stop a run in its middle.
  const int step_ms = std::atoi(platform::GetEnv("UPDATENORV_SWITCH_STEP_MS").value_or("0").c_str());
  try {
    release.Run([step_ms] {
      if (step_ms > 0) platform::SleepMilliseconds(step_ms);
    });
  } catch (const SwitchFailed& e) {
    End(RunResult::kIncomplete,
        "Обновление прервано: не удалось заменить файл " + e.file() + " (" + LowerFirstLetter(e.what()) +
        "); файлы программы возвращены к прежней версии");
    return false;
  }
  return true;
}

void SynchronisationRun::Completed(int not_updated) {
  CreateFolders();
  Installed();
  if (not_updated == 0 && not_deleted_ == 0) {
    End(RunResult::kDone, "Обновление завершено: установлена версия " + version_);
    return;
  }
  End(RunResult::kIncomplete,
      "Обновление завершено с ошибками: установлена версия " + version_ + ";");
  if (not_updated) closing_ += " не обновлено файлов: " + std::to_string(not_updated);
  if (not_updated && not_deleted_) closing_ += ",";
  if (not_deleted_) closing_ += " не удалено файлов: " + std::to_string(not_deleted_);
}

}  // namespace norv
