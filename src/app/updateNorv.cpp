// The program: creates the window logic, then runs one batch operation or the window.
#include <exception>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/update_module.h"
#include "platform/process.h"
#include "ui/ui_application.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = norv::platform::CommandLineArguments(argc, argv);
  const bool genxml = FindCmdLineSwitch(args, "genxml"), mkrel = FindCmdLineSwitch(args, "mkrel"),
             mkver = FindCmdLineSwitch(args, "mkver"), getver = FindCmdLineSwitch(args, "getver");
  const bool batch = genxml || mkrel || mkver || getver;

  auto app = norv::ui::CreateUiApplication(
      argc, argv, batch ? norv::ui::AppMode::kBatch : norv::ui::AppMode::kWindow);
  TupdFrm window(app->View(), args);  // resolves the update URL in every mode

  if (!batch) return app->Run(window);

  // One batch operation, the first present in this order, then the process ends at once.
  try {
    if (genxml)
      window.ExecThGenXml();
    else if (mkrel)
      window.MakeRelese();
    else if (mkver)
      window.MakeVerFile();
    else
      window.getVer();
  } catch (const std::exception& e) {
    app->View().ShowError("Ошибка", e.what());
    norv::platform::ExitProcessNow(1);
  }
  norv::platform::ExitProcessNow(0);
}
