#include "ui/console/console_view.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace norv::ui {

namespace {

constexpr int kBarWidth = 20;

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

ConsoleView::ConsoleView(std::FILE* out, std::FILE* err, std::FILE* in)
    : out_(out), err_(err), in_(in), err_is_terminal_(IsTerminal(err)) {}

void ConsoleView::AppendLog(const std::string& line) {
  ClearProgressLine();
  Write(out_, line + "\n");
}

void ConsoleView::SetProgressMax(Bar bar, int64_t max) {
  Progress& progress = bar == Bar::Total ? total_ : file_;
  progress.max = max;
  DrawProgress(progress);
}

void ConsoleView::SetProgressPosition(Bar bar, int64_t position) {
  Progress& progress = bar == Bar::Total ? total_ : file_;
  progress.position = position;
  DrawProgress(progress);
}

void ConsoleView::DrawProgress(const Progress& progress) {
  if (!err_is_terminal_) return;
  int filled = 0;
  if (progress.max > 0) {
    const int64_t position = std::clamp<int64_t>(progress.position, 0, progress.max);
    // Long double: file sizes near the int64 limit must not overflow the product.
    filled = static_cast<int>(static_cast<long double>(position) * kBarWidth /
                              static_cast<long double>(progress.max));
  }
  std::string line = "\r[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') +
                     "] " + std::to_string(progress.position) + "/" +
                     std::to_string(progress.max) + "\x1b[K";
  Write(err_, line);
  progress_shown_ = true;
}

void ConsoleView::ClearProgressLine() {
  if (!progress_shown_) return;
  Write(err_, "\r\x1b[K");
  progress_shown_ = false;
}

bool ConsoleView::AskYesNo(const std::string& title, const std::string& text) {
  if (!IsTerminal(in_)) return false;
  ClearProgressLine();
  Write(err_, title + ": " + text + " [y/N] ");
  std::string answer;
  for (int c = std::fgetc(in_); c != EOF && c != '\n'; c = std::fgetc(in_))
    answer.push_back(static_cast<char>(c));
  return IsYesAnswer(answer);
}

void ConsoleView::ShowError(const std::string& caption, const std::string& text) {
  ClearProgressLine();
  Write(err_, caption + ": " + text + "\n");
}

void BatchView::ShowError(const std::string& caption, const std::string& text) {
  Write(err_, caption + ": " + text + "\n");
}

}  // namespace norv::ui
