// Windows side of the test helpers: temporary folders, files, running a program (under Wine
// as on Windows), free ports.
#include "support/test_support.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/env.h"
#include "platform/win_util.h"

namespace norv::test {

namespace {

namespace fs = std::filesystem;
using platform::Handle;
using platform::Narrow;
using platform::Widen;

// The argument as CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (size_t i = 0;; ++i) {
    // Backslashes are literal unless a quote follows them, so each run is counted before it is
    // written.
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    // Before a quote the run is doubled and one more backslash escapes the quote: a\"b has a run
    // of 1 and gets 3 backslashes, then the quote. Before another character the run stays as it
    // is.
    quoted.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    quoted += arg[i];
  }
  return quoted + L'"';
}

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
  // Windows treats Path and PATH as the same variable, so a comparison by case would leave both in
  // the block.
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// The current environment with `options` applied, as a CreateProcessW block.
std::wstring EnvironmentBlock(const RunOptions& options) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a row of zero-terminated strings, and an empty string ends it.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  auto name_of = [](const std::wstring& entry) {
    // Entries such as "=C:=C:\..." start with "=": their name runs to the second one.
    return entry.substr(0, entry.find(L'=', 1));
  };
  auto drop = [&](const std::wstring& name) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& e) { return SameNameNoCase(name_of(e), name); }),
                  entries.end());
  };
  // Removals come first, so a name found in both unset_env and env ends up set.
  for (const std::string& name : options.unset_env) drop(Widen(name));
  for (const auto& [name, value] : options.env) {
    drop(Widen(name));
    entries.push_back(Widen(name) + L"=" + Widen(value));
  }
  // Windows expects the block sorted by name without regard to case.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const std::wstring& e : entries) block += e + L'\0';
  // This second zero ends the block, after the one that ends the last entry.
  return block + L'\0';
}

Handle InheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  // The child can use a handle only if it was made inheritable. Sharing for reading and writing
  // lets a test read the output while the child still has the file open.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle file(::CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw std::runtime_error("cannot open " + path);
  return file;
}

}  // namespace

TempDir::TempDir() {
  // The process id separates test processes that run at the same time, and the counter separates
  // folders within one process, also across threads.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const std::string base = platform::TempDirectory() + "\\norv-test-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << base << std::hex << ::GetCurrentProcessId() << '-' << random() << '-' << counter++;
    // CreateDirectoryW fails when the name exists, so success means that the folder is new.
    // Otherwise the next attempt uses another name.
    if (::CreateDirectoryW(Widen(name.str()).c_str(), nullptr)) {
      path_ = name.str();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base);
}

TempDir::~TempDir() { RemoveTree(path_); }

// A null value removes the variable. The widened temporary lives until the end of the full
// expression, so its pointer is valid during the call.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(Widen(name).c_str(), value ? Widen(*value).c_str() : nullptr);
}

