/*
 * Takes the place of the real window and keeps what it is told in public fields. A test sets
 * `answer_yes` and `status_columns` beforehand, runs the logic and then reads the results. Plain
 * fields hold the latest state of a control, while the lists keep the history. Progress, button,
 * admin panel and cursor changes share `events`, so their order across controls can be checked;
 * log lines, questions, errors and status texts have lists of their own.
 */
#pragma once
// A window that records what the logic does to its controls, for headless tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/update_view.h"

namespace norv::test {

class RecordingView : public norv::ui::UpdateView {
 public:
  void AppendLog(const std::string& line) override { log.push_back(line); }
  void SetProgressMax(norv::ui::Bar bar, int64_t max) override {
    (bar == norv::ui::Bar::Total ? total_max : file_max) = max;
    // Gives entries such as "TotalProgress.max=100", which tests compare as text.
    events.push_back(Name(bar) + ".max=" + std::to_string(max));
  }
  void SetProgressPosition(norv::ui::Bar bar, int64_t position) override {
    (bar == norv::ui::Bar::Total ? total_pos : file_pos) = position;
    events.push_back(Name(bar) + ".pos=" + std::to_string(position));
  }
  void SetUpdateEnabled(bool enabled) override {
    update_enabled = enabled;
    events.push_back(enabled ? "update.enabled" : "update.disabled");
  }
  void SetAdminPanelVisible(bool visible) override {
    admin_visible = visible;
    events.push_back(visible ? "admin.shown" : "admin.hidden");
  }
  void SetAdminCaption(const std::string& caption) override {
    admin_caption = caption;
    events.push_back("admin.caption=" + caption);
  }
  void SetBusyCursor(bool busy) override {
    busy_cursor = busy;
    events.push_back(busy ? "cursor.busy" : "cursor.default");
  }
  // Kept apart from `events`: reports come several times a second.
  void SetStatusText(const std::string& text) override {
    // The field answers what is shown now, the list what was shown on the way.
    status_text = text;
    statuses.push_back(text);
  }
  size_t StatusColumns() const override { return status_columns; }
  bool AskYesNo(const std::string& title, const std::string& text) override {
    questions.push_back(title + ": " + text);
    // Each question gets the same answer, "no" unless the test sets `answer_yes` first.
    return answer_yes;
  }
  void ShowError(const std::string& caption, const std::string& text) override {
    errors.push_back(caption + ": " + text);
  }
  // Only counted: no messages are handled, so nothing can re-enter the logic from here.
  void ProcessMessages() override { ++messages_processed; }
  void RequestQuit() override { quit_requested = true; }

  std::vector<std::string> log, events, questions, errors, statuses;
  std::string status_text;
  // The largest possible width, so by default no real text is too long for the status line.
  size_t status_columns = SIZE_MAX;
  int64_t total_max = 0, total_pos = 0, file_max = 0, file_pos = 0;
  bool update_enabled = true, admin_visible = false, busy_cursor = false, quit_requested = false;
  bool answer_yes = false;
  std::string admin_caption;
  int messages_processed = 0;

 private:
  static std::string Name(norv::ui::Bar bar) {
    return bar == norv::ui::Bar::Total ? "TotalProgress" : "FileSPProgress";
  }
};

}  // namespace norv::test
