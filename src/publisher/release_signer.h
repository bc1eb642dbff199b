#pragma once
// The publisher's side of signed releases (the message and the files it covers: see
// common/release_signature.h).
#include <optional>
#include <string>

#include "platform/signature.h"

namespace norv {

// Names the publisher's private key (PEM, PKCS#8).
inline constexpr const char* kSigningKeyVariable = "UPDATENORV_SIGNING_KEY";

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

 private:
  explicit ReleaseSigner(platform::SigningKey key) : key_(std::move(key)) {}
  platform::SigningKey key_;
};

}  // namespace norv
