// Stands in for the updater while the self-replacement script runs (self_replace_win_test.cpp).
//   updater_stand_in.exe stay <ms>   the old updater about to end: it lives that long, then
//                                    writes "<its path>.ended" and ends;
//   updater_stand_in.exe <args>      the new one, restarted: it adds a line to
//                                    "<its path>.started" with its arguments and "after"
//                                    when the old one had ended by then, "before" when not.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring OwnPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

void Append(const std::wstring& path, const std::string& line) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace

int main(int argc, char** argv) {
  const std::wstring self = OwnPath();
  if (argc == 3 && std::strcmp(argv[1], "stay") == 0) {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    Append(self + L".ended", "ended\n");
    return 0;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + " ";
  const DWORD ended = ::GetFileAttributesW((self + L".ended").c_str());
  line += ended == INVALID_FILE_ATTRIBUTES ? "before\n" : "after\n";
  Append(self + L".started", line);
  return 0;
}