void ChangeDirectory(const std::string& folder) {
  if (!::SetCurrentDirectoryW(Widen(folder).c_str()))
    throw std::runtime_error("cannot change to " + folder);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Read-only files must not survive a test.
  for (auto it = fs::recursive_directory_iterator(PathOf(path), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(PathOf(path), ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const fs::path p = PathOf(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(PathOf(path), ec));
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options) {
  if (options.stdin_terminal) throw std::runtime_error("no terminal for stdin in this build");
  const std::string out_path = io_ / "out", err_path = io_ / "err", in_path = io_ / "in";
  WriteFile(in_path, options.stdin_text);

  // CreateProcessW gets no separate program name and takes it from the start of this line.
  // Unquoted, a path with a space could be cut at that space.
  std::wstring command_line = Quote(Widen(program));
  for (const std::string& arg : args) command_line += L' ' + Quote(Widen(arg));
  std::wstring environment = EnvironmentBlock(options);

  Handle in = InheritableFile(in_path, GENERIC_READ, OPEN_EXISTING);
  Handle out = InheritableFile(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  Handle err = InheritableFile(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  const std::wstring cwd = Widen(options.cwd);
  // CreateProcessW may write into the command line, hence the mutable buffer. When it fails the
  // constructor throws, so the destructor does not run and never sees the initial process_ of -1.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, /*bInheritHandles=*/TRUE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &info))
    throw std::runtime_error("cannot start " + program + ": " + platform::SystemMessage(::GetLastError()));
  Handle thread(info.hThread);
  // The handle stays open until the destructor. That keeps the exit code readable after the end
  // and the process id from being reused, which CloseWindow depends on.
  process_ = reinterpret_cast<intptr_t>(info.hProcess);
}

ChildProcess::~ChildProcess() {
  // Kill still needs the handle, so it is closed after that.
  Kill();
  ::CloseHandle(reinterpret_cast<HANDLE>(process_));
}

void ChildProcess::Reap(bool wait) {
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  // With a time of 0 this is a plain look: a running child leaves the state unchanged.
  if (::WaitForSingleObject(process, wait ? INFINITE : 0) != WAIT_OBJECT_0) return;
  running_ = false;
  DWORD code = 0;
  // Codes are 32 bits without a sign, so a crash with 0xC0000005 reads as -1073741819 here.
  exit_code_ = ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
  // This is the code that the system's default Ctrl+C handling ends a process with; a program that
  // catches the event exits with a code of its own.
  ended_by_interrupt_ = code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
}

bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (!running_) return true;
  // INFINITE is the largest DWORD and would wait forever, so the limit stops one below it. A
  // negative limit becomes 0, and 120 seconds become 120000.
  const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(limit.count(), 0, INFINITE - 1));
  if (::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), ms) != WAIT_OBJECT_0) return false;
  // The process has ended at this point, so the look without waiting succeeds at once.
  Reap(false);
  return !running_;
}

void ChildProcess::Kill() {
  if (!running_) return;
  ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
  // TerminateProcess returns before the process is gone, so the end has to be waited for.
  Reap(true);
  // This replaces the 1 given to TerminateProcess, so that a killed child reports -1 as on POSIX.
  exit_code_ = -1;
}

// The updater has no console view on Windows: its window's close is the way to stop it.
bool ChildProcess::Interrupt() { return false; }

bool ChildProcess::CloseWindow() {
  if (!running_) return false;
  // EnumWindows takes a plain function, so the lambda cannot capture; its state travels through
  // the LPARAM instead.
  struct Search {
    DWORD process_id;
    int posted;
  } search{::GetProcessId(reinterpret_cast<HANDLE>(process_)), 0};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        // Its visible windows: what the user can click the close button of.
        if (owner == s->process_id && ::IsWindowVisible(window) &&
            ::PostMessageW(window, WM_CLOSE, 0, 0))
          ++s->posted;
        // TRUE continues the enumeration, as the child may have several windows.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  // PostMessageW queues the message without waiting for it. True therefore means that a close was
  // requested, and the caller still has to Wait for the end.
  return search.posted > 0;
}

const bool kUpdaterShowsItsWindow = true;

std::string WriteMarkingProgram(const std::string& folder, const std::string& mark) {
  const std::string name = "start.cmd";
  // The rename at the end makes the mark appear complete. The leading @ keeps cmd from echoing the
  // commands.
  WriteFile(folder + "\\" + name, "@cd > \"" + mark + ".part\"\r\n@move /y \"" + mark + ".part\" \"" +
                                       mark + "\" > nul\r\n");
  return name;
}

RunOptions UpdaterRunOptions(const std::string& cwd, const std::string& tmpdir,
                             const std::string& state) {
  RunOptions options;
  options.cwd = cwd;
  // Windows looks at TMP before TEMP, while some programs read just one of them, so both are set.
  options.env["TMP"] = tmpdir;
  options.env["TEMP"] = tmpdir;
  if (!state.empty()) options.env["LOCALAPPDATA"] = state;
  // A modal box would hold the run until someone answers it.
  options.env["UPDATENORV_NO_GUI_ERRORS"] = "1";
  options.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return options;
}

std::string InstallUpdater(const std::string& folder, const std::string& name) {
  fs::create_directories(PathOf(folder));
  // Windows starts programs by their extension.
  const std::string file = fs::path(PathOf(name)).has_extension() ? name : name + ".exe";
  // The default name gives UpdateNorv.exe, so a caller has to start the returned path rather than
  // build one from name.
  const std::string target = folder + "\\" + file;
  fs::copy_file(PathOf(NORV_EXE), PathOf(target), fs::copy_options::overwrite_existing);
  return target;
}

bool InterruptThisProcess() {
  // Without a console window (under Wine with its output redirected) the process is on a
  // console that control events cannot reach: a console of its own, hidden, takes the
  // event to this process alone. The standard handles stay where they were redirected.
  if (!::GetConsoleWindow()) {
    // Changing consoles can replace the standard handles, so they are saved first and put back
    // before the result of AllocConsole is checked. Redirected output then survives a failure too.
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE standard[3];
    for (int i = 0; i < 3; ++i) standard[i] = ::GetStdHandle(kinds[i]);
    ::FreeConsole();
    const bool allocated = ::AllocConsole();
    for (int i = 0; i < 3; ++i) ::SetStdHandle(kinds[i], standard[i]);
    if (!allocated) return false;
    if (const HWND console = ::GetConsoleWindow()) ::ShowWindow(console, SW_HIDE);
  }
  // Group 0 addresses every process on this console, including children that share it. The handler
  // runs on a thread of its own, so it may not have finished when this returns.
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
}

int FreePort() {
  // Winsock must be started before the first socket call. The static runs this once, even when
  // several threads ask for a port.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the system picks a free one, which getsockname reads back below.
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::closesocket(s);
  return port;
}

}  // namespace norv::test
