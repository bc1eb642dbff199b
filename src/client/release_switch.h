#pragma once
// The switch from one release to the next, as one step. Every verified body waits in a
// temporary file of the program folder; the switch then moves each old file aside, puts
// each new body in its place, and only once all of that has worked removes what was moved
// aside. A journal in the program folder's root, written durably before the first move,
// lists every move, so that a run killed in the middle (or a power loss) is finished, or
// undone, by the next start. A move that fails undoes every move made before it.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/staged_download.h"

namespace norv {

namespace platform {
class ContainedFolder;
}

// A switch that could not be made and was undone: `file` could not be replaced.
class SwitchFailed : public std::runtime_error {
 public:
  SwitchFailed(std::string file, const std::string& reason)
      : std::runtime_error(reason), file_(std::move(file)) {}
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

class ReleaseSwitch {
 public:
  // `version`: the release switched to, for the journal and what a later start says.
  ReleaseSwitch(platform::ContainedFolder& disk, std::string version);

  // `target`: relative to the folder's root (OS separators); `body`: its new content.
  void Replace(std::string target, StagedBody body);
  // Room for `steps` more steps, so that a release of many files is not copied as it grows.
  void Reserve(size_t steps) { steps_.reserve(steps_.size() + steps); }
  // The file `target` goes: the new release does not have it.
  void Remove(const std::string& target);
  bool empty() const { return steps_.empty(); }

  // Makes the switch (see above). Throws SwitchFailed once every move is undone; a failure
  // of the undo itself leaves the journal for the next start and throws SwitchFailed too.
  // `after_step` is called after each step forward (what it throws, other than a
  // std::exception, leaves the switch where it is, as a kill would). Once only: the steps
  // move into the journal.
  void Run(const std::function<void()>& after_step = {});

  struct Step {
    enum class Kind { kReplace, kRemove };
    Kind kind = Kind::kReplace;
    std::string target, staged, aside;  // aside: "" while the target has no old file
    bool program = false;
  };

 private:
  platform::ContainedFolder& disk_;
  std::string version_;
  std::vector<Step> steps_;
};

// What the start of the updater did with a switch that a killed run left.
struct SwitchRecovery {
  enum class Outcome { kNone, kFinished, kUndone, kFailed };
  Outcome outcome = Outcome::kNone;
  std::string version;  // the release it switched to
  std::string problem;  // kUndone, kFailed: why
};

// Finishes the switch whose journal lies in `folder`, or undoes it when a move cannot be
// made. Nothing to do without a journal.
SwitchRecovery RecoverInterruptedSwitch(const std::string& folder);

// The line that tells the user what RecoverInterruptedSwitch did ("" for nothing).
std::string RecoveryLine(const SwitchRecovery& recovery);

}  // namespace norv
