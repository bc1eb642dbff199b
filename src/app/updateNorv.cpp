// The program: creates the window logic, then runs one batch operation or the window.
#include <exception>
#include <string>
#include <vector>

#include <cstdio>

#include "app/cmdline.h"
#include "app/exit_codes.h"
#include "app/folder_lock.h"
#include "app/help_text.h"
#include "app/run_log.h"
#include "app/update_module.h"
#include "base/sentence.h"
#include "client/release_switch.h"
#include "common/error_detail.h"
#include "common/etc_func.h"
#include "common/manifest_names.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "platform/user_text.h"
#include "ui/ui_application.h"

namespace {

// Asked what the program is: answered before any window, file or server is touched. False
// when the command line asks something else.
bool AnswerInfoRequest(const std::vector<std::string>& args, const std::string& exe) {
  switch (norv::FindInfoRequest(args)) {
    case norv::InfoRequest::kHelp: {
      const std::string version = GetFileVersion(exe), log = norv::RunLogPath();
      norv::platform::ShowUserText("UpdateNorv", norv::HelpText(version, log),
                                   norv::HelpText(version, log, /*with_environment=*/false));
      return true;
    }
    case norv::InfoRequest::kVersion: {
      const std::string text = norv::VersionText(GetFileVersion(exe));
      norv::platform::ShowUserText("UpdateNorv", text, text);
      return true;
    }
    case norv::InfoRequest::kNone:
      break;
  }
  return false;
}

// A switch between releases that a killed run left half made is finished (or undone)
// before anything reads the folder. A run of another process that holds the folder is not
// interrupted: its switch is its own.
void FinishInterruptedSwitch(norv::ui::UpdateView& view, const std::string& folder) {
  if (!norv::platform::FileExists(folder + norv::kSwitchJournalName)) return;
  try {
    std::string busy;
    const auto lock = norv::FolderLock::TryTake(folder, "завершение прерванного обновления", busy);
    if (!lock) return;
    const std::string line = norv::RecoveryLine(norv::RecoverInterruptedSwitch(folder));
    if (!line.empty()) view.AppendLog(line);
  } catch (const std::exception& e) {
    view.ShowErrorWithDetail("Ошибка", norv::AfterColon("Не удалось завершить прерванное обновление в папке " + folder, e.what()),
                             norv::ErrorDetail(e));
  }
}

}  // namespace

int main(int argc, char** argv) {
  norv::platform::ShareOneHeap();
  const std::vector<std::string> args = norv::platform::CommandLineArguments(argc, argv);
  const std::string exe = norv::ParamStr0();

  if (AnswerInfoRequest(args, exe)) return 0;
  // A mistyped switch is told; the run goes on as the switches it knows say.
  const std::vector<std::string> unknown = norv::UnknownSwitchWarnings(args);
  for (const std::string& warning : unknown) std::fprintf(stderr, "%s\n", warning.c_str());

  const bool genxml = norv::FindCmdLineSwitch(args, "genxml"), mkrel = norv::FindCmdLineSwitch(args, "mkrel"),
             mkver = norv::FindCmdLineSwitch(args, "mkver"), getver = norv::FindCmdLineSwitch(args, "getver"),
             renew = norv::FindCmdLineSwitch(args, "renew"), publish = norv::FindCmdLineSwitch(args, "publish");
  const bool batch = genxml || mkrel || mkver || renew || getver || publish;

  // Every run leaves its trace in the user's state folder, also one that ends the process
  // from deep inside an operation.
  norv::RunLog run_log(norv::RunLogPath());
  run_log.Start(GetFileVersion(exe), exe, args, norv::platform::CurrentDirectory());
  for (const std::string& warning : unknown) run_log.Write(warning);
  norv::platform::SetExitHook([&run_log](int code) { run_log.Finish(code); });

  auto app = norv::ui::CreateUiApplication(
      argc, argv, batch ? norv::ui::AppMode::kBatch : norv::ui::AppMode::kWindow);
  norv::LoggingView view(app->View(), run_log);

  // An installed copy in /usr/bin would take that folder for its program folder, list it
  // and delete in it what the server does not know. Only the version query is harmless.
  const std::string folder = norv::ProgramFolder();
  const bool only_asks = getver && !genxml && !mkrel && !mkver && !renew;
  if (norv::platform::IsSharedProgramFolder(folder) && !only_asks) {
    view.ShowError("Ошибка", "UpdateNorv запущен из общей папки программ " + folder +
                                 ": он обновляет папку, из которой запущен, и удалил бы в ней чужие файлы. "
                                 "Скопируйте UpdateNorv в папку своей программы и запускайте его оттуда.");
    norv::platform::ExitProcessNow(norv::kExitError);
  }

  if (!only_asks) FinishInterruptedSwitch(view, folder);

  TupdFrm window(view, args);  // resolves the update URL in every mode
  window.SetScripted(app->ForScripts());

  if (!batch) {
    norv::LoggingEvents events(window, run_log);
    int code = app->Run(events);
    if (app->ForScripts() && code == norv::kExitOk) code = window.ScriptExitCode();
    norv::platform::SetExitHook({});
    run_log.Finish(code);
    return code;
  }

  // One batch operation, the first present in this order, then the process ends at once.
  try {
    if (genxml)
      window.ExecThGenXml();
    else if (mkrel)
      window.MakeRelese();
    else if (mkver)
      window.MakeVerFile();
    else if (renew)
      window.RenewFreshness();
    else if (getver)
      window.getVer();
    else
      window.PublishRelese();
  } catch (const norv::FolderBusy& e) {
    view.ShowError("Ошибка", e.what());
    norv::platform::ExitProcessNow(norv::kExitBusy);
  } catch (const std::exception& e) {
    view.ShowErrorWithDetail("Ошибка", e.what(), norv::ErrorDetail(e));
    norv::platform::ExitProcessNow(norv::kExitError);
  }
  norv::platform::ExitProcessNow(window.ScriptExitCode());
}
