#include "ui/progress_text.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/progress_scale.h"

namespace norv::ui {

namespace {

constexpr char kSeparator[] = " · ";
constexpr size_t kSeparatorColumns = 3;
constexpr char kEllipsis[] = "…";
// Fewer columns than this and a shortened name tells nothing.
constexpr size_t kShortestName = 12;
// Past this the time left is a guess nobody can use.
constexpr int64_t kLongestTimeLeft = 100 * 3600;

bool StartsCodePoint(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The byte offset where code point `index` of `text` starts (text.size() past the end).
size_t OffsetOf(const std::string& text, size_t index) {
  size_t seen = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (!StartsCodePoint(text[at])) continue;
    if (seen++ == index) return at;
  }
  return text.size();
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += kSeparator;
    text += part;
  }
  return text;
}

}  // namespace

std::string FormatDuration(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  const auto two = [](int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  const int64_t hours = seconds / 3600, minutes = seconds / 60 % 60;
  if (hours > 0) return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds % 60);
  return std::to_string(minutes) + ":" + two(seconds % 60);
}

size_t Columns(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), StartsCodePoint));
}

std::string CutToColumns(const std::string& text, size_t columns) {
  return text.substr(0, OffsetOf(text, columns));
}

std::string ShortenInMiddle(const std::string& text, size_t columns) {
  const size_t total = Columns(text);
  if (total <= columns) return text;
  if (columns == 0) return {};
  // The end holds the file's own name: it gets the larger half.
  const size_t kept = columns - 1;
  const size_t tail = (kept + 1) / 2, head = kept - tail;
  return text.substr(0, OffsetOf(text, head)) + kEllipsis + text.substr(OffsetOf(text, total - tail));
}

std::string ProgressText(const RunStatus& status, size_t columns) {
  std::string files;
  if (status.files > 0) {
    // The file the log is at: one past those done, the last one once all are.
    const int64_t current = std::clamp<int64_t>(status.files_done + 1, 1, status.files);
    files = "Файл " + std::to_string(current) + " из " + std::to_string(status.files);
  }
  const int64_t done = std::max<int64_t>(status.bytes_done, 0);
  std::string bytes = status.bytes > 0
                          ? FormatBytes(std::min(done, status.bytes)) + " из " + FormatBytes(status.bytes)
                          : FormatBytes(done);
  std::string rate, left;
  if (status.rate && *status.rate >= 1) {
    rate = FormatBytes(std::llround(*status.rate)) + "/с";
    if (status.bytes > done) {
      const auto seconds = static_cast<int64_t>(std::ceil((status.bytes - done) / *status.rate));
      if (seconds <= kLongestTimeLeft) left = "осталось " + FormatDuration(seconds);
    }
  }

  // What gives way first comes last in this list.
  std::string text = Join({files, bytes, rate, left});
  const size_t width = Columns(text);
  const size_t name_room = columns > width + kSeparatorColumns ? columns - width - kSeparatorColumns : 0;
  if (!status.file.empty() && (name_room >= kShortestName || name_room >= Columns(status.file)))
    return Join({text, ShortenInMiddle(status.file, name_room)});
  if (width <= columns) return text;
  text = Join({files, bytes, left});
  if (Columns(text) <= columns) return text;
  return CutToColumns(Join({files, bytes}), columns);
}

std::string HashingText(int64_t hashed, int64_t total) {
  if (total <= 0 || hashed >= total) return {};
  hashed = std::clamp<int64_t>(hashed, 0, total);
  return "Анализ файлов: " + FormatBytes(hashed) + " из " + FormatBytes(total) + " (" +
         std::to_string(ProgressPercent(total, hashed)) + " %)";
}

void RateMeter::Add(Clock::time_point at, int64_t bytes) {
  if (!samples_.empty() && (bytes < samples_.back().second || at < samples_.back().first)) samples_.clear();
  // Reports closer together than a tenth of a second make one sample: the window stays short.
  const size_t n = samples_.size();
  if (n >= 2 && at - samples_[n - 2].first < std::chrono::milliseconds(100))
    samples_.back() = {at, bytes};
  else
    samples_.emplace_back(at, bytes);
  while (at - samples_.front().first > kWindow) samples_.pop_front();
}

std::optional<double> RateMeter::PerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [first_at, first_bytes] = samples_.front();
  const auto& [last_at, last_bytes] = samples_.back();
  if (last_at - first_at < kShortest || last_bytes <= first_bytes) return std::nullopt;
  return static_cast<double>(last_bytes - first_bytes) /
         std::chrono::duration<double>(last_at - first_at).count();
}

}  // namespace norv::ui
