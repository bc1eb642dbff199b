#include "platform/process.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win_util.h"

namespace norv::platform {

namespace {

std::function<void(int)>& ExitHook() {
  static std::function<void(int)> hook;
  return hook;
}

// One argument in the form that CommandLineToArgvW splits back into the same text:
// quoted when it is empty or holds blanks or quotes, with backslashes doubled before a
// quote (the standard form, so that no argument can spill into the next one).
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted += arg[i];
  }
  quoted += L'"';
  return quoted;
}

bool EndsWithNoCase(const std::wstring& text, const wchar_t* suffix) {
  const size_t n = wcslen(suffix);
  return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The shell's COM objects want COM on the calling thread; balanced per call.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
  // The C run time's argv is in the ANSI code page; the wide command line is exact.
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return {};
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(argv[i], wcslen(argv[i])));
  ::LocalFree(argv);
  return args;
}

bool StartProgram(const std::string& path, const std::vector<std::string>& args,
                  const std::string& workdir) {
  const std::wstring file = Widen(path), directory = Widen(workdir);
  std::wstring parameters;
  for (const std::string& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += QuoteArgument(Widen(arg));
  }
  ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error dialogs of the shell (the outcome is ignored), and the start completes before
  // the call returns: the caller may be about to end the process.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.hwnd = nullptr;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  // A batch script opens in a normal console window; a program is simply shown.
  const bool script = EndsWithNoCase(file, L".bat") || EndsWithNoCase(file, L".cmd");
  info.nShow = script ? SW_SHOWNORMAL : SW_SHOW;
  return ::ShellExecuteExW(&info) != FALSE;
}

void SetExitHook(std::function<void(int)> hook) { ExitHook() = std::move(hook); }

void ExitProcessNow(int code) {
  if (auto hook = std::move(ExitHook())) hook(code);
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(code));
}

void SleepMilliseconds(int ms) { ::Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

// The Windows heap returns large blocks by itself.
void ReleaseFreedMemory() {}

void ShareOneHeap() {}

}  // namespace norv::platform
