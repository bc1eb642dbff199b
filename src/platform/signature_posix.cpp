#include "platform/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/error.h"

namespace norv::platform {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// `what` for the user, libcrypto's reason as the detail; its error queue emptied.
[[noreturn]] void ThrowCryptoError(const std::string& what) {
  std::string reason;
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    reason = buffer;
  }
  ERR_clear_error();
  throw SystemError(what, reason);
}

// Only P-256 keys: the one curve both systems' libraries are asked to handle.
void RequireP256(EVP_PKEY* key, const std::string& what) {
  char group[64] = {};
  size_t length = 0;
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    throw SystemError(what + " не является ключом P-256");
  }
}

// Refuses to ask for a pass phrase: a key that is encrypted cannot be read here.
int NoPassphrase(char*, int, int, void*) { return -1; }

Pkey PublicKeyFromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) ThrowCryptoError("открытый ключ не является ключом в формате DER (SubjectPublicKeyInfo)");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    throw SystemError("за открытым ключом следуют лишние байты");
  }
  RequireP256(key.get(), "открытый ключ");
  // The point uncompressed, as "openssl pkey -pubout" writes it: the one form that both
  // systems read alike.
  constexpr size_t kUncompressedP256Length = 91;
  if (der.size() != kUncompressedP256Length) throw SystemError("открытый ключ записан в сжатой форме, нужна несжатая (как её пишет openssl pkey -pubout)");
  return key;
}

}  // namespace

struct SigningKey::Impl {
  Pkey key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

SigningKey SigningKey::FromPem(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) ThrowCryptoError("недостаточно памяти");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) ThrowCryptoError("ключ подписи не является незашифрованным ключом в формате PEM");
  RequireP256(key.get(), "ключ подписи");
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return SigningKey(std::move(impl));
}

std::string SigningKey::Sign(const std::string& message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    ThrowCryptoError("не удалось подписать");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    ThrowCryptoError("не удалось подписать");
  signature.resize(length);
  return signature;
}

std::string SigningKey::PublicKeyDer() const {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(impl_->key.get(), &der);
  if (length <= 0) ThrowCryptoError("не удалось записать открытый ключ");
  std::string result(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return result;
}

bool VerifySignature(const std::string& public_key, const std::string& message,
                     const std::string& signature) {
  Pkey key = PublicKeyFromDer(public_key);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    ThrowCryptoError("не удалось проверить подпись");
  const int result = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // 0: wrong signature; below 0: not even a well-formed one. Both are "not valid".
  ERR_clear_error();
  return result == 1;
}

}  // namespace norv::platform
