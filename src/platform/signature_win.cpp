#include "platform/signature.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/error.h"

// CNG takes keys as its own blobs and signatures as r||s; the forms this service speaks
// (PKCS#8 PEM, SubjectPublicKeyInfo, DER signatures) are read and written here. The DER
// reader accepts only the strict encoding, as libcrypto does.

namespace norv::platform {

namespace {

constexpr size_t kCoordinate = 32;  // bytes of one P-256 coordinate, of d, of r and of s

const std::string kEcPublicKeyOid("\x2A\x86\x48\xCE\x3D\x02\x01", 7);   // 1.2.840.10045.2.1
const std::string kPrime256v1Oid("\x2A\x86\x48\xCE\x3D\x03\x01\x07", 8);  // 1.2.840.10045.3.1.7

[[noreturn]] void ThrowStatus(const std::string& what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  throw SystemError(what, std::string("CNG status ") + code);
}

// --- DER ------------------------------------------------------------------------------

class Der {
 public:
  explicit Der(const std::string& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  Der(const char* p, const char* end) : p_(p), end_(end) {}

  bool empty() const { return p_ == end_; }
  bool Peek(unsigned char tag) const { return p_ != end_ && static_cast<unsigned char>(*p_) == tag; }

  // The content of the next element, which must carry `tag`; false when it does not or
  // its length is not in the minimal form.
  bool Take(unsigned char tag, Der& content) {
    if (!Peek(tag) || end_ - p_ < 2) return false;
    const char* p = p_ + 1;
    size_t length = static_cast<unsigned char>(*p++);
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 2 || static_cast<size_t>(end_ - p) < bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(*p++);
      if (length < 0x80 || (bytes == 2 && length < 0x100)) return false;
    }
    if (static_cast<size_t>(end_ - p) < length) return false;
    content = Der(p, p + length);
    p_ = p + length;
    return true;
  }
  bool Take(unsigned char tag, std::string& content) {
    Der der(nullptr, nullptr);
    if (!Take(tag, der)) return false;
    content = der.Bytes();
    return true;
  }
  std::string Bytes() const { return std::string(p_, end_); }

 private:
  const char* p_;
  const char* end_;
};

// A positive INTEGER in its minimal form, as a big-endian number of 32 bytes.
bool TakeCoordinate(Der& der, std::string& value) {
  std::string bytes;
  if (!der.Take(0x02, bytes) || bytes.empty()) return false;
  if (static_cast<unsigned char>(bytes[0]) & 0x80) return false;  // negative
  if (bytes.size() > 1 && bytes[0] == 0 && !(static_cast<unsigned char>(bytes[1]) & 0x80))
    return false;  // not minimal
  if (bytes[0] == 0 && bytes.size() > 1) bytes.erase(0, 1);
  if (bytes.size() > kCoordinate) return false;
  value = std::string(kCoordinate - bytes.size(), '\0') + bytes;
  return true;
}

// The elements written here (a key, a signature) are shorter than 256 bytes.
std::string Element(unsigned char tag, const std::string& content) {
  if (content.size() > 0xFF) throw SystemError("слишком длинный элемент DER");
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    out += '\x81';
    out += static_cast<char>(content.size());
  }
  return out + content;
}

std::string IntegerElement(std::string value) {
  while (value.size() > 1 && value[0] == 0) value.erase(0, 1);
  if (static_cast<unsigned char>(value[0]) & 0x80) value.insert(value.begin(), '\0');
  return Element(0x02, value);
}

std::string AlgorithmIdentifier() {
  return Element(0x30, Element(0x06, kEcPublicKeyOid) + Element(0x06, kPrime256v1Oid));
}

// The algorithm of a key: id-ecPublicKey on the named curve P-256.
bool TakeAlgorithm(Der& der) {
  Der alg(nullptr, nullptr);
  std::string type, curve;
  return der.Take(0x30, alg) && alg.Take(0x06, type) && type == kEcPublicKeyOid &&
         alg.Take(0x06, curve) && curve == kPrime256v1Oid && alg.empty();
}

// The BIT STRING of an uncompressed point, 04 X Y; its X and Y.
bool TakePoint(Der& der, std::string& xy) {
  std::string bits;
  if (!der.Take(0x03, bits) || bits.size() != 2 + 2 * kCoordinate || bits[0] != 0 ||
      bits[1] != 4)
    return false;
  xy = bits.substr(2);
  return true;
}

// ECPrivateKey: version 1, d, optionally the curve [0] and the public point [1].
bool TakeEcPrivateKey(Der& der, bool curve_required, std::string& d, std::string& xy) {
  Der key(nullptr, nullptr);
  std::string version;
  if (!der.Take(0x30, key) || !key.Take(0x02, version) || version != std::string(1, '\x01') ||
      !key.Take(0x04, d) || d.size() != kCoordinate)
    return false;
  Der params(nullptr, nullptr);
  if (key.Take(0xA0, params)) {
    std::string curve;
    if (!params.Take(0x06, curve) || curve != kPrime256v1Oid || !params.empty()) return false;
  } else if (curve_required) {
    return false;
  }
  Der public_key(nullptr, nullptr);
  if (!key.Take(0xA1, public_key)) return false;  // CNG needs the point beside d
  return TakePoint(public_key, xy) && public_key.empty() && key.empty();
}

// The base64 body between the PEM lines "-----BEGIN <label>-----" and "-----END <label>-----".
bool PemBody(const std::string& pem, const std::string& label, std::string& der) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  const size_t b = pem.find(begin);
  if (b == std::string::npos) return false;
  const size_t e = pem.find(end, b);
  if (e == std::string::npos) return false;
  der = DecodeBase64(pem.substr(b + begin.size(), e - b - begin.size()));
  return true;
}

