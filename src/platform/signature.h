#pragma once
// Signatures of the system's own cryptography (OpenSSL's libcrypto on POSIX, CNG on
// Windows): ECDSA over P-256 with SHA-256. Keys and signatures travel in the forms the
// openssl tool reads and writes, so that either side can be checked with it:
//   private key: PEM, PKCS#8 ("-----BEGIN PRIVATE KEY-----"), not encrypted;
//   public key:  DER SubjectPublicKeyInfo;
//   signature:   DER (SEQUENCE of the two INTEGERs r and s).
#include <memory>
#include <string>

namespace norv::platform {

class SigningKey {
 public:
  // Throws SystemError when the text is not an unencrypted P-256 key of that form.
  static SigningKey FromPem(const std::string& pem);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // The DER signature of SHA-256(message). Throws SystemError.
  std::string Sign(const std::string& message) const;
  // The public half as DER SubjectPublicKeyInfo.
  std::string PublicKeyDer() const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `signature` (DER) is a valid signature of SHA-256(message) under `public_key`
// (DER SubjectPublicKeyInfo of a P-256 key). A signature that is not well-formed is simply
// not valid; a key that is not of that form throws SystemError.
bool VerifySignature(const std::string& public_key, const std::string& message,
                     const std::string& signature);

// Decodes base64 text (blanks and line breaks between the characters are allowed). Throws
// SystemError when it is not base64.
std::string DecodeBase64(const std::string& text);

}  // namespace norv::platform
