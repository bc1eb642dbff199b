/*
 * Loads the publisher's signing key, signs release files with it, and recognises private keys
 * among files about to be published. FromEnvironment hands the named path to FromFile, which tests
 * its location before reading it; the resulting signer keeps both the key and its path. Sign uses
 * the key, while SecretInFile uses the path to identify the key's own file.
 */
#include "publisher/release_signer.h"

#include <filesystem>

#include "common/release_signature.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_identity.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace norv {

namespace {

namespace fs = std::filesystem;

// Going through u8string makes the bytes count as UTF-8; a path built from a plain std::string
// takes the native narrow encoding, which on Windows may differ.
fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The path made absolute and free of "." and ".." levels, links resolved as far as the
// file system allows.
std::string Resolved(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(PathOf(path), error);
  if (error) absolute = PathOf(path);
  // Unlike canonical, this accepts a path whose tail does not exist yet; on failure the path is
  // still cleaned lexically, without following links.
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  return Utf8Of(resolved);
}

}  // namespace

bool LiesInside(const std::string& path, const std::string& folder) {
  const char delim = platform::PathDelim();
  std::string inner = platform::UpperCase(Resolved(path));
  std::string outer = platform::UpperCase(Resolved(folder));
  while (outer.size() > 1 && (outer.back() == delim || outer.back() == '/')) outer.pop_back();
  if (inner == outer) return true;
  // The character after the prefix must be a separator, so "/APP" holds "/APP/KEY" but not
  // "/APPS/KEY". The last test covers a root, where `outer` itself ends in the separator.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         (inner[outer.size()] == delim || inner[outer.size()] == '/' || outer.back() == delim);
}

std::optional<ReleaseSigner> ReleaseSigner::FromEnvironment(const std::string& program_folder) {
  const std::string path = platform::GetEnv(kSigningKeyVariable).value_or("");
  if (path.empty()) return std::nullopt;
  return FromFile(path, program_folder);
}

ReleaseSigner ReleaseSigner::FromFile(const std::string& path, const std::string& program_folder) {
  if (!program_folder.empty() && LiesInside(path, program_folder))
    throw platform::SystemError("Ключ подписи лежит в папке программы и попал бы в выпуск: " +
                                path + ". Перенесите его за пределы папки программы");
  try {
    return ReleaseSigner(platform::SigningKey::FromPem(platform::ReadWholeFile(path)), path);
  } catch (const platform::SystemError& e) {
    throw platform::SystemError("Не удалось прочитать ключ подписи: " + path + " (" + e.what() + ")",
                                e.detail());
  }
}

void ReleaseSigner::Sign(const std::string& file, const std::string& release_path) const {
  // The message combines the release path with the file's bytes, so a change to either needs a new
  // signature: sign only once the file has its final content.
  const std::string signature = key_.Sign(SignedMessage(release_path, platform::ReadWholeFile(file)));
  platform::WriteWholeFile(file + kSignatureSuffix, signature);
}

namespace {

// Keys are small: a larger file is no key file.
constexpr int64_t kLargestKeyFile = int64_t{1} << 20;

bool HasPemPrivateKey(const std::string& bytes) {
  // The match starts after any algorithm word, so "BEGIN PRIVATE KEY" and "BEGIN EC PRIVATE KEY"
  // are both found, anywhere in the file.
  return bytes.find("PRIVATE KEY-----") != std::string::npos;
}

// A DER SEQUENCE that starts like PKCS#8 PrivateKeyInfo (version 0, then the algorithm) or
// SEC1 ECPrivateKey (version 1, then the key as an OCTET STRING).
bool IsDerPrivateKey(const std::string& bytes) {
  if (bytes.size() < 8 || static_cast<unsigned char>(bytes[0]) != 0x30) return false;
  size_t at = 1;
  const auto length = static_cast<unsigned char>(bytes[at++]);
  // In the long form the low seven bits count the length bytes that follow: for 30 82 04 BD, `at`
  // moves from 2 to 4, where the version begins.
  if (length & 0x80) at += length & 0x7F;
  if (at + 4 > bytes.size()) return false;
  const std::string rest = bytes.substr(at, 4);
  // The explicit size 4 keeps the zero byte, at which a plain C string would end.
  return rest == std::string("\x02\x01\x00\x30", 4) || rest == std::string("\x02\x01\x01\x04", 4);
}

}  // namespace

std::string SecretInFile(const std::string& path, const std::optional<ReleaseSigner>& signer) {
  const std::optional<platform::FileFacts> facts = platform::FileFactsOf(path);
  if (!facts) return {};
  if (signer) {
    const std::optional<platform::FileFacts> key = platform::FileFactsOf(signer->path());
    // Device and file id are compared instead of names, so a hard link or another spelling of the
    // path still matches. This comes before the size limit, which therefore never exempts the
    // signing key.
    if (key && key->device == facts->device && key->file_id == facts->file_id)
      return "это ключ подписи " + signer->path();
  }
  if (facts->size > kLargestKeyFile) return {};
  std::string bytes;
  try {
    bytes = platform::ReadWholeFile(path);
  } catch (const platform::SystemError&) {
    return {};
  }
  if (HasPemPrivateKey(bytes) || IsDerPrivateKey(bytes)) return "в нём закрытый ключ";
  return {};
}

}  // namespace norv