// --- CNG ------------------------------------------------------------------------------

class Algorithm {
 public:
  explicit Algorithm(const wchar_t* name) {
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle_, name, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("не удалось открыть алгоритм CNG", status);
  }
  ~Algorithm() { ::BCryptCloseAlgorithmProvider(handle_, 0); }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Key {
 public:
  Key(const wchar_t* blob_type, const std::string& blob) : algorithm_(BCRYPT_ECDSA_P256_ALGORITHM) {
    const NTSTATUS status = ::BCryptImportKeyPair(
        algorithm_.get(), nullptr, blob_type, &handle_,
        reinterpret_cast<PUCHAR>(const_cast<char*>(blob.data())), static_cast<ULONG>(blob.size()), 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("не удалось загрузить ключ", status);
  }
  ~Key() { ::BCryptDestroyKey(handle_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  Algorithm algorithm_;
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

std::string Sha256(const std::string& message) {
  Algorithm algorithm(BCRYPT_SHA256_ALGORITHM);
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = ::BCryptCreateHash(algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("не удалось вычислить хеш", status);
  struct HashGuard {
    BCRYPT_HASH_HANDLE h;
    ~HashGuard() { ::BCryptDestroyHash(h); }
  } guard{hash};
  // HashData takes a ULONG: large messages go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; at < message.size(); at += kPiece) {
    const size_t n = std::min(kPiece, message.size() - at);
    status = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data() + at)),
                              static_cast<ULONG>(n), 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("не удалось вычислить хеш", status);
  }
  std::string digest(32, '\0');
  status = ::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0);
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("не удалось вычислить хеш", status);
  return digest;
}

std::string EccBlob(ULONG magic, const std::string& key_material) {
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = magic;
  header.cbKey = kCoordinate;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + key_material;
}

}  // namespace

struct SigningKey::Impl {
  std::string xy;  // the public point
  std::unique_ptr<Key> key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

SigningKey SigningKey::FromPem(const std::string& pem) {
  std::string der, d, xy;
  bool ok = false;
  if (PemBody(pem, "PRIVATE KEY", der)) {
    // PKCS#8: version 0, the algorithm, and the ECPrivateKey in an OCTET STRING.
    Der top(der), info(nullptr, nullptr);
    std::string version, inner;
    ok = top.Take(0x30, info) && top.empty() && info.Take(0x02, version) &&
         version == std::string(1, '\0') && TakeAlgorithm(info) && info.Take(0x04, inner);
    if (ok) {
      Der inner_der(inner);
      ok = TakeEcPrivateKey(inner_der, /*curve_required=*/false, d, xy) && inner_der.empty();
    }
  } else if (PemBody(pem, "EC PRIVATE KEY", der)) {
    Der top(der);
    ok = TakeEcPrivateKey(top, /*curve_required=*/true, d, xy) && top.empty();
  }
  if (!ok) throw SystemError("ключ подписи не является незашифрованным ключом P-256 в формате PEM с открытой точкой");
  auto impl = std::make_unique<Impl>();
  impl->xy = xy;
  impl->key = std::make_unique<Key>(BCRYPT_ECCPRIVATE_BLOB,
                                    EccBlob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, xy + d));
  return SigningKey(std::move(impl));
}

std::string SigningKey::Sign(const std::string& message) const {
  std::string digest = Sha256(message);
  std::string raw(2 * kCoordinate, '\0');
  ULONG length = 0;
  const NTSTATUS status = ::BCryptSignHash(
      impl_->key->get(), nullptr, reinterpret_cast<PUCHAR>(digest.data()),
      static_cast<ULONG>(digest.size()), reinterpret_cast<PUCHAR>(raw.data()),
      static_cast<ULONG>(raw.size()), &length, 0);
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("не удалось подписать", status);
  if (length != raw.size()) throw SystemError("не удалось подписать", "unexpected signature length");
  return Element(0x30, IntegerElement(raw.substr(0, kCoordinate)) +
                           IntegerElement(raw.substr(kCoordinate)));
}

std::string SigningKey::PublicKeyDer() const {
  return Element(0x30, AlgorithmIdentifier() + Element(0x03, std::string("\x00\x04", 2) + impl_->xy));
}

bool VerifySignature(const std::string& public_key, const std::string& message,
                     const std::string& signature) {
  Der top(public_key), info(nullptr, nullptr);
  std::string xy;
  if (!top.Take(0x30, info) || !top.empty() || !TakeAlgorithm(info) || !TakePoint(info, xy) ||
      !info.empty())
    throw SystemError("открытый ключ не является ключом P-256 в формате DER (SubjectPublicKeyInfo)");
  Key key(BCRYPT_ECCPUBLIC_BLOB, EccBlob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, xy));

  Der sig_top(signature), sig(nullptr, nullptr);
  std::string r, s;
  if (!sig_top.Take(0x30, sig) || !sig_top.empty() || !TakeCoordinate(sig, r) ||
      !TakeCoordinate(sig, s) || !sig.empty())
    return false;
  std::string raw = r + s;
  std::string digest = Sha256(message);
  const NTSTATUS status = ::BCryptVerifySignature(
      key.get(), nullptr, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(raw.size()), 0);
  return BCRYPT_SUCCESS(status);
}

}  // namespace norv::platform
