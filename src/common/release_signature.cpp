#include "common/release_signature.h"

#include <memory>
#include <utility>

#include "config/updconf.h"
#include "base/system_files.h"
#include "http/http_client.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/signature.h"
#include "platform/text.h"

namespace norv {

namespace {

constexpr const char* kMessageHead = "UpdateNorv signature 1\n";
// A DER signature of P-256 is at most 72 bytes; anything much longer is not one.
constexpr size_t kSignatureLimit = 1024;

std::string ProblemText(const std::string& address, const std::string& why) {
  return "Файл не прошёл проверку подписи: " + address + " (" + why + ")";
}

class LimitedStringSink : public http::Sink {
 public:
  void Write(const char* data, size_t size) override {
    if (text_.size() + size > kSignatureLimit) throw TooLong();
    text_.append(data, size);
  }
  const std::string& text() const { return text_; }
  struct TooLong {};

 private:
  std::string text_;
};

}  // namespace

std::string PublicKeyProblem(const std::string& public_key_base64) {
  try {
    // An empty signature is simply not valid; only a key that is no key throws.
    platform::VerifySignature(platform::DecodeBase64(public_key_base64), {}, {});
    return {};
  } catch (const platform::SystemError& e) {
    return std::string("Ключ PublicKey в ") + norv::kConfigFileName + " не читается (" + e.what() +
           "): впишите строку, которую издатель получил командой openssl pkey -pubout -outform DER | base64";
  }
}

std::string SignedMessage(const std::string& release_path, const std::string& file_bytes) {
  return kMessageHead + release_path + "\n" + file_bytes;
}

std::string ReleaseSignatureProblem(const std::string& public_key_base64,
                                    const std::string& address, const std::string& release_path,
                                    const std::string& file_bytes, http::HttpClient& client) {
  // The client's own key first: one that cannot be read is the configuration's fault, never
  // the server's, whatever the server would send.
  if (const std::string bad_key = PublicKeyProblem(public_key_base64); !bad_key.empty())
    return bad_key + "; файл " + address + " не проверен и не принят";
  const std::string sig_address = address + kSignatureSuffix;
  LimitedStringSink sink;
  int status = 0;
  try {
    // The signatures of the files that change in place (those of the server folder's root)
    // change with them: never a cache's old copy.
    http::RequestOptions options;
    options.revalidate = release_path.find('/') == std::string::npos;
    status = client.Get(sig_address, sink, {}, options);
  } catch (const http::HttpError& e) {
    return ProblemText(address, "подпись " + sig_address + " не получена: " + e.what());
  } catch (const LimitedStringSink::TooLong&) {
    return ProblemText(address, "файл " + sig_address + " не является подписью");
  }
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

namespace {

// A blank or hidden PublicKey is no way to switch the checks off: a server that signs its release
// is not taken without them.
std::string BlankKeyProblem(const std::string& address, http::HttpClient* client) {
  if (!ConfigPublicKeyMeantButMissing()) return {};
  std::unique_ptr<http::HttpClient> own;
  if (!client) {
    own = http::CreateHttpClient();
    client = own.get();
  }
  LimitedStringSink sink;
  int status = 0;
  try {
    status = client->Get(address + kSignatureSuffix, sink);
  } catch (...) {
    return {};
  }
  if (status != 200) return {};
  return ProblemText(address, std::string("сервер подписал файл, а в ") + kConfigFileName +
                                  " нет действующего ключа PublicKey (он пуст или стоит в повторённом "
                                  "разделе [update]): так проверка подписи не отключается");
}

}  // namespace

std::string ReleaseSignatureProblem(const std::string& address, const std::string& release_path,
                                    const std::string& file, http::HttpClient* client) {
  const std::string key = norv::ConfigPublicKey();
  if (key.empty()) return BlankKeyProblem(address, client);
  std::string bytes;
  try {
    bytes = platform::ReadWholeFile(file);
  } catch (const platform::SystemError& e) {
    return ProblemText(address, e.what());
  }
  std::unique_ptr<http::HttpClient> own;
  if (!client) {
    own = http::CreateHttpClient();
    client = own.get();
  }
  return ReleaseSignatureProblem(key, address, release_path, bytes, *client);
}

}  // namespace norv
