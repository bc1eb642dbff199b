#include "support/view_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace norv::test {

namespace {

using ui::Bar;

constexpr int64_t kGiB = int64_t{1} << 30;

void LogCases(ViewProbe& probe) {
  const std::vector<std::string> lines = {"Начало обновления", "", "Загрузка файла: docs\\a b.txt",
                                          "Обновление завершено"};
  for (const std::string& line : lines) probe.View().AppendLog(line);
  EXPECT_EQ(probe.LogLines(), lines);
}

void ProgressCases(ViewProbe& probe) {
  const struct {
    int64_t max, position;
    double filled;
  } cases[] = {
      {10, 4, 0.4},
      {4 * kGiB, 1 * kGiB, 0.25},          // past the int range: scaled, not clamped
      {5'000'000'000, 5'000'000'000, 1.0},
      {INT64_MAX, INT64_MAX / 2, 0.5},
      {100, 250, 1.0},                     // past the end: full
      {100, -5, 0.0},
      {0, 0, 0.0},                         // no size known: empty
      {-1, 7, 0.0},
  };
  for (Bar bar : {Bar::Total, Bar::File}) {
    for (const auto& c : cases) {
      probe.View().SetProgressMax(bar, c.max);
      probe.View().SetProgressPosition(bar, c.position);
      // Within the per cent that a view writing it out rounds down.
      EXPECT_NEAR(probe.Filled(bar), c.filled, 0.0101)
          << (bar == Bar::Total ? "TotalProgress " : "FileSPProgress ") << c.max << " " << c.position;
    }
  }
  // The bars are apart: the file bar's values leave the total bar as it was.
  probe.View().SetProgressMax(Bar::Total, 4);
  probe.View().SetProgressPosition(Bar::Total, 3);
  probe.View().SetProgressMax(Bar::File, 10);
  probe.View().SetProgressPosition(Bar::File, 1);
  EXPECT_NEAR(probe.Filled(Bar::Total), 0.75, 0.01);
  EXPECT_NEAR(probe.Filled(Bar::File), 0.1, 0.01);
}

void ControlCases(ViewProbe& probe) {
  for (bool enabled : {false, true}) {
    probe.View().SetUpdateEnabled(enabled);
    if (auto shown = probe.UpdateEnabled()) EXPECT_EQ(*shown, enabled) << "update button";
  }
  for (bool visible : {true, false, true}) {
    probe.View().SetAdminPanelVisible(visible);
    if (auto shown = probe.AdminPanelVisible()) EXPECT_EQ(*shown, visible) << "AdminPanel";
  }
  for (const std::string caption : {"Готово", ""}) {
    probe.View().SetAdminCaption(caption);
    if (auto shown = probe.AdminCaption()) EXPECT_EQ(*shown, caption) << "AdminPanel caption";
  }
}

void StatusCases(ViewProbe& probe) {
  // Short enough for the narrowest view (the console at 80 columns).
  const std::string texts[] = {
      "Файл 57 из 305 · 120,4 МБ из 748,0 МБ · 4,1 МБ/с · осталось 0:42",
      "Анализ файлов: 12,0 МБ из 300,0 МБ (4 %)",
      "Файл 1 из 1 · 0 Б · docs\\отчёт за май.txt",
      "",
  };
  for (const std::string& text : texts) {
    probe.View().SetStatusText(text);
    EXPECT_EQ(probe.StatusText(), text);
  }
  // The bars and a button leave it alone; the same text twice is shown once, as it is.
  probe.View().SetStatusText("Файл 2 из 3 · 1,0 КБ из 3,0 КБ");
  probe.View().SetProgressMax(Bar::Total, 3);
  probe.View().SetProgressPosition(Bar::File, 1);
  probe.View().SetUpdateEnabled(true);
  probe.View().SetStatusText("Файл 2 из 3 · 1,0 КБ из 3,0 КБ");
  EXPECT_EQ(probe.StatusText(), "Файл 2 из 3 · 1,0 КБ из 3,0 КБ");
  probe.View().SetStatusText("");
  EXPECT_EQ(probe.StatusText(), "");
}

void ErrorCases(ViewProbe& probe) {
  EXPECT_EQ(probe.ErrorShownFor([] { throw std::runtime_error("Нет доступа к файлу: a.txt"); }),
            "Ошибка: Нет доступа к файлу: a.txt");
  EXPECT_EQ(probe.ErrorShownFor([] { throw 42; }), "Ошибка: Неизвестная ошибка");
  EXPECT_FALSE(probe.View().CloseRequested());
}

}  // namespace

void RunViewCases(ViewProbe& probe) {
  {
    SCOPED_TRACE("log");
    LogCases(probe);
  }
  {
    SCOPED_TRACE("progress");
    ProgressCases(probe);
  }
  {
    SCOPED_TRACE("controls");
    ControlCases(probe);
  }
  {
    SCOPED_TRACE("status");
    StatusCases(probe);
  }
  {
    SCOPED_TRACE("errors");
    ErrorCases(probe);
  }
}

}  // namespace norv::test
