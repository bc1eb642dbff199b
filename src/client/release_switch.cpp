#include "client/release_switch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string_view>

#include "base/ascii.h"
#include "common/manifest_names.h"
#include "common/paths.h"
#include "platform/contained_folder.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace norv {
namespace {

using Step = ReleaseSwitch::Step;

constexpr const char* kJournalHead = "UpdateNorv switch 1";
constexpr const char* kJournalEnd = "end";
// The state the journal records after its steps: every move made (only the moved-aside
// files are left to remove), or the moves being taken back.
enum class JournalState { kPlanned, kCommitted, kUndoing };

struct Journal {
  std::string version;
  std::vector<Step> steps;
  std::vector<std::string> folders;  // made by the switch, in the order they are made
  JournalState state = JournalState::kPlanned;
};

bool Exists(const platform::ContainedFolder& disk, const std::string& relative) {
  return !relative.empty() && disk.Inspect(relative).exists;
}

// A name of the folder `dir` (relative, ending in the separator, or "") that is not taken.
std::string FreeStagingName(const platform::ContainedFolder& disk, const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::string name = dir + StagingFileName(1000000 + ++counter);
    if (!disk.Inspect(name).exists) return name;
  }
}

std::string StateLine(JournalState state) {
  return state == JournalState::kCommitted ? "committed" : state == JournalState::kUndoing ? "undo" : "";
}

// The journal's text, handed to `out` a piece at a time: a release of many files does not
// hold it whole beside its steps.
void WriteJournalText(const Journal& journal, const std::function<void(const std::string&)>& out) {
  constexpr size_t kPiece = 256 << 10;
  std::string text = std::string(kJournalHead) + "\n" + "version\t" + journal.version + "\n";
  const auto line = [&](std::initializer_list<std::string_view> fields, char end = '\n') {
    for (std::string_view f : fields) text += f;
    text += end;
    if (text.size() >= kPiece) {
      out(text);
      text.clear();
    }
  };
  for (const Step& s : journal.steps) {
    if (s.kind == Step::Kind::kReplace)
      line({"R\t", s.target, "\t", s.staged, "\t", s.aside, "\t", s.program ? "1" : "0"});
    else
      line({"D\t", s.target, "\t", s.aside});
  }
  for (const std::string& folder : journal.folders) line({"F\t", folder});
  line({kJournalEnd});
  const std::string state = StateLine(journal.state);
  if (!state.empty()) line({state});
  if (!text.empty()) out(text);
}

// False for a journal that is not whole (it is written in one piece, so that means it was
// never put in place by a switch, or was damaged).
bool ParseJournal(const std::string& text, Journal& journal) {
  bool head = false, ended = false;
  for (const std::string& line : SplitText(text, '\n')) {
    const std::vector<std::string> f = SplitText(line, '\t');
    if (!head) {
      if (line != kJournalHead) return false;
      head = true;
    } else if (ended) {
      if (line == "committed") journal.state = JournalState::kCommitted;
      if (line == "undo") journal.state = JournalState::kUndoing;
    } else if (line == kJournalEnd) {
      ended = true;
    } else if (f.size() == 2 && f[0] == "version") {
      journal.version = f[1];
    } else if (f.size() == 5 && f[0] == "R" && !f[1].empty() && !f[2].empty()) {
      journal.steps.push_back({Step::Kind::kReplace, f[1], f[2], f[3], f[4] == "1"});
    } else if (f.size() == 2 && f[0] == "F" && !f[1].empty()) {
      journal.folders.push_back(f[1]);
    } else if (f.size() == 3 && f[0] == "D" && !f[1].empty() && !f[2].empty()) {
      journal.steps.push_back({Step::Kind::kRemove, f[1], "", f[2], false});
    } else {
      return false;
    }
  }
  return ended;
}

// Written whole into a temporary file, made durable, then put in place by one rename: the
// journal is either the old one or the new one.
void WriteJournal(platform::ContainedFolder& disk, const Journal& journal) {
  const std::string temporary = FreeStagingName(disk, "");
  {
    std::unique_ptr<platform::OutputFile> out = disk.CreateNewFile(temporary);
    WriteJournalText(journal, [&out](const std::string& piece) { out->Write(piece.data(), piece.size()); });
    out->Sync();
    out->Close();
  }
  try {
    disk.ReplaceWith(temporary, kSwitchJournalName, false);
  } catch (...) {
    disk.RemoveFile(temporary);
    throw;
  }
  disk.SyncFolders({""});  // the rename
}

