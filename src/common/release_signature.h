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
#include <string>

#include "common/release_layout.h"

namespace norv {

namespace http {
class HttpClient;
}

inline constexpr const char* kSignatureSuffix = ".sig";

std::string SignedMessage(const std::string& release_path, const std::string& file_bytes);

// Why the configured public key (base64 of DER) cannot be used, for the user; "" when it can.
std::string PublicKeyProblem(const std::string& public_key_base64);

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
