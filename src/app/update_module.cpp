#include "app/update_module.h"

#include <cctype>
#include <cstdio>

#include "app/UpdThed.h"
#include "app/cmdline.h"
#include "app/comparison_table.h"
#include "app/download_sink.h"
#include "app/etc_func.h"
#include "app/funcs.h"
#include "app/manifest_names.h"
#include "app/md5.h"
#include "app/release_signature.h"
#include "app/updconf.h"
#include "http/http_client.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/self_replace.h"
#include "platform/text.h"

using norv::ComparisonRow;
using norv::ComparisonTable;
using norv::ui::Bar;

TupdFrm* updFrm = nullptr;

namespace {

constexpr const char* kManifestName = "UPDATE.XML";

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

// The SIZE of a manifest entry: a whole number that fits 64 bits.
bool ParseSize(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  value = text[0] == '-' ? -v : v;
  return true;
}

// Fills a comparison table from the children of FILELIST. A problem is described in
// `problem` (and the table is not to be used) when `strict`.
bool FillTable(const norv::xml::XmlNode& file_list, ComparisonTable& table, bool strict,
               std::string& problem) {
  for (size_t i = 0; i < file_list.NodeCount(); ++i) {
    const norv::xml::XmlNode* file = file_list.Nodes(i);
    const norv::xml::XmlNode* name = file->NodeByName("NAME");
    const norv::xml::XmlNode* md5 = file->NodeByName("MD5");
    const norv::xml::XmlNode* size = file->NodeByName("SIZE");
    ComparisonRow row;
    if (name) row.NAME = name->Value();
    if (md5) row.MD5 = md5->Value();
    const bool size_ok = size && ParseSize(size->Value(), row.SIZE);
    if (strict && (!name || !md5 || !size)) {
      problem = "у записи " + std::to_string(i + 1) + " нет NAME, MD5 или SIZE";
      return false;
    }
    if (strict && !size_ok) {
      problem = "неверный SIZE \"" + size->Value() + "\" у файла " + row.NAME;
      return false;
    }
    if (!size_ok) row.SIZE = -1;
    table.Append(std::move(row));
  }
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  return !a.empty() && a == b;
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
  if (FindCmdLineSwitch(args_, "url"))
    FupdURL = UrlSwitchValue(args_);
  else
    FupdURL = ConfigUpdateUrl();
  if (FupdURL.empty() || FupdURL.back() != '/') FupdURL += '/';
}

void TupdFrm::FormShow() {
  if (isNeedAutoupdate() &&
      view_.AskYesNo("Выполнить обновление", "Модуль нуждается в обновлении. Выполнить его сейчас?")) {
    AutoUpdate();
  }
  if (FindCmdLineSwitch(args_, "update")) {
    norv::platform::SleepMilliseconds(600);
    const std::string main_app = ExtractFilePath(ParamStr0()) + FromWireName(ConfigMainFile());
    beginUpdate("");
    norv::platform::StartProgram(main_app, {}, ExtractFilePath(main_app));
    view_.RequestQuit();
  }
  if (FindCmdLineSwitch(args_, "admin")) view_.SetAdminPanelVisible(true);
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

void TupdFrm::ExecThGenXml() {
  TUpdThed worker;
  RunAndWait(view_, worker, [](TUpdThed& w) { w.Gen_Xml(); });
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
  TUpdThed worker;
  RunAndWait(view_, worker, [](TUpdThed& w) { w.GetActualVersion(); });
  if (pram == 0) return worker.CurrentVer();
  if (pram == 1) return worker.CurrentUpdExeVer();
  return {};
}

void TupdFrm::getVer() {
  const std::string version = ThGetCurVer(0);
  const std::string bom = norv::platform::AnsiCodePageIsUtf8() ? "\xEF\xBB\xBF" : "";
  norv::platform::WriteWholeFile("version", bom + norv::platform::ToAnsiCodePage(version + "\r\n"));
}

bool TupdFrm::isNeedAutoupdate() {
  const std::string server = ThGetCurVer(1);
  return !server.empty() && server != GetFileVersion(ParamStr0());
}

void TupdFrm::AutoUpdate() {
  const std::string exe = ParamStr0();  // the real file; its name in capitals only for the address
  const std::string name = AsciiUpperCase(ExtractFileName(exe));
  const std::string temp = ExpandEnvVars("%tmp%") + norv::platform::PathDelim();
  const std::string copy = temp + name;
  const std::string script = temp + norv::platform::SelfReplaceScriptName();

  // Staged like the installation's files: a link planted under that name in the shared
  // temporary folder is replaced, never written through.
  if (!DownloadFile(FupdURL + EncodeUrlPath(name), copy, -1, std::string())) return;
  const std::string problem = norv::ReleaseSignatureProblem(FupdURL + EncodeUrlPath(name),
                                                            norv::UpdaterReleasePath(name), copy);
  if (!problem.empty()) {
    norv::platform::RemoveFile(copy);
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

  norv::platform::RemoveFile(script);
  {
    norv::platform::OutputFile out(script, norv::platform::OutputFile::Mode::kCreateNew);
    const std::string bytes = norv::platform::SelfReplaceScript(copy, exe, script);
    out.Write(bytes.data(), bytes.size());
    out.Close();
  }
  norv::platform::StartProgram(script, {}, ExtractFilePath(exe));
  view_.RequestQuit();
}

bool TupdFrm::DownloadFile(const std::string& address, const std::string& destination,
                           int64_t expected_size, const std::optional<std::string>& verify_md5) {
  // The running updater is in use: nothing but the self-replacement may replace it.
  if (SameFile(destination, ParamStr0()))
    throw norv::platform::SystemError("The file is in use: " + destination);

  std::unique_ptr<norv::http::HttpClient> own_client;
  norv::http::HttpClient* client = http_.get();
  if (!client) {
    own_client = norv::http::CreateHttpClient();
    client = own_client.get();
  }

  // Files of the installation arrive beside their target and take its place only once
  // complete and verified; other downloads (the working manifest) go straight in.
  const bool staged = verify_md5.has_value();
  const std::string target = staged ? ExtractFilePath(destination) + ".~" +
                                          ExtractFileName(destination) + ".download"
                                    : destination;
  if (staged) norv::platform::RemoveFile(target);
  norv::platform::OutputFile file(target, staged ? norv::platform::OutputFile::Mode::kCreateNew
                                                 : norv::platform::OutputFile::Mode::kReplace);

  constexpr int64_t kOverlapFrom = int64_t{8} << 20;
  DigestingFileSink sink(file, expected_size < 0 || expected_size >= kOverlapFrom);

  auto reset_progress = [&] {
    view_.SetProgressPosition(Bar::File, 0);
    view_.SetProgressMax(Bar::File, 0);
  };
  auto abandon = [&] {
    sink.Stop();
    try {
      file.Close();
    } catch (...) {
    }
    if (staged) norv::platform::RemoveFile(target);
    reset_progress();
  };
  view_.SetProgressPosition(Bar::File, 0);
  view_.SetProgressMax(Bar::File, expected_size);
  int64_t shown_max = expected_size;
  auto progress = [&](int64_t received, int64_t total) {
    if (shown_max < 0 && total >= 0) view_.SetProgressMax(Bar::File, shown_max = total);
    view_.SetProgressPosition(Bar::File, received);
  };

  int status = 0;
  std::string digest;
  try {
    status = client->Get(address, sink, progress);
    digest = sink.Finish();
    file.Close();
  } catch (const norv::http::HttpError& e) {
    abandon();
    view_.ShowError("Ошибка", std::string("Ошибка подключения: ") + e.what());
    return false;
  } catch (...) {
    abandon();
    throw;
  }
  reset_progress();

  bool ok = status == 200;
  if (staged) {
    if (ok && !verify_md5->empty()) ok = digest == AsciiUpperCase(*verify_md5);
    if (!ok) {
      norv::platform::RemoveFile(target);
      return false;
    }
    // Programs stay runnable after an update.
    if (sink.Head().rfind("\x7F" "ELF", 0) == 0 || sink.Head().rfind("#!", 0) == 0)
      norv::platform::MakeExecutable(target);
    if (!norv::platform::RenameReplacing(target, destination)) {
      norv::platform::RemoveFile(target);
      throw norv::platform::SystemError("Cannot replace " + destination);
    }
  }
  return ok;
}

void TupdFrm::beginUpdate(const std::string& ex_upd) {
  auto log = [&](const std::string& line) { view_.AppendLog(line); };

  view_.SetUpdateEnabled(false);
  log("Пожалуйста, дождитесь завершения обновления");
  log("Анализ файлов...");
  ExecThGenXml();
  log("Получение адреса обновления");

  std::string base = ex_upd.empty() ? FupdURL : ex_upd;
  if (base.empty()) return;
  if (base.back() != '/') base += '/';
  std::string folder = ProgramFolder();

  const std::string version = ThGetCurVer(0);

  ComparisonTable local;
  {
    auto doc = CreateXmlDoc("", kManifestName);
    const norv::xml::XmlNode* list = doc ? doc->Root()->NodeByName("FILELIST") : nullptr;
    if (!list) return;
    std::string unused;
    FillTable(*list, local, /*strict=*/false, unused);
  }
  norv::platform::RemoveFile(kManifestName);

  log("Получение списка файлов");
  // One client for the whole run, so that its connection is reused.
  http_ = norv::http::CreateHttpClient();
  struct ClientReset {
    std::unique_ptr<norv::http::HttpClient>& client;
    ~ClientReset() { client.reset(); }
  } client_reset{http_};

  const std::string release = base + EncodeUrlPath(version) + "/";
  if (!DownloadFile(release + kManifestName, kManifestName, -1)) return;
  const std::string problem = norv::ReleaseSignatureProblem(
      release + kManifestName, norv::ManifestReleasePath(version), kManifestName, http_.get());
  if (!problem.empty()) {
    norv::platform::RemoveFile(kManifestName);
    log(problem);
    return;
  }

  ComparisonTable remote;
  {
    auto doc = CreateXmlDoc("", kManifestName);
    if (!doc) {
      log("Список файлов сервера повреждён: документ не читается");
      return;
    }
    const norv::xml::XmlNode* list = doc->Root()->NodeByName("FILELIST");
    if (!list) return;
    const norv::xml::XmlNode* dirs = doc->Root()->NodeByName("DIRS");
    if (!dirs) {
      log("Список файлов сервера повреждён: нет DIRS");
      return;
    }
    std::string problem;
    if (!FillTable(*list, remote, /*strict=*/true, problem)) {
      log("Список файлов сервера повреждён: " + problem);
      return;
    }
    for (size_t i = 0; i < dirs->NodeCount(); ++i) {
      const std::string dir = dirs->Nodes(i)->Value();
      if (!IsSafeWireName(dir, /*folder=*/true)) continue;
      norv::platform::MakeDirectory(folder + FromWireName(dir));
    }
  }
  norv::platform::RemoveFile(kManifestName);

  log("Сверка хэш-сумм файлов");
  norv::CompareTables(local, remote);

  log("Удаление файлов");
  const std::string self = ParamStr0();
  for (const ComparisonRow& row : local.Rows()) {
    if (row.ACTION != norv::kReplace && row.ACTION != norv::kDeleteLocal) continue;
    log("Удаление файла: " + row.NAME);
    const std::string path = FromWireName(row.NAME);
    bool removed = false;
    try {
      removed = IsSafeWireName(row.NAME, false) && !SameFile(folder + path, self) &&
                norv::platform::RemoveFile(path);
    } catch (...) {
    }
    if (!removed) log("Не удалось удалить файл: " + row.NAME);
  }

  int64_t count = 0;
  for (const ComparisonRow& row : remote.Rows()) count += row.ACTION == norv::kReplace;
  if (count == 0) return;

  view_.SetProgressPosition(Bar::Total, 0);
  view_.SetProgressMax(Bar::Total, count);
  log("Загрузка актуальных файлов");
  int64_t done = 0;
  for (const ComparisonRow& row : remote.Rows()) {
    if (row.ACTION != norv::kReplace) continue;
    const std::string address = release + EncodeUrlPath(row.NAME);
    const std::string local_path = folder + FromWireName(row.NAME);
    log("Загрузка файла: " + row.NAME);
    if (!IsSafeWireName(row.NAME, /*folder=*/false)) {
      log("Не удалось загрузить файл: " + local_path + " " + address);
    } else {
      try {
        const std::string dir = ExtractFilePath(local_path);
        if (!norv::platform::DirectoryExists(dir)) norv::platform::MakeDirectory(dir);
        // An empty digest (the publisher could not read the file) cannot be checked.
        if (!DownloadFile(address, local_path, row.SIZE, row.MD5))
          log("Не удалось загрузить файл: " + local_path + " " + address);
      } catch (const std::exception&) {
        log("Не удалось заменить файл: " + local_path);
      }
    }
    view_.SetProgressPosition(Bar::Total, ++done);
  }

  log("Обновление завершено");
  view_.SetProgressPosition(Bar::Total, 0);
  view_.SetUpdateEnabled(true);
}
