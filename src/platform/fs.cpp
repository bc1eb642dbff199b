#include "platform/fs.h"

// The parts of the file-system service that need nothing but InputFile and OutputFile.
namespace norv::platform {

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  OutputFile out(path);
  out.Write(bytes.data(), bytes.size());
  out.Close();
}

std::string ReadWholeFile(const std::string& path) {
  InputFile in(path);
  std::string result;
  char buf[1 << 16];
  for (size_t n; (n = in.Read(buf, sizeof buf)) > 0;) result.append(buf, n);
  return result;
}

}  // namespace norv::platform
