#include "app/run_log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <exception>

#include "common/credentials.h"
#include "common/error_detail.h"
#include "common/etc_func.h"
#include "base/ascii.h"
#include "base/system_files.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace norv {

namespace {

// Makes `folder` (ending in the separator) and every missing folder above it.
bool MakeFolders(const std::string& folder) {
  if (platform::DirectoryExists(folder)) return true;
  std::string path = folder;
  while (!path.empty() && path.back() == platform::PathDelim()) path.pop_back();
  const size_t cut = path.rfind(platform::PathDelim());
  if (path.empty() || cut == std::string::npos) return false;
  return MakeFolders(path.substr(0, cut + 1)) &&
         (platform::MakeDirectory(path) || platform::DirectoryExists(path));
}

// Local time to the millisecond: "2026-12-14 17:40:01.123".
std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[40] = "";
  // The caller holds the log's lock, which also guards localtime's shared result.
  if (const std::tm* local = std::localtime(&seconds)) {
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
  }
  return text;
}

// The offset of local time from UTC now, "UTC+03:00", for the reader of the stamps.
std::string UtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  if (const std::tm* l = std::localtime(&now)) local = *l;
  if (const std::tm* u = std::gmtime(&now)) utc = *u;
  utc.tm_isdst = local.tm_isdst;  // both read back as local time by mktime
  const long offset = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc))) / 60;
  char text[16];
  std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return text;
}

// Every line of `text` after the first is indented, so that an entry stays one block.
std::string Entry(const std::string& text) {
  std::string out = TimeStamp() + "  ";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "\n    ";
    } else {
      out += c;
    }
  }
  return out + "\n";
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const std::string& arg : args) {
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    line += quote ? " \"" + arg + "\"" : " " + arg;
  }
  return line;
}

}  // namespace

std::string RunLogPath() {
  const std::string folder = platform::UserStateFolder();
  if (folder.empty()) return {};
  // The program folder is listed into the manifest and pruned by the next run.
  if (StartsWithIgnoringAsciiCase(folder, norv::ProgramFolder())) return {};
  return folder + kRunLogFileName;
}

RunLog::RunLog(std::string path, int64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {
  if (path_.empty()) return;
  const size_t cut = path_.rfind(platform::PathDelim());
  if (cut != std::string::npos && !MakeFolders(path_.substr(0, cut + 1))) return;
  Open();
}

RunLog::~RunLog() { Close(); }

bool RunLog::IsOpen() const { return file_ != nullptr; }

void RunLog::Open() {
  try {
    // Sized before it is opened: Windows lets no reader in beside a writer.
    size_ = std::max<int64_t>(platform::FileSize(path_), 0);
    file_ = std::make_unique<platform::OutputFile>(path_, platform::OutputFile::Mode::kAppend);
  } catch (const std::exception&) {
    file_.reset();
  }
}

void RunLog::Close() {
  if (!file_) return;
  try {
    file_->Close();
  } catch (const std::exception&) {
  }
  file_.reset();
}

void RunLog::Write(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  const std::string entry = Entry(text);
  try {
    if (size_ > 0 && size_ + static_cast<int64_t>(entry.size()) > max_bytes_) {
      Close();
      // When the rename fails (another program holds the file), the same file goes on.
      platform::RenameReplacing(path_, path_ + ".1");
      Open();
      if (!file_) return;
    }
    file_->Write(entry.data(), entry.size());
    size_ += static_cast<int64_t>(entry.size());
  } catch (const std::exception&) {
    Close();  // a full disk or a vanished folder: the run goes on without its log
  }
}

void RunLog::WriteError(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  Write(text);
}

void RunLog::Start(const std::string& version, const std::string& program,
                   const std::vector<std::string>& args, const std::string& current_folder) {
  Write("Запуск UpdateNorv " + version + ": " + HideCredentials(CommandLine(program, args)) +
        "; текущая папка: " + current_folder + "; время в журнале местное, " + UtcOffset());
}

void RunLog::Finish(int exit_code) {
  bool failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    failed = failed_;
  }
  Write(std::string(failed ? "Конец работы с ошибкой" : "Конец работы") + ", код выхода " +
        std::to_string(exit_code));
}

// --- LoggingView -------------------------------------------------------------------------

// Every text passes here on its way to the user and the log: no password goes further.
void LoggingView::AppendLog(const std::string& text) {
  const std::string line = HideCredentials(text);
  log_.Write(line);
  view_.AppendLog(line);
}

namespace {

// The log keeps the system's own words after the sentence the user read.
std::string WithDetail(const std::string& text, const std::string& detail) {
  return detail.empty() ? text : text + " (" + HideCredentials(detail) + ")";
}

}  // namespace

void LoggingView::AppendLogWithDetail(const std::string& text, const std::string& detail) {
  const std::string line = HideCredentials(text);
  log_.Write(WithDetail(line, detail));
  view_.AppendLog(line);
}

bool LoggingView::AskYesNo(const std::string& title, const std::string& question) {
  const std::string text = HideCredentials(question);
  const bool yes = view_.AskYesNo(title, text);
  log_.Write("Вопрос «" + title + "»: " + text + " Ответ: " + (yes ? "Да" : "Нет"));
  return yes;
}

void LoggingView::ShowError(const std::string& caption, const std::string& error) {
  ShowErrorWithDetail(caption, error, {});
}

void LoggingView::ShowErrorWithDetail(const std::string& caption, const std::string& error,
                                      const std::string& detail) {
  const std::string text = HideCredentials(error);
  // Written before the box: a run killed while the box waits keeps its reason.
  log_.WriteError(WithDetail(ui::CaptionedText(caption, text), detail));
  view_.ShowError(caption, text);
}

void LoggingView::Note(const std::string& line) { log_.Write(HideCredentials(line)); }

bool LoggingView::CloseRequested() const {
  const bool requested = view_.CloseRequested();
  if (requested && !close_logged_) {
    close_logged_ = true;
    log_.Write(view_.CloseRequestText());
  }
  return requested;
}

// --- LoggingEvents -----------------------------------------------------------------------

template <typename Handler>
void LoggingEvents::Logged(Handler handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    log_.WriteError(WithDetail(ui::CaptionedText("Ошибка", e.what()), ErrorDetail(e)));
    throw;
  } catch (...) {
    log_.WriteError("Ошибка: Неизвестная ошибка");
    throw;
  }
}

void LoggingEvents::FormShow() {
  Logged([&] { events_.FormShow(); });
}
void LoggingEvents::updateClick() {
  Logged([&] { events_.updateClick(); });
}
void LoggingEvents::genxmlClick() {
  Logged([&] { events_.genxmlClick(); });
}
void LoggingEvents::mkverClick() {
  Logged([&] { events_.mkverClick(); });
}
void LoggingEvents::mkrelClick() {
  Logged([&] { events_.mkrelClick(); });
}

}  // namespace norv
