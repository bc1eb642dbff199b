/*
 * Shows progress, log lines, questions and errors on plain C streams. SetStatusText stores the
 * text and Redraw paints it as an unterminated line, remembered in status_shown_; log lines,
 * questions and errors call ClearStatusLine first, so that they start on an empty line. The batch
 * view shares only the writing of errors.
 */
#include "ui/console/console_view.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "ui/console/console_interrupt.h"
#include "ui/console/terminal_width.h"
#include "ui/progress_scale.h"
#include "ui/progress_text.h"

namespace norv::ui {

namespace {

bool IsTerminal(std::FILE* stream) { return stream && ::isatty(::fileno(stream)) == 1; }

void Write(std::FILE* stream, const std::string& text) {
  // The flush matters for the status line and the prompt: neither ends in a newline, so a
  // line-buffered stream could hold them back.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement containing `from` is not
  // replaced again; `from` must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool IsYesAnswer(const std::string& answer) {
  const char* blanks = " \t\r\n";
  const size_t first = answer.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  // For "  Yes\r\n" the first kept character is at 2 and the last at 4, so three characters
  // remain.
  std::string word = answer.substr(first, answer.find_last_not_of(blanks) - first + 1);
  // The cast to unsigned char is required: tolower is undefined for negative values, which UTF-8
  // bytes give where char is signed.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The two Cyrillic capitals that can occur in "да".
  ReplaceAll(word, "\xD0\x94", "\xD0\xB4");  // Д -> д
  ReplaceAll(word, "\xD0\x90", "\xD0\xB0");  // А -> а
  static const std::array<std::string, 4> kYes = {"y", "yes", "\xD0\xB4", "\xD0\xB4\xD0\xB0"};
  // The whole word must match, so "yes please" counts as No.
  return std::find(kYes.begin(), kYes.end(), word) != kYes.end();
}

ConsoleView::ConsoleView(std::FILE* out, std::FILE* err, std::FILE* in)
    : out_(out), err_(err), in_(in), out_is_terminal_(IsTerminal(out)) {}

ConsoleView::~ConsoleView() { ClearStatusLine(); }

bool ConsoleView::CloseRequested() const { return InterruptCatcher::Caught(); }

void ConsoleView::AppendLog(const std::string& line) {
  ClearStatusLine();
  Write(out_, line + "\n");
  // The status line tells of the moment before this line; the logic's next report draws it
  // again (a run's outcome, say, is not left standing under its own log line).
  status_text_.clear();
}

// Only stores the value; the terminal changes with the next new status text.
void ConsoleView::SetProgressMax(Bar bar, int64_t max) { (bar == Bar::Total ? total_ : file_).max = max; }

void ConsoleView::SetProgressPosition(Bar bar, int64_t position) {
  (bar == Bar::Total ? total_ : file_).position = position;
}

void ConsoleView::SetStatusText(const std::string& text) {
  // Unchanged text costs no redraw. AppendLog empties the stored text, so the same status after a
  // log line is drawn again.
  if (text == status_text_) return;
  status_text_ = text;
  Redraw();
}

size_t ConsoleView::StatusColumns() const {
  // The last column stays empty: a line that fills it wraps on some terminals.
  return static_cast<size_t>(std::max(TerminalColumns(out_) - 1, 1));
}

int ConsoleView::Percent(Bar bar) const {
  const Progress& progress = bar == Bar::Total ? total_ : file_;
  return ProgressPercent(progress.max, progress.position);
}

std::string ConsoleView::StatusLine() const {
  return CutToColumns(status_text_, StatusColumns());
}

void ConsoleView::Redraw() {
  if (!out_is_terminal_) return;
  const std::string line = StatusLine();
  if (line.empty()) {
    ClearStatusLine();
    return;
  }
  // "\r" returns to the line's start and the escape erases what a longer previous text left at its
  // right; without a newline the cursor stays here for the next redraw.
  Write(out_, "\r" + line + "\x1b[K");
  status_shown_ = true;
}

void ConsoleView::ClearStatusLine() {
  // The flag is set only on a terminal, so no escape sequences reach a redirected log.
  if (!status_shown_) return;
  Write(out_, "\r\x1b[K");
  status_shown_ = false;
}

bool ConsoleView::AskYesNo(const std::string& title, const std::string& text) {
  // Without a terminal the question is not even printed, so an unattended run never waits for
  // input.
  if (!IsTerminal(in_)) return false;
  ClearStatusLine();
  // Asked on `err_`, so the question stays visible when the log is redirected.
  Write(err_, title + ": " + text + " [y/N] ");
  std::string answer;
  // `c` is an int to keep EOF distinct from every byte; input that ends early is judged as far as
  // it came, and an empty answer means No.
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