// Every folder whose entries the switch changes: where the targets, their moved-aside files
// and the new bodies lie, and where it makes folders.
std::vector<std::string> TouchedFolders(const Journal& journal) {
  std::vector<std::string> folders{""};
  const auto add = [&](const std::string& path) {
    if (path.empty()) return;
    std::string folder = ExtractFilePath(path);
    if (!folder.empty()) folder.pop_back();  // the separator
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  for (const Step& s : journal.steps) {
    add(s.target);
    add(s.staged);
  }
  for (const std::string& folder : journal.folders) add(folder);
  return folders;
}

void ListMissingFolders(const platform::ContainedFolder& disk, const std::string& target,
                        std::vector<std::string>& folders) {
  const char sep = platform::PathDelim();
  for (size_t at = target.find(sep); at != std::string::npos; at = target.find(sep, at + 1)) {
    const std::string folder = target.substr(0, at);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end() && !disk.Inspect(folder).exists)
      folders.push_back(folder);
  }
}

// `made`: the folders known to be there already, so that each is made (or found) once a run.
void MakeFolders(platform::ContainedFolder& disk, const std::string& target, std::set<std::string>& made) {
  const char sep = platform::PathDelim();
  for (size_t at = target.find(sep); at != std::string::npos; at = target.find(sep, at + 1)) {
    std::string folder = target.substr(0, at);
    if (made.count(folder)) continue;
    disk.MakeDirectory(folder);
    made.insert(std::move(folder));
  }
}

// One step forward; a step already made is passed over, so a step may be repeated.
void Forward(platform::ContainedFolder& disk, const Step& s, std::set<std::string>& made) {
  if (s.kind == Step::Kind::kRemove) {
    if (Exists(disk, s.target) && !Exists(disk, s.aside)) disk.Rename(s.target, s.aside);
    return;
  }
  if (!Exists(disk, s.staged)) return;  // in place already
  if (!s.aside.empty() && Exists(disk, s.target) && !Exists(disk, s.aside))
    disk.Rename(s.target, s.aside);
  MakeFolders(disk, s.target, made);
  // The new body takes the old file's mode from where it waits.
  disk.ReplaceWith(s.staged, s.target, s.program, Exists(disk, s.aside) ? s.aside : "");
}

// One step back: the new body returns to its temporary file (for a later run to take), the
// old file to its place.
void Back(platform::ContainedFolder& disk, const Step& s) {
  if (s.kind == Step::Kind::kReplace && !Exists(disk, s.staged) && Exists(disk, s.target) &&
      (s.aside.empty() || Exists(disk, s.aside)))
    disk.Rename(s.target, s.staged);
  if (!s.aside.empty() && Exists(disk, s.aside) && !Exists(disk, s.target))
    disk.Rename(s.aside, s.target);
}

void RemoveAsides(platform::ContainedFolder& disk, const Journal& journal) {
  for (const Step& s : journal.steps)
    if (!s.aside.empty()) disk.RemoveFile(s.aside);
}

void RemoveJournal(platform::ContainedFolder& disk) {
  disk.RemoveFile(kSwitchJournalName);
  disk.SyncFolders({""});
}

std::string ReasonOf(const std::exception& e) { return e.what(); }

// Undoes every step, last first. Throws SwitchFailed when a step cannot be taken back (the
// journal stays, marked, for the next start).
void Undo(platform::ContainedFolder& disk, Journal& journal) {
  journal.state = JournalState::kUndoing;
  WriteJournal(disk, journal);
  for (auto s = journal.steps.rbegin(); s != journal.steps.rend(); ++s) {
    try {
      Back(disk, *s);
    } catch (const std::exception& e) {
      throw SwitchFailed(disk.FullPath(s->target), ReasonOf(e));
    }
  }
  for (auto folder = journal.folders.rbegin(); folder != journal.folders.rend(); ++folder)
    disk.RemoveEmptyDirectory(*folder);
  // The old files back in place for good before the journal that would put them back goes.
  disk.SyncFolders(TouchedFolders(journal));
  RemoveJournal(disk);
}

// Every step forward, then the moved-aside files removed. On a failure every step is undone
// and SwitchFailed names the file that could not be replaced.
void Complete(platform::ContainedFolder& disk, Journal& journal,
              const std::function<void()>& after_step = {}) {
  if (journal.state != JournalState::kCommitted) {
    std::set<std::string> made;
    for (const Step& s : journal.steps) {
      try {
        Forward(disk, s, made);
      } catch (const std::exception& e) {
        const SwitchFailed failed(disk.FullPath(s.target), ReasonOf(e));
        Undo(disk, journal);
        throw failed;
      }
      if (after_step) after_step();
    }
    // Every move on the disk before the journal says so: only then may the old files go.
    disk.SyncFolders(TouchedFolders(journal));
    journal.state = JournalState::kCommitted;
    WriteJournal(disk, journal);
  }
  RemoveAsides(disk, journal);
  RemoveJournal(disk);
}

}  // namespace

