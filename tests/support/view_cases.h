#pragma once
// One table of cases for every view the build has (the Qt window, the Win32 window, the
// console view): each view's test gives a probe that reads back what the view shows.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/update_view.h"

namespace norv::test {

class ViewProbe {
 public:
  virtual ~ViewProbe() = default;
  virtual ui::UpdateView& View() = 0;
  // The log as shown, one entry a line.
  virtual std::vector<std::string> LogLines() = 0;
  // How much of the bar is filled, 0..1.
  virtual double Filled(ui::Bar bar) = 0;
  // nullopt: the view has no such control.
  virtual std::optional<bool> UpdateEnabled() { return std::nullopt; }
  virtual std::optional<bool> AdminPanelVisible() { return std::nullopt; }
  virtual std::optional<std::string> AdminCaption() { return std::nullopt; }
  // The status text as shown (the console: its status line, terminal or not).
  virtual std::string StatusText() = 0;
  // Runs `handler` the way the view runs the logic's handlers and returns what the view
  // showed for the error that escaped it, as "caption: text".
  virtual std::string ErrorShownFor(const std::function<void()>& handler) = 0;
};

// Runs the whole table against one view; failures name the case.
void RunViewCases(ViewProbe& probe);

// Handlers that call one function for whichever of them runs.
struct CallingEvents : ui::WindowEvents {
  std::function<void()> action;
  void FormShow() override { action(); }
  void updateClick() override { action(); }
  void genxmlClick() override { action(); }
  void mkverClick() override { action(); }
  void mkrelClick() override { action(); }
};

}  // namespace norv::test
