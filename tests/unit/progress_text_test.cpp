// The one wording of progress that the windows' status bar and the console's status line
// share: sizes, rates, time left, and how a line gives way on a narrow terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ui/progress_text.h"

namespace norv::ui {
namespace {

constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

TEST(ProgressText, FormatsBytesInBinaryUnitsWithOneDecimal) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {5 * 1024 * 1024 + 104858, "5,1 МБ"},
      {(int64_t{35} << 30) / 10, "3,5 ГБ"},
      {INT64_MAX, "8,0 ЭБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(ProgressText, FormatsDurationsAsMinutesAndSecondsThenHours) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0:00"}, {7, "0:07"}, {42, "0:42"},        {60, "1:00"},       {725, "12:05"},
               {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {360000, "100:00:00"}, {-5, "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressText, ShortensInTheMiddleByCodePoints) {
  const struct {
    std::string text;
    size_t columns;
    std::string shortened;
  } cases[] = {
      {"dir/name.dat", 12, "dir/name.dat"},                 // fits: as it is
      {"dir/very-long-name.dat", 17, "dir/very…name.dat"},  // the end keeps the larger half
      {"dir/very-long-name.dat", 2, "…t"},
      {"dir/very-long-name.dat", 1, "…"},
      {"dir/very-long-name.dat", 0, ""},
      {"Данные/годовой отчёт.txt", 11, "Данны…т.txt"},      // Cyrillic: one column a letter
      {"ab\xE2\x80\xAE" "cdef", 5, "ab…ef"},                  // never half a character
  };
  for (const auto& c : cases) {
    const std::string shortened = ShortenInMiddle(c.text, c.columns);
    EXPECT_EQ(shortened, c.shortened) << c.text << " in " << c.columns;
    EXPECT_LE(Columns(shortened), c.columns);
  }
  EXPECT_EQ(Columns("Файл"), 4u);
  EXPECT_EQ(CutToColumns("Файл 1", 3), "Фай");
  EXPECT_EQ(CutToColumns("Файл", 10), "Файл");
}

TEST(ProgressText, TellsFilesBytesRateAndTimeLeftAndGivesWayOnNarrowLines) {
  const std::string name = "Данные/" + std::string(30, 'x') + "/отчёт.txt";  // 47 columns
  const RunStatus running{56, 305, 120 * kMiB + 400 * kKiB, 748 * kMiB, name, 4.1 * kMiB};
  const std::string totals = "Файл 57 из 305 · 120,4 МБ из 748,0 МБ";
  // 627,6 МБ at 4,1 МБ/s: 153,07 s, rounded up.
  const std::string full = totals + " · 4,1 МБ/с · осталось 2:34";
  const struct {
    const char* label;
    RunStatus status;
    size_t columns;
    std::string text;
  } cases[] = {
      {"wide", running, SIZE_MAX, full + " · " + name},
      {"200 columns", running, 199, full + " · " + name},
      {"the name shortened", running, 90, full + " · Данные/xxxx…x/отчёт.txt"},
      {"the name down to its shortest", running, 79, full + " · Данны…ёт.txt"},
      {"no room for a name", running, 70, full},
      {"the rate gives way", running, 56, totals + " · осталось 2:34"},
      {"then the time left", running, 40, totals},
      {"then the end is cut", running, 20, "Файл 57 из 305 · 120"},
      {"a short name stays whole in little room", {0, 2, 0, 2 * kKiB, "a.txt", std::nullopt}, 40,
       "Файл 1 из 2 · 0 Б из 2,0 КБ · a.txt"},
      {"no rate yet: no time left", {3, 5, 100, 1000, "", std::nullopt}, SIZE_MAX, "Файл 4 из 5 · 100 Б из 1000 Б"},
      {"a stalled rate shows nothing", {3, 5, 100, 1000, "", 0.4}, SIZE_MAX, "Файл 4 из 5 · 100 Б из 1000 Б"},
      {"all done", {5, 5, 1000, 1000, "", 250.0}, SIZE_MAX, "Файл 5 из 5 · 1000 Б из 1000 Б · 250 Б/с"},
      {"sizes not in the list", {0, 3, 0, 0, "b.bin", 2048.0}, SIZE_MAX, "Файл 1 из 3 · 0 Б · 2,0 КБ/с · b.bin"},
      {"a time left past 100 hours is no use", {0, 1, 0, 4 * kGiB, "", 10.0}, SIZE_MAX,
       "Файл 1 из 1 · 0 Б из 4,0 ГБ · 10 Б/с"},
      {"hours", {0, 1, kGiB, 2 * kGiB, "", 100.0 * kKiB}, SIZE_MAX,
       "Файл 1 из 1 · 1,0 ГБ из 2,0 ГБ · 100,0 КБ/с · осталось 2:54:46"},
  };
  for (const auto& c : cases) {
    const std::string text = ProgressText(c.status, c.columns);
    EXPECT_EQ(text, c.text) << c.label;
    EXPECT_LE(Columns(text), c.columns) << c.label;
  }
}

TEST(ProgressText, HashingShowsBytesAndPerCentUntilItIsOver) {
  EXPECT_EQ(HashingText(12 * kMiB, 300 * kMiB), "Анализ файлов: 12,0 МБ из 300,0 МБ (4 %)");
  EXPECT_EQ(HashingText(0, 4 * kMiB), "Анализ файлов: 0 Б из 4,0 МБ (0 %)");
  EXPECT_EQ(HashingText(4 * kMiB, 4 * kMiB), "");
  EXPECT_EQ(HashingText(0, 0), "");
}

TEST(RateMeter, MeasuresOverTheLastSecondsNotSinceTheStart) {
  using std::chrono::milliseconds;
  const RateMeter::Clock::time_point t0{};
  RateMeter meter;
  meter.Add(t0, 0);
  EXPECT_FALSE(meter.PerSecond()) << "one sample";
  meter.Add(t0 + milliseconds(500), 500);
  EXPECT_FALSE(meter.PerSecond()) << "half a second says little";
  meter.Add(t0 + milliseconds(1000), 1000);
  ASSERT_TRUE(meter.PerSecond());
  EXPECT_DOUBLE_EQ(*meter.PerSecond(), 1000);
  // Ten seconds at 1000 B/s, then five at 10000 B/s: the window has only the fast ones.
  for (int ms = 1250; ms <= 10000; ms += 250) meter.Add(t0 + milliseconds(ms), ms);
  for (int ms = 10250; ms <= 15000; ms += 250) meter.Add(t0 + milliseconds(ms), 10000 + (ms - 10000) * 10);
  ASSERT_TRUE(meter.PerSecond());
  EXPECT_DOUBLE_EQ(*meter.PerSecond(), 10000);
  // Nothing arrives for six seconds: no rate to show, rather than a stale one.
  meter.Add(t0 + milliseconds(21000), 60000);
  meter.Add(t0 + milliseconds(21500), 60000);
  EXPECT_FALSE(meter.PerSecond());
  // Reports many times a second: measured over the window, the stall's start included.
  for (int ms = 21510; ms <= 24000; ms += 10) meter.Add(t0 + milliseconds(ms), 60000 + (ms - 21500));
  ASSERT_TRUE(meter.PerSecond());
  EXPECT_NEAR(*meter.PerSecond(), 2500.0 / 3, 1);
  // A new run counts from 0 again: what the last one measured is gone.
  meter.Add(t0 + milliseconds(24100), 0);
  EXPECT_FALSE(meter.PerSecond());
}

}  // namespace
}  // namespace norv::ui
