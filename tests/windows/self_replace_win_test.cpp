// The self-replacement script as cmd.exe runs it, against an old updater that ends a few
// seconds after the script starts, and the real updater replaced by a newer one from a
// local server. Under Wine TASKLIST lists nothing: there the copy, which fails on the
// running file, keeps the script waiting.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/self_replace.h"
#include "support/fault_server.h"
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

bool WaitFor(const std::function<bool()>& condition, int seconds = 30) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

bool WaitForFile(const std::string& path) {
  return WaitFor([&] { return Exists(path); });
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
    return test::Run("cmd.exe", {"/c", script_}, options);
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
  // The Russian words reach a pipe in the OEM code page on Windows, in the ANSI one under
  // Wine (IsInTheOemCodePage checks the script's bytes): here only the line's paths.
  const size_t said = r.out.find("\"" + target_ + "\": ");
  ASSERT_NE(said, std::string::npos) << r.out;
  std::string line = r.out.substr(said, r.out.find('\n', said) - said);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string copy = "\"" + copy_ + "\"";
  ASSERT_GT(line.size(), copy.size()) << r.out;
  EXPECT_EQ(line.substr(line.size() - copy.size()), copy) << r.out;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(Exists(target_ + ".started")) << "an updater was started";
  EXPECT_TRUE(ReadFile(target_) == old_bytes_);
  EXPECT_FALSE(Exists(script_));
}

// --- The real updater ----------------------------------------------------------------------

// `exe` with its file version (the fixed one and the "FileVersion" text) `from` made `to`,
// both "a.b.c.d" of the same length.
std::string WithFileVersion(std::string exe, const std::string& from, const std::string& to) {
  auto wide = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const size_t key = exe.find(wide("FileVersion") + std::string(2, '\0'));
  if (key == std::string::npos) return {};
  const size_t value = exe.find(wide(from), key);
  if (value == std::string::npos) return {};
  exe.replace(value, from.size() * 2, wide(to));
  // VS_FIXEDFILEINFO: the signature, the structure's version, then the file version's
  // high and low halves; only the last part changes here.
  const size_t fixed = exe.find("\xBD\x04\xEF\xFE");
  if (fixed == std::string::npos) return {};
  exe[fixed + 12] = static_cast<char>(to.back() - '0');
  return exe;
}

// A top-level window of another process, of that class and title (nullptr: any).
HWND OthersWindow(const wchar_t* window_class, const wchar_t* title) {
  for (HWND window = nullptr; (window = ::FindWindowExW(nullptr, window, window_class, title));) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != ::GetCurrentProcessId()) return window;
  }
  return nullptr;
}

TEST(SelfReplacingUpdater, AnAcceptedUpdaterTakesTheRunningOnesPlaceAndIsStarted) {
  TempDir dir;
  const std::string program = dir.path() + "\\Program Files\\Tamrik", tmp = dir.path() + "\\tmp",
                    srv = dir.path() + "\\srv";
  fs::create_directories(PathOf(tmp));
  const std::string exe = InstallUpdater(program);
  const std::string ours = ReadFile(exe);
  const std::string newer = WithFileVersion(ours, NORV_FILE_VERSION, "1.0.0.1");
  ASSERT_FALSE(newer.empty()) << "no file version " << NORV_FILE_VERSION << " in " << exe;
  WriteFile(srv + "\\VERSION.XML",
            "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>1.0.0.1</UPDATE_EXE_VERSION>\r\n"
            "\t<CURRENT_VERSION>2.5.0.17</CURRENT_VERSION>\r\n</ROOT>\r\n");
  WriteFile(srv + "\\UPDATENORV.EXE", newer);
  FaultServer server(srv);
  WriteFile(program + "\\updconf.ini", "[update]\r\nURL=" + server.Url("/") + "\r\n");

  {
    ChildProcess old(exe, {}, UpdaterRunOptions(program, tmp));
    HWND question = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (question = OthersWindow(L"#32770", L"Выполнить обновление")); }))
        << "no question about the updater: " << old.Err();
    ::PostMessageW(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(question, IDYES)));
    ASSERT_TRUE(old.Wait(std::chrono::seconds(60))) << "the old updater did not quit";
    EXPECT_EQ(old.exit_code(), 0) << old.Err();
  }

  // The new one asks the server again: the same version now, so no question and no
  // further download.
  ASSERT_TRUE(WaitFor([&] { return server.Count("/VERSION.XML") >= 2; }, 90))
      << "the new updater was not started";
  EXPECT_TRUE(ReadFile(exe) == newer);
  EXPECT_EQ(server.Count("/UPDATENORV.EXE"), 1);
  HWND window = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (window = OthersWindow(L"TupdFrm", nullptr)); }));
  EXPECT_EQ(OthersWindow(L"#32770", L"Выполнить обновление"), nullptr) << "asked again";
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  HANDLE started = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  if (started) {
    EXPECT_EQ(::WaitForSingleObject(started, 30000), WAIT_OBJECT_0) << "the new updater did not close";
    ::CloseHandle(started);
  }
  // The script deleted itself; the downloaded copy stays in the temporary folder.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& entry : fs::directory_iterator(PathOf(tmp)))
      if (entry.path().extension() == ".bat") return false;
    return true;
  })) << "the script is still there";
}

}  // namespace
}  // namespace norv::test
