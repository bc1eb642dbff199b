/*
 * Signs release files with the publisher's key and checks such signatures for a client. On the
 * publishing side FromEnvironment finds the key file, FromFile refuses or loads it, and Sign
 * writes the signature beside the file. On the client's side one ReleaseSignatureProblem reads the
 * configured key and the held file, then hands them to the other, which downloads the signature
 * and verifies it. Both sides build the signed bytes with SignedMessage, so they must pass the
 * same release path for the same file.
 */
#include "app/release_signature.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "app/updconf.h"
#include "base/system_files.h"
#include "http/http_client.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace norv {

namespace {

namespace fs = std::filesystem;

// Part of the signed bytes: with another text here, signatures made earlier no longer verify.
constexpr const char* kMessageHead = "UpdateNorv signature 1\n";
// A DER signature of P-256 is at most 72 bytes; anything much longer is not one.
constexpr size_t kSignatureLimit = 1024;

// Never returns an empty string, which matters because an empty result means acceptance to the
// callers of ReleaseSignatureProblem.
std::string ProblemText(const std::string& address, const std::string& why) {
  return "Файл не прошёл проверку подписи: " + address + " (" + why + ")";
}

// Going through char8_t makes the path read its bytes as UTF-8; a plain std::string would be taken
// in the system's narrow encoding on Windows.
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
  // The error_code overloads report failure without throwing, so each step can fall back to a
  // weaker form of the path.
  std::error_code error;
  fs::path absolute = fs::absolute(PathOf(path), error);
  if (error) absolute = PathOf(path);
  // Resolves links in the leading part that exists and tidies the rest by its text, so a path that
  // does not exist yet can still be compared.
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  return Utf8Of(resolved);
}

// Gathers the downloaded signature in memory and ends the transfer by throwing once it grows past
// the limit.
class LimitedStringSink : public http::Sink {
 public:
  void Write(const char* data, size_t size) override {
    // Tested before appending: with 1000 bytes held, 24 more are taken (1024 in all), while 25
    // throw and none of them is stored.
    if (text_.size() + size > kSignatureLimit) throw TooLong();
    text_.append(data, size);
  }
  const std::string& text() const { return text_; }
  struct TooLong {};

 private:
  std::string text_;
};

}  // namespace

// The line feed after the path marks where the path ends, so a release path must not contain one.
std::string SignedMessage(const std::string& release_path, const std::string& file_bytes) {
  return kMessageHead + release_path + "\n" + file_bytes;
}

std::string DescriptorReleasePath() { return kVersionDescriptorFileName; }

// The separator is "/" on every system, because this text is signed and not used to open a file.
std::string ManifestReleasePath(const std::string& version) {
  return version + "/" + kManifestFileName;
}

// Returns the name as given: the caller must have put it in upper case, since the signed message
// distinguishes letter case.
std::string UpdaterReleasePath(const std::string& upper_case_name) { return upper_case_name; }

bool LiesInside(const std::string& path, const std::string& folder) {
  const char delim = platform::PathDelim();
  // Upper case comes after resolving, as the file system needs the real spelling to follow links.
  std::string inner = platform::UpperCase(Resolved(path));
  std::string outer = platform::UpperCase(Resolved(folder));
  while (outer.size() > 1 && (outer.back() == delim || outer.back() == '/')) outer.pop_back();
  if (inner == outer) return true;
  // The character after the prefix must be a separator: for "/APP", "/APP/KEY.PEM" is inside and
  // "/APP2/KEY.PEM" is not. The last test serves the root "/", which keeps its separator.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         (inner[outer.size()] == delim || inner[outer.size()] == '/' || outer.back() == delim);
}

std::optional<ReleaseSigner> ReleaseSigner::FromEnvironment(const std::string& program_folder) {
  const std::string path = platform::GetEnv(kSigningKeyVariable).value_or("");
  // No key named means no signer and no error; a key that is named but unusable throws from
  // FromFile instead.
  if (path.empty()) return std::nullopt;
  return FromFile(path, program_folder);
}

ReleaseSigner ReleaseSigner::FromFile(const std::string& path, const std::string& program_folder) {
  // Stands outside the try below, so this message reaches the user without the "could not read"
  // wording around it. An empty folder skips the test.
  if (!program_folder.empty() && LiesInside(path, program_folder))
    throw platform::SystemError("Ключ подписи лежит в папке программы и попал бы в выпуск: " +
                                path + ". Перенесите его за пределы папки программы");
  try {
    return ReleaseSigner(platform::SigningKey::FromPem(platform::ReadWholeFile(path)));
  } catch (const platform::SystemError& e) {
    throw platform::SystemError("Не удалось прочитать ключ подписи: " + path + " (" + e.what() +
                                ")");
  }
}

void ReleaseSigner::Sign(const std::string& file, const std::string& release_path) const {
  // Signs the bytes now on disk, so the file must be final: a later change calls for a new
  // signature.
  const std::string signature = key_.Sign(SignedMessage(release_path, platform::ReadWholeFile(file)));
  platform::WriteWholeFile(file + kSignatureSuffix, signature);
}

// The only empty result follows a successful verification; each failure handled here returns a
// text.
std::string ReleaseSignatureProblem(const std::string& public_key_base64,
                                    const std::string& address, const std::string& release_path,
                                    const std::string& file_bytes, http::HttpClient& client) {
  const std::string sig_address = address + kSignatureSuffix;
  LimitedStringSink sink;
  int status = 0;
  try {
    status = client.Get(sig_address, sink);
  } catch (const http::HttpError& e) {
    return ProblemText(address, "подпись " + sig_address + " не получена: " + e.what());
  } catch (const LimitedStringSink::TooLong&) {
    return ProblemText(address, "файл " + sig_address + " не является подписью");
  }
  // Checked before the body is used, so that an error page is not taken for a signature.
  if (status != 200)
    return ProblemText(address, "нет подписи " + sig_address + ", ответ сервера " +
                                    std::to_string(status));
  try {
    const std::string key = platform::DecodeBase64(public_key_base64);
    if (platform::VerifySignature(key, SignedMessage(release_path, file_bytes), sink.text()))
      return {};
  } catch (const platform::SystemError& e) {
    return ProblemText(address, std::string("ключ PublicKey в ") + norv::kConfigFileName +
                                    " не читается: " + e.what());
  }
  return ProblemText(address, "подпись " + sig_address + " не соответствует файлу и ключу PublicKey");
}

std::string ReleaseSignatureProblem(const std::string& address, const std::string& release_path,
                                    const std::string& file, http::HttpClient* client) {
  const std::string key = norv::ConfigPublicKey();
  // Comes first, so without a configured key neither the file nor the server is touched.
  if (key.empty()) return {};
  std::string bytes;
  try {
    bytes = platform::ReadWholeFile(file);
  } catch (const platform::SystemError& e) {
    // A file that cannot be read counts as a failed check.
    return ProblemText(address, e.what());
  }
  // Declared outside the block so that the client lives until the call below ends.
  std::unique_ptr<http::HttpClient> own;
  if (!client) {
    own = http::CreateHttpClient();
    client = own.get();
  }
  // Five arguments select the overload that takes the bytes, not this function again.
  return ReleaseSignatureProblem(key, address, release_path, bytes, *client);
}

}  // namespace norv
