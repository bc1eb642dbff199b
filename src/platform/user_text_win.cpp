#include "platform/user_text.h"

#include "platform/win_util.h"

namespace norv::platform {

namespace {

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A handle that leads somewhere: a console, a file or a pipe.
bool Usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

bool WriteToConsole(HANDLE console, const std::wstring& text) {
  DWORD written = 0;
  return ::WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
}

bool WriteToFile(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
         written == bytes.size();
}

}  // namespace

void ShowUserText(const std::string& caption, const std::string& text, const std::string& box_text) {
  const std::string crlf = WithCrLf(text);

  // Redirected (UpdateNorv -help > help.txt, or a pipe), or a console handed down.
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (Usable(out)) {
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode) ? WriteToConsole(out, Widen(crlf)) : WriteToFile(out, crlf)) return;
  }

  // Started from a console window: a GUI program gets no handles of it, but may attach.
  // The shell has shown its prompt already, so the text starts on a line of its own.
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    Handle console(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
    const bool written = console.valid() && WriteToConsole(console.get(), Widen("\r\n" + crlf));
    console.Reset();
    ::FreeConsole();
    if (written) return;
  }

  // Started from Explorer or a shortcut: no console to write to.
  ::MessageBoxW(nullptr, Widen(box_text).c_str(), Widen(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace norv::platform
