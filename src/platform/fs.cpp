#include "platform/fs.h"

#include "platform/error.h"

// The parts of the file-system service that need nothing but InputFile and OutputFile.
namespace norv::platform {

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  OutputFile out(path);
  out.Write(bytes.data(), bytes.size());
  out.Close();
}

std::string ReadWholeFile(const std::string& path, uint64_t max_size) {
  InputFile in(path);
  auto too_large = [&] {
    return SystemError("Не удалось прочитать файл " + path + ": он длиннее " + std::to_string(max_size) +
                       " байт");
  };
  const int64_t size = in.Size();
  if (size > 0 && uint64_t(size) > max_size) throw too_large();
  std::string result;
  if (size > 0) result.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  for (size_t n; (n = in.Read(buf, sizeof buf)) > 0;) {
    if (n > max_size - result.size()) throw too_large();  // it grew while we read it
    result.append(buf, n);
  }
  return result;
}

}  // namespace norv::platform
