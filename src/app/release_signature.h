#pragma once
// Signed releases. The publisher signs the release files that clients act on before they
// can check anything else: the version descriptor, each version's manifest, and the
// updater copy; the installation files are covered by the manifest's digests and sizes.
//
// The message signed for a file at path P of the release root (levels joined with "/") is
//   "UpdateNorv signature 1" LF P LF <the file's bytes>
// and its DER signature lies beside the file as "<file>.sig", so that
//   openssl dgst -sha256 -verify pub.pem -signature F.sig <message>
// checks it. Binding P means that one version's manifest cannot pass for another's, nor a
// descriptor for a manifest.
#include <optional>
#include <string>

#include "platform/signature.h"

namespace norv {

namespace http {
class HttpClient;
}

inline constexpr const char* kSignatureSuffix = ".sig";
// Names the publisher's private key (PEM, PKCS#8).
inline constexpr const char* kSigningKeyVariable = "UPDATENORV_SIGNING_KEY";

std::string SignedMessage(const std::string& release_path, const std::string& file_bytes);

// Release paths of the signed files.
std::string DescriptorReleasePath();                                // "VERSION.XML"
std::string ManifestReleasePath(const std::string& version);        // "<version>/UPDATE.XML"
std::string UpdaterReleasePath(const std::string& upper_case_name);  // the copy's own name

// True when `path` names `folder` itself or something below it, links resolved where
// they exist; letter case is ignored, so a doubt counts as inside.
bool LiesInside(const std::string& path, const std::string& folder);

// The publisher's side.
class ReleaseSigner {
 public:
  // The key that UPDATENORV_SIGNING_KEY names; nullopt when the variable is unset or
  // empty. With `program_folder` given, a key inside that folder is refused (a release
  // would publish it). Throws SystemError with the message for the user when the key is
  // refused or cannot be read.
  static std::optional<ReleaseSigner> FromEnvironment(const std::string& program_folder = {});
  // The key in the file `key_path`, on the same terms.
  static ReleaseSigner FromFile(const std::string& key_path, const std::string& program_folder = {});

  // Writes "<file>.sig" for `file`, published at `release_path`. Throws SystemError.
  void Sign(const std::string& file, const std::string& release_path) const;

 private:
  explicit ReleaseSigner(platform::SigningKey key) : key_(std::move(key)) {}
  platform::SigningKey key_;
};

// The client's side: whether the release file at `release_path`, received from `address`
// and now held in `file`, carries the publisher's signature at "<address>.sig". Only
// when updconf.ini names the key ([update] PublicKey, base64 of the DER
// SubjectPublicKeyInfo); without it nothing is fetched and the result is "". Otherwise ""
// means the signature holds, and any other result is the message for the user, naming
// the file and what failed. `client` fetches the signature (a new one when null).
std::string ReleaseSignatureProblem(const std::string& address, const std::string& release_path,
                                    const std::string& file, http::HttpClient* client = nullptr);

// The same check with the key and the bytes at hand (the tests' entry).
std::string ReleaseSignatureProblem(const std::string& public_key_base64,
                                    const std::string& address, const std::string& release_path,
                                    const std::string& file_bytes, http::HttpClient& client);

}  // namespace norv