ReleaseSwitch::ReleaseSwitch(platform::ContainedFolder& disk, std::string version)
    : disk_(disk), version_(std::move(version)) {}

void ReleaseSwitch::Replace(std::string target, StagedBody body) {
  steps_.push_back({Step::Kind::kReplace, std::move(target), std::move(body.path), "", body.program});
}

void ReleaseSwitch::Remove(const std::string& target) {
  steps_.push_back({Step::Kind::kRemove, target, "", "", false});
}

void ReleaseSwitch::Run(const std::function<void()>& after_step) {
  if (steps_.empty()) return;
  Journal journal{version_, std::move(steps_), {}, JournalState::kPlanned};
  steps_.clear();
  try {
    // Whatever lies at a target now is moved aside, beside it, to be put back by an undo;
    // the folders the new files need are listed, to be taken away by an undo too.
    for (Step& s : journal.steps) {
      try {
        if (s.kind == Step::Kind::kReplace) ListMissingFolders(disk_, s.target, journal.folders);
        if (s.kind == Step::Kind::kReplace && !disk_.Inspect(s.target).exists) continue;
        s.aside = FreeStagingName(disk_, ExtractFilePath(s.target));
      } catch (const platform::SystemError& e) {
        throw SwitchFailed(disk_.FullPath(s.target), ReasonOf(e));
      }
    }
    // The new bodies on the disk, all in one batch, before the first move is planned.
    {
      std::vector<std::string> bodies;
      for (const Step& s : journal.steps)
        if (s.kind == Step::Kind::kReplace) bodies.push_back(s.staged);
      disk_.SyncFiles(bodies);
    }
    disk_.SyncFolders(TouchedFolders(journal));
    WriteJournal(disk_, journal);
  } catch (const platform::SystemError& e) {
    // Nothing was moved, and no later start may make the moves either.
    try {
      disk_.RemoveFile(kSwitchJournalName);
    } catch (...) {
    }
    throw SwitchFailed(disk_.FullPath(kSwitchJournalName), ReasonOf(e));
  }
  Complete(disk_, journal, after_step);
}

SwitchRecovery RecoverInterruptedSwitch(const std::string& folder) {
  SwitchRecovery recovery;
  platform::ContainedFolder disk(folder);
  if (!disk.Inspect(kSwitchJournalName).exists) return recovery;
  Journal journal;
  std::string text;
  try {
    text = platform::ReadWholeFile(disk.FullPath(kSwitchJournalName));
  } catch (const platform::SystemError& e) {
    return {SwitchRecovery::Outcome::kFailed, "", ReasonOf(e)};
  }
  if (!ParseJournal(text, journal)) {
    // Never put in place by a switch: no move was made after it.
    RemoveJournal(disk);
    return recovery;
  }
  recovery.version = journal.version;
  try {
    if (journal.state == JournalState::kUndoing) {
      Undo(disk, journal);
      recovery.outcome = SwitchRecovery::Outcome::kUndone;
      return recovery;
    }
    Complete(disk, journal);
    recovery.outcome = SwitchRecovery::Outcome::kFinished;
  } catch (const SwitchFailed& e) {
    const bool undone = !disk.Inspect(kSwitchJournalName).exists;
    recovery.outcome = undone ? SwitchRecovery::Outcome::kUndone : SwitchRecovery::Outcome::kFailed;
    recovery.problem = e.file() + " (" + e.what() + ")";
  }
  return recovery;
}

std::string RecoveryLine(const SwitchRecovery& r) {
  switch (r.outcome) {
    case SwitchRecovery::Outcome::kNone:
      return {};
    case SwitchRecovery::Outcome::kFinished:
      return "Прерванное обновление завершено: установлена версия " + r.version;
    case SwitchRecovery::Outcome::kUndone:
      if (r.problem.empty())
        return "Прерванное обновление до версии " + r.version +
               " отменено: файлы программы возвращены к прежней версии";
      return "Прерванное обновление до версии " + r.version +
             " отменено, файлы программы возвращены к прежней версии: не удалось заменить файл " + r.problem;
    case SwitchRecovery::Outcome::kFailed:
      return "Прерванное обновление до версии " + r.version +
             " не удалось ни завершить, ни отменить: " + r.problem;
  }
  return {};
}

}  // namespace norv
