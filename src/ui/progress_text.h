#pragma once
// The one wording of progress that every view shows: the window's status bar and the
// console's status line read the same. A column here is one code point of UTF-8 text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/byte_text.h"

namespace norv::ui {

using norv::FormatBytes;  // "512 Б", "1,5 КБ": one form for every view
// "0:07", "12:05", "1:02:03".
std::string FormatDuration(int64_t seconds);

size_t Columns(const std::string& text);
// The first `columns` code points of `text`.
std::string CutToColumns(const std::string& text, size_t columns);
// `text` in at most `columns` columns: its middle gives way to "…", so that both the start
// (the folder) and the end (the file's own name) stay readable.
std::string ShortenInMiddle(const std::string& text, size_t columns);

// A run's download as a whole, as the views show it.
struct RunStatus {
  int64_t files_done = 0;
  int64_t files = 0;
  int64_t bytes_done = 0;
  int64_t bytes = 0;            // 0: the list gave no sizes
  std::string file;             // the file the log waits for
  std::optional<double> rate;   // bytes a second, once there is one worth showing
};

// "Файл 57 из 305 · 120,4 МБ из 748,0 МБ · 4,1 МБ/с · осталось 0:42 · docs/a.bin" in at most
// `columns` columns. Where it is too long the name is shortened in the middle, then left out,
// then the rate, then the time left; what still does not fit is cut.
std::string ProgressText(const RunStatus& status, size_t columns = SIZE_MAX);

// "Анализ файлов: 12,0 МБ из 300,0 МБ (4 %)"; empty once the hashing is over (or not measured).
std::string HashingText(int64_t hashed, int64_t total);

// The rate over the last few seconds, not since the start: a transfer that stalls or speeds
// up shows it within seconds, and so does the time left.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(5);
  // Less than this and a rate says more about the timer than about the transfer.
  static constexpr Clock::duration kShortest = std::chrono::seconds(1);

  // `bytes`: the total so far. A total that went back starts the measure anew.
  void Add(Clock::time_point at, int64_t bytes);
  // Bytes a second over the window; none until the samples span kShortest and bytes moved.
  std::optional<double> PerSecond() const;

 private:
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

}  // namespace norv::ui
