#include "publisher/main_version.h"

#include <cstddef>

#include "base/sentence.h"
#include "common/etc_func.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace norv {
namespace {

constexpr size_t kMaxVersionLength = 32;
// The version file holds one short line; anything longer is no version file of ours, and
// nothing past this is read.
constexpr size_t kMaxVersionFile = 256;

constexpr const char* kVersionFileSuffix = ".version";
constexpr const char* kExample = "например 2.5.0.17";

// Up to `n` bytes from the start of a regular file (never a FIFO or a device, which could
// keep us waiting). Throws SystemError when it cannot be opened or read.
std::string ReadPrefix(const std::string& path, size_t n) {
  platform::InputFile in(path);
  std::string bytes(n, '\0');
  size_t got = 0;
  for (size_t step; got < n && (step = in.Read(bytes.data() + got, n - got)) > 0;) got += step;
  bytes.resize(got);
  return bytes;
}

// `text` as a release version: blanks and line ends around it (and a UTF-8 byte order mark)
// dropped, then one to 32 characters of digits and dots that begin and end with a digit and
// never hold two dots in a row; empty otherwise. It names a folder and an address.
std::string ReleaseVersionFromText(const std::string& text) {
  size_t begin = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  size_t end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  const std::string version = text.substr(begin, end - begin);
  if (version.empty() || version.size() > kMaxVersionLength) return {};
  if (version.front() == '.' || version.back() == '.' || version.find("..") != std::string::npos) return {};
  for (char c : version)
    if (c != '.' && (c < '0' || c > '9')) return {};
  return version;
}

bool IsPeImage(const std::string& path) {
  try {
    return ReadPrefix(path, 2) == "MZ";
  } catch (const platform::SystemError&) {
    return false;
  }
}

// "<main_app>.version": its version, or why it gives none.
MainVersion FromVersionFile(const std::string& version_file) {
  std::string text;
  try {
    text = ReadPrefix(version_file, kMaxVersionFile + 1);
  } catch (const platform::SystemError& e) {
    return {"", LowerFirstLetter(e.what())};  // names the file and why
  }
  const std::string version = text.size() > kMaxVersionFile ? "" : ReleaseVersionFromText(text);
  if (version.empty())
    return {"", "в файле " + version_file + " нет номера версии: нужна одна строка из цифр и точек, " + kExample};
  return {version, ""};
}

}  // namespace

MainVersion FindMainVersion(const std::string& main_app) {
  if (!platform::FileExists(main_app)) return {"", "не найдено основное приложение " + main_app};
  const bool pe = IsPeImage(main_app);
  // A PE version is what Windows shows the user, whatever its words; it has always named
  // releases as it stands.
  if (const std::string embedded = GetFileVersion(main_app); !embedded.empty()) {
    if (pe) return {embedded, ""};
    const std::string version = ReleaseVersionFromText(embedded);
    if (version.empty())
      return {"", "в разделе .norv_version основного приложения " + main_app +
                      " нет номера версии: нужны только цифры и точки, " + kExample};
    return {version, ""};
  }
  const std::string version_file = main_app + kVersionFileSuffix;
  if (platform::FileExists(version_file)) return FromVersionFile(version_file);
  const std::string where = pe ? "задайте FileVersion в его ресурсе версии" : "добавьте в него раздел .norv_version";
  return {"", "у основного приложения " + main_app + " нет версии: " + where + " или положите рядом файл " +
                  version_file + " с номером версии"};
}

}  // namespace norv
