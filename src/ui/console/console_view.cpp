#include "ui/console/console_view.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "ui/console/console_interrupt.h"
#include "ui/progress_scale.h"

namespace norv::ui {

namespace {

// The log lines that tell what the bars measure.
constexpr char kHashingLine[] = "Анализ файлов...";
constexpr char kDownloadPrefix[] = "Загрузка файла: ";
// Room for a file's name on the status line, in characters.
constexpr size_t kNameWidth = 40;

bool IsTerminal(std::FILE* stream) { return stream && ::isatty(::fileno(stream)) == 1; }

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool IsYesAnswer(const std::string& answer) {
  const char* blanks = " \t\r\n";
  const size_t first = answer.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  std::string word = answer.substr(first, answer.find_last_not_of(blanks) - first + 1);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The two Cyrillic capitals that can occur in "да".
  ReplaceAll(word, "\xD0\x94", "\xD0\xB4");  // Д -> д
  ReplaceAll(word, "\xD0\x90", "\xD0\xB0");  // А -> а
  static const std::array<std::string, 4> kYes = {"y", "yes", "\xD0\xB4", "\xD0\xB4\xD0\xB0"};
  return std::find(kYes.begin(), kYes.end(), word) != kYes.end();
}

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Б";
  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"};
  int unit = 0;
  long double value = static_cast<long double>(bytes) / 1024;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  // Tenths, rounded; 1023,96 КБ shows as "1024,0 КБ" rather than a unit it has not reached.
  const auto tenths = static_cast<int64_t>(value * 10 + 0.5L);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + kUnits[unit];
}

ConsoleView::ConsoleView(std::FILE* out, std::FILE* err, std::FILE* in)
    : out_(out), err_(err), in_(in), out_is_terminal_(IsTerminal(out)) {}

ConsoleView::~ConsoleView() { ClearStatusLine(); }

bool ConsoleView::CloseRequested() const { return InterruptCatcher::Caught(); }

void ConsoleView::AppendLog(const std::string& line) {
  ClearStatusLine();
  Write(out_, line + "\n");
  // The log says what the bars are about; any other line ends the status line.
  if (line == kHashingLine) {
    phase_ = Phase::kHashing;
    hashing_measured_ = false;
  } else if (line.rfind(kDownloadPrefix, 0) == 0) {
    phase_ = Phase::kDownloading;
    file_name_ = line.substr(std::strlen(kDownloadPrefix));
    file_ = Progress{0, 0};  // the logic gives the new file's size next
    file_started_ = now_();
  } else {
    phase_ = Phase::kNone;
  }
  Redraw();
}

void ConsoleView::SetProgressMax(Bar bar, int64_t max) {
  (bar == Bar::Total ? total_ : file_).max = max;
  if (bar == Bar::Total && phase_ == Phase::kHashing) hashing_measured_ = true;
  Redraw();
}

void ConsoleView::SetProgressPosition(Bar bar, int64_t position) {
  (bar == Bar::Total ? total_ : file_).position = position;
  Redraw();
}

int ConsoleView::Percent(Bar bar) const {
  const Progress& progress = bar == Bar::Total ? total_ : file_;
  return ProgressPercent(progress.max, progress.position);
}

std::string ConsoleView::StatusLine() const {
  switch (phase_) {
    case Phase::kNone:
      return {};
    case Phase::kHashing:
      // Until the logic says how many bytes it hashes, the log line says it all.
      if (!hashing_measured_ || total_.max <= 0) return {};
      return "Анализ файлов: " + FormatBytes(std::clamp<int64_t>(total_.position, 0, total_.max)) +
             " из " + FormatBytes(total_.max) + " (" + std::to_string(Percent(Bar::Total)) + " %)";
    case Phase::kDownloading:
      break;
  }
  std::string line;
  if (total_.max > 0) {
    const int64_t current = std::clamp<int64_t>(total_.position + 1, 1, total_.max);
    line = "Файл " + std::to_string(current) + " из " + std::to_string(total_.max) + ": ";
  }
  // A long name keeps its end, where the file's own name is.
  std::string name = file_name_;
  size_t code_points = 0;
  for (char c : name) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (code_points > kNameWidth) {
    size_t cut = name.size();
    for (size_t kept = 0; kept < kNameWidth - 1;)
      if ((static_cast<unsigned char>(name[--cut]) & 0xC0) != 0x80) ++kept;
    name = "…" + name.substr(cut);
  }
  line += name + ", " + FormatBytes(std::max<int64_t>(file_.position, 0));
  if (file_.max > 0)
    line += " из " + FormatBytes(file_.max) + " (" + std::to_string(Percent(Bar::File)) + " %)";
  const auto elapsed = std::chrono::duration<double>(now_() - file_started_).count();
  if (elapsed >= 0.5 && file_.position > 0)
    line += ", " + FormatBytes(static_cast<int64_t>(file_.position / elapsed)) + "/с";
  return line;
}

void ConsoleView::Redraw() {
  if (!out_is_terminal_) return;
  const std::string line = StatusLine();
  if (line.empty()) {
    ClearStatusLine();
    return;
  }
  Write(out_, "\r" + line + "\x1b[K");
  status_shown_ = true;
}

void ConsoleView::ClearStatusLine() {
  if (!status_shown_) return;
  Write(out_, "\r\x1b[K");
  status_shown_ = false;
}

bool ConsoleView::AskYesNo(const std::string& title, const std::string& text) {
  if (!IsTerminal(in_)) return false;
  ClearStatusLine();
  Write(err_, title + ": " + text + " [y/N] ");
  std::string answer;
  for (int c = std::fgetc(in_); c != EOF && c != '\n'; c = std::fgetc(in_))
    answer.push_back(static_cast<char>(c));
  return IsYesAnswer(answer);
}

void ConsoleView::ShowError(const std::string& caption, const std::string& text) {
  ClearStatusLine();
  Write(err_, CaptionedText(caption, text) + "\n");
}

void BatchView::ShowError(const std::string& caption, const std::string& text) {
  Write(err_, CaptionedText(caption, text) + "\n");
}

}  // namespace norv::ui
