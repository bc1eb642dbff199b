// The self-replacement script as cmd.exe runs it, against an old updater that ends a few
// seconds after the script starts. Under Wine TASKLIST lists nothing: there the copy, which
// fails on the running file, keeps the script waiting.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/self_replace.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;

// The stand-in for the old updater at `exe`, living `stay_ms`; killed if the test ends first.
class OldUpdater {
 public:
  OldUpdater(const std::string& exe, int stay_ms) {
    std::wstring command = L"\"" + PathOf(exe).wstring() + L"\" stay " + std::to_wstring(stay_ms);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info))
      return;
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
  }
  ~OldUpdater() {
    if (!process_) return;
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 10000);
    ::CloseHandle(process_);
  }
  OldUpdater(const OldUpdater&) = delete;
  OldUpdater& operator=(const OldUpdater&) = delete;

  bool started() const { return process_ != nullptr; }
  unsigned long pid() const { return pid_; }
  bool Ended() const { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE process_ = nullptr;
  unsigned long pid_ = 0;
};

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class SelfReplaceScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks, parentheses and an ampersand: the quoting has to hold in every line.
    folder_ = dir_.path() + "\\Program Files (x86)\\Update & Norv";
    temp_ = dir_.path() + "\\tmp";
    fs::create_directories(PathOf(folder_));
    fs::create_directories(PathOf(temp_));
    target_ = folder_ + "\\UpdateNorv.exe";
    copy_ = temp_ + "\\UPDATENORV.EXE";
    script_ = temp_ + "\\autoupdate.bat";
    old_bytes_ = ReadFile(NORV_STAND_IN_EXE);
    WriteFile(target_, old_bytes_);
  }

  // Runs the script as the updater starts it: in the program folder, nobody at the keyboard.
  ProcessResult RunScript(unsigned long waited_pid) {
    WriteFile(script_, platform::SelfReplaceScript(copy_, target_, script_, waited_pid));
    RunOptions options;
    options.cwd = folder_;
    options.timeout_seconds = 180;
    return Run("cmd.exe", {"/c", script_}, options);
  }

  TempDir dir_;
  std::string folder_, temp_, target_, copy_, script_, old_bytes_;
};

TEST_F(SelfReplaceScriptRun, CopiesOnlyOnceTheOldUpdaterEndedAndStartsTheNewOneOnce) {
  const std::string new_bytes = old_bytes_ + "the new updater";  // a PE file runs with a tail
  WriteFile(copy_, new_bytes);
  OldUpdater old(target_, 4000);
  ASSERT_TRUE(old.started());

  const ProcessResult r = RunScript(old.pid());
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_TRUE(old.Ended()) << "the script ended before the old updater";
  EXPECT_TRUE(ReadFile(target_) == new_bytes) << r.out;
  // The new one was started after the old one had ended, with /MAX, once.
  ASSERT_TRUE(WaitForFile(target_ + ".started")) << "the new updater was not started: " << r.out;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(ReadFile(target_ + ".started"), "/MAX after\n");
  EXPECT_FALSE(Exists(script_)) << "the script did not delete itself";
  EXPECT_TRUE(ReadFile(copy_) == new_bytes) << "the copy stays in the temporary folder";
}

TEST_F(SelfReplaceScriptRun, WithoutTheCopyNothingIsStartedAndTheReasonIsShown) {
  // The updater that wrote the script is still running: the missing copy is said at once.
  const ProcessResult r = RunScript(::GetCurrentProcessId());
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_NE(r.out.find(platform::ToOemCodePage("Не удалось заменить модуль обновления \"" + target_ +
                                               "\": нет загруженной копии \"" + copy_ + "\"")),
            std::string::npos)
      << r.out;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(Exists(target_ + ".started")) << "an updater was started";
  EXPECT_TRUE(ReadFile(target_) == old_bytes_);
  EXPECT_FALSE(Exists(script_));
}

}  // namespace
}  // namespace norv::test
