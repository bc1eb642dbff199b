#pragma once
// The run log: what every run showed the user (log lines, errors, questions and answers),
// with time stamps, its start and its outcome, appended to UpdateNorv.log in the user's
// state folder. Never in the program folder, which a manifest lists and a run prunes. A
// log that cannot be written is dropped without a word: it must never break a run.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/update_view.h"

namespace norv::platform {
class OutputFile;
}

namespace norv {

// <state folder>/UpdateNorv.log; empty when the state folder cannot be told or lies inside
// the program folder.
std::string RunLogPath();

class RunLog {
 public:
  // Past this size the file becomes "<path>.1" (replacing the one before) and a new file
  // starts, so at most about twice this size is kept.
  static constexpr int64_t kMaxBytes = int64_t{1} << 20;

  // Opens `path` for appending, creating its folders; an empty path means no log.
  explicit RunLog(std::string path, int64_t max_bytes = kMaxBytes);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  bool IsOpen() const;
  const std::string& Path() const { return path_; }

  // One entry: local time stamp, two spaces, the text; further lines of the text indented.
  void Write(const std::string& text);
  // An entry that tells of a failure: the outcome will say so.
  void WriteError(const std::string& text);
  // The first entry of a run: version, command line, current folder.
  void Start(const std::string& version, const std::string& program,
             const std::vector<std::string>& args, const std::string& current_folder);
  // The last entry of a run; later calls write nothing.
  void Finish(int exit_code);

 private:
  void Open();
  void Close();

  std::mutex mutex_;
  std::string path_;
  int64_t max_bytes_;
  std::unique_ptr<platform::OutputFile> file_;
  int64_t size_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// Forwards every call to the real view, and writes what the user reads to the log.
class LoggingView final : public ui::UpdateView {
 public:
  LoggingView(ui::UpdateView& view, RunLog& log) : view_(view), log_(log) {}

  void AppendLog(const std::string& line) override;
  void AppendLogWithDetail(const std::string& line, const std::string& detail) override;
  void SetProgressMax(ui::Bar bar, int64_t max) override { view_.SetProgressMax(bar, max); }
  void SetProgressPosition(ui::Bar bar, int64_t position) override {
    view_.SetProgressPosition(bar, position);
  }
  void SetUpdateEnabled(bool enabled) override { view_.SetUpdateEnabled(enabled); }
  void SetAdminPanelVisible(bool visible) override { view_.SetAdminPanelVisible(visible); }
  void SetAdminCaption(const std::string& caption) override { view_.SetAdminCaption(caption); }
  void SetBusyCursor(bool busy) override { view_.SetBusyCursor(busy); }
  void SetStatusText(const std::string& text) override { view_.SetStatusText(text); }
  size_t StatusColumns() const override { return view_.StatusColumns(); }
  bool AskYesNo(const std::string& title, const std::string& text) override;
  void ShowError(const std::string& caption, const std::string& text) override;
  void ShowErrorWithDetail(const std::string& caption, const std::string& text,
                           const std::string& detail) override;
  void ProcessMessages() override { view_.ProcessMessages(); }
  void RequestQuit() override { view_.RequestQuit(); }
  bool CloseRequested() const override;
  void Note(const std::string& line) override;

 private:
  ui::UpdateView& view_;
  RunLog& log_;
  mutable bool close_logged_ = false;
};

// Forwards the window's events; an error that escapes a handler (the toolkit shows it in an
// error box) is written to the log on its way out.
class LoggingEvents final : public ui::WindowEvents {
 public:
  LoggingEvents(ui::WindowEvents& events, RunLog& log) : events_(events), log_(log) {}

  void FormShow() override;
  void updateClick() override;
  void genxmlClick() override;
  void mkverClick() override;
  void mkrelClick() override;

 private:
  template <typename Handler>
  void Logged(Handler handler);

  ui::WindowEvents& events_;
  RunLog& log_;
};

}  // namespace norv
