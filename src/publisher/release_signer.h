#pragma once
// The publisher's side of signed releases (the message and the files it covers: see
// common/release_signature.h).
#include <optional>
#include <string>

#include "platform/signature.h"

namespace norv {

// Names the publisher's private key (PEM, PKCS#8).
inline constexpr const char* kSigningKeyVariable = "UPDATENORV_SIGNING_KEY";
// Days the release's FRESHNESS.XML holds; -mkver and -mkrel write one only when it is set.
inline constexpr const char* kExpiryDaysVariable = "UPDATENORV_EXPIRY_DAYS";

// True when `path` names `folder` itself or something below it, links resolved where
// they exist; letter case is ignored, so a doubt counts as inside.
bool LiesInside(const std::string& path, const std::string& folder);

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
  // The key's file, as it was named.
  const std::string& path() const { return path_; }

 private:
  ReleaseSigner(platform::SigningKey key, std::string path) : key_(std::move(key)), path_(std::move(path)) {}
  platform::SigningKey key_;
  std::string path_;
};

// Why the file `path` must not be published: it is the signing key (the same file, through
// any link), or it holds a private key (PEM, or DER of PKCS#8 or SEC1); "" when neither.
std::string SecretInFile(const std::string& path, const std::optional<ReleaseSigner>& signer);

}  // namespace norv
