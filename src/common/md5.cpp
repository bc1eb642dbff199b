#include "common/md5.h"

#include <bit>
#include <cstring>

#include "platform/fs.h"

namespace {

// Bytes asked of the stream per read. Reading a cached 1 GiB file 4 KiB at a time (a
// system call each) costs about a sixth more CPU time than 64 KiB reads; 64 KiB still fits
// the stack of any of our threads.
constexpr size_t kReadSize = 64 * 1024;

#if defined(__GNUC__)
#define NORV_MD5_INLINE inline __attribute__((always_inline))
#else
#define NORV_MD5_INLINE inline
#endif

// The block's words, least significant byte first whatever the host's byte order.
NORV_MD5_INLINE uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big)
    w = (w >> 24) | ((w >> 8) & 0xff00u) | ((w << 8) & 0xff0000u) | (w << 24);
  return w;
}

// Zeroes memory that is dead afterwards. The empty asm statement claims to read it, so the
// compiler has to keep the stores instead of dropping them as useless.
inline void WipeBytes(void* p, size_t n) {
#if defined(__GNUC__)
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  auto* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
#endif
}

NORV_MD5_INLINE void StoreWord(uint8_t* p, uint32_t w) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

// Each step adds the message word and constant to `a` before the round function is known:
// `a` is four steps old, so that addition is off the chain that runs through `b`.
// The round functions are written so that `b`, the value just computed, enters last.
template <int S>
NORV_MD5_INLINE uint32_t StepF(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk) {
  a += xk;
  a += ((c ^ d) & b) ^ d;  // (b & c) | (~b & d)
  return std::rotl(a, S) + b;
}

template <int S>
NORV_MD5_INLINE uint32_t StepG(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk) {
  // (b & d) | (c & ~d): the two halves never share a bit, so they may be added, and the
  // half without `b` joins early.
  a += xk + (c & ~d);
  a += b & d;
  return std::rotl(a, S) + b;
}

template <int S>
NORV_MD5_INLINE uint32_t StepH(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk) {
  a += xk;
  a += b ^ (c ^ d);
  return std::rotl(a, S) + b;
}

template <int S>
NORV_MD5_INLINE uint32_t StepI(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk) {
  a += xk;
  a += c ^ (b | ~d);
  return std::rotl(a, S) + b;
}

// Compresses `blocks` consecutive 64-byte blocks. The chaining values stay in registers
// between blocks; the working copy of the message words is wiped once, after the last block
// (each block's words overwrite the previous block's).
NORV_MD5_INLINE void TransformBlocks(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t x[16];
  for (; blocks != 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) x[i] = LoadWord(data + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    a = StepF<7>(a, b, c, d, x[0] + 0xd76aa478u);
    d = StepF<12>(d, a, b, c, x[1] + 0xe8c7b756u);
    c = StepF<17>(c, d, a, b, x[2] + 0x242070dbu);
    b = StepF<22>(b, c, d, a, x[3] + 0xc1bdceeeu);
    a = StepF<7>(a, b, c, d, x[4] + 0xf57c0fafu);
    d = StepF<12>(d, a, b, c, x[5] + 0x4787c62au);
    c = StepF<17>(c, d, a, b, x[6] + 0xa8304613u);
    b = StepF<22>(b, c, d, a, x[7] + 0xfd469501u);
    a = StepF<7>(a, b, c, d, x[8] + 0x698098d8u);
    d = StepF<12>(d, a, b, c, x[9] + 0x8b44f7afu);
    c = StepF<17>(c, d, a, b, x[10] + 0xffff5bb1u);
    b = StepF<22>(b, c, d, a, x[11] + 0x895cd7beu);
    a = StepF<7>(a, b, c, d, x[12] + 0x6b901122u);
    d = StepF<12>(d, a, b, c, x[13] + 0xfd987193u);
    c = StepF<17>(c, d, a, b, x[14] + 0xa679438eu);
    b = StepF<22>(b, c, d, a, x[15] + 0x49b40821u);

    a = StepG<5>(a, b, c, d, x[1] + 0xf61e2562u);
    d = StepG<9>(d, a, b, c, x[6] + 0xc040b340u);
    c = StepG<14>(c, d, a, b, x[11] + 0x265e5a51u);
    b = StepG<20>(b, c, d, a, x[0] + 0xe9b6c7aau);
    a = StepG<5>(a, b, c, d, x[5] + 0xd62f105du);
    d = StepG<9>(d, a, b, c, x[10] + 0x02441453u);
    c = StepG<14>(c, d, a, b, x[15] + 0xd8a1e681u);
    b = StepG<20>(b, c, d, a, x[4] + 0xe7d3fbc8u);
    a = StepG<5>(a, b, c, d, x[9] + 0x21e1cde6u);
    d = StepG<9>(d, a, b, c, x[14] + 0xc33707d6u);
    c = StepG<14>(c, d, a, b, x[3] + 0xf4d50d87u);
    b = StepG<20>(b, c, d, a, x[8] + 0x455a14edu);
    a = StepG<5>(a, b, c, d, x[13] + 0xa9e3e905u);
    d = StepG<9>(d, a, b, c, x[2] + 0xfcefa3f8u);
    c = StepG<14>(c, d, a, b, x[7] + 0x676f02d9u);
    b = StepG<20>(b, c, d, a, x[12] + 0x8d2a4c8au);

    a = StepH<4>(a, b, c, d, x[5] + 0xfffa3942u);
    d = StepH<11>(d, a, b, c, x[8] + 0x8771f681u);
    c = StepH<16>(c, d, a, b, x[11] + 0x6d9d6122u);
    b = StepH<23>(b, c, d, a, x[14] + 0xfde5380cu);
    a = StepH<4>(a, b, c, d, x[1] + 0xa4beea44u);
    d = StepH<11>(d, a, b, c, x[4] + 0x4bdecfa9u);
    c = StepH<16>(c, d, a, b, x[7] + 0xf6bb4b60u);
    b = StepH<23>(b, c, d, a, x[10] + 0xbebfbc70u);
    a = StepH<4>(a, b, c, d, x[13] + 0x289b7ec6u);
    d = StepH<11>(d, a, b, c, x[0] + 0xeaa127fau);
    c = StepH<16>(c, d, a, b, x[3] + 0xd4ef3085u);
    b = StepH<23>(b, c, d, a, x[6] + 0x04881d05u);
    a = StepH<4>(a, b, c, d, x[9] + 0xd9d4d039u);
    d = StepH<11>(d, a, b, c, x[12] + 0xe6db99e5u);
    c = StepH<16>(c, d, a, b, x[15] + 0x1fa27cf8u);
    b = StepH<23>(b, c, d, a, x[2] + 0xc4ac5665u);

    a = StepI<6>(a, b, c, d, x[0] + 0xf4292244u);
    d = StepI<10>(d, a, b, c, x[7] + 0x432aff97u);
    c = StepI<15>(c, d, a, b, x[14] + 0xab9423a7u);
    b = StepI<21>(b, c, d, a, x[5] + 0xfc93a039u);
    a = StepI<6>(a, b, c, d, x[12] + 0x655b59c3u);
    d = StepI<10>(d, a, b, c, x[3] + 0x8f0ccc92u);
    c = StepI<15>(c, d, a, b, x[10] + 0xffeff47du);
    b = StepI<21>(b, c, d, a, x[1] + 0x85845dd1u);
    a = StepI<6>(a, b, c, d, x[8] + 0x6fa87e4fu);
    d = StepI<10>(d, a, b, c, x[15] + 0xfe2ce6e0u);
    c = StepI<15>(c, d, a, b, x[6] + 0xa3014314u);
    b = StepI<21>(b, c, d, a, x[13] + 0x4e0811a1u);
    a = StepI<6>(a, b, c, d, x[4] + 0xf7537e82u);
    d = StepI<10>(d, a, b, c, x[11] + 0xbd3af235u);
    c = StepI<15>(c, d, a, b, x[2] + 0x2ad7d2bbu);
    b = StepI<21>(b, c, d, a, x[9] + 0xeb86d391u);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  WipeBytes(x, sizeof x);
}

}  // namespace

void MD5Init(TMD5Context& context) {
  context.state[0] = 0x67452301u;
  context.state[1] = 0xefcdab89u;
  context.state[2] = 0x98badcfeu;
  context.state[3] = 0x10325476u;
  context.count[0] = 0;
  context.count[1] = 0;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

bool MD5Checkpoint(const TMD5Context& context, TMD5Checkpoint& out) {
  const uint64_t bits = (uint64_t{context.count[1]} << 32) | context.count[0];
  if (bits % 512 != 0) return false;
  out.offset = static_cast<int64_t>(bits / 8);
  std::memcpy(out.state, context.state, sizeof out.state);
  return true;
}

void MD5Resume(TMD5Context& context, const TMD5Checkpoint& checkpoint) {
  MD5Init(context);
  std::memcpy(context.state, checkpoint.state, sizeof context.state);
  const uint64_t bits = static_cast<uint64_t>(checkpoint.offset) * 8;
  context.count[0] = static_cast<uint32_t>(bits);
  context.count[1] = static_cast<uint32_t>(bits >> 32);
}

void MD5Transform(uint32_t state[4], const uint8_t block[64]) { TransformBlocks(state, block, 1); }

void MD5Update(TMD5Context& context, const void* input, size_t length) {
  const auto* in = static_cast<const uint8_t*>(input);
  const size_t index = (context.count[0] >> 3) & 63;

  // The bit count is kept modulo 2^64, so streams of 4 GiB and more count right.
  const uint64_t bits = ((uint64_t{context.count[1]} << 32) | context.count[0]) +
                        (static_cast<uint64_t>(length) << 3);
  context.count[0] = static_cast<uint32_t>(bits);
  context.count[1] = static_cast<uint32_t>(bits >> 32);

  const size_t part = 64 - index;
  size_t i = 0;
  if (length >= part) {
    std::memcpy(context.buffer + index, in, part);
    TransformBlocks(context.state, context.buffer, 1);
    i = part;
    // Whole blocks straight from the caller's bytes.
    const size_t blocks = (length - i) / 64;
    if (blocks != 0) TransformBlocks(context.state, in + i, blocks);
    i += blocks * 64;
    std::memcpy(context.buffer, in + i, length - i);
  } else {
    std::memcpy(context.buffer + index, in, length);
  }
}

void MD5Final(TMD5Digest digest, TMD5Context& context) {
  uint8_t bits[8];
  StoreWord(bits, context.count[0]);
  StoreWord(bits + 4, context.count[1]);

  static constexpr uint8_t kPadding[64] = {0x80};
  const size_t index = (context.count[0] >> 3) & 63;
  MD5Update(context, kPadding, index < 56 ? 56 - index : 120 - index);
  MD5Update(context, bits, 8);

  for (int i = 0; i < 4; ++i) StoreWord(digest + 4 * i, context.state[i]);
  WipeBytes(&context, sizeof context);
}

namespace {

// Puts a stream back where it was when the digest leaves by an error; the normal way out
// restores it itself, so that a failing seek is reported there.
class PositionGuard {
 public:
  PositionGuard(norv::platform::InputFile& stream, int64_t position)
      : stream_(stream), position_(position) {}
  ~PositionGuard() {
    if (!armed_) return;
    try {
      stream_.Seek(position_);
    } catch (...) {
      // The error that brought us here is the one the caller hears about.
    }
  }
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;

  void Restore() {
    armed_ = false;
    stream_.Seek(position_);
  }

 private:
  norv::platform::InputFile& stream_;
  int64_t position_;
  bool armed_ = true;
};

}  // namespace

void MD5Stream(norv::platform::InputFile& stream, TMD5Digest digest) {
  TMD5Context context;
  MD5Init(context);
  const int64_t size = stream.Size();
  const int64_t position = stream.Position();
  PositionGuard guard(stream, position);
  stream.Seek(0);
  stream.AdviseSequential();

  alignas(64) uint8_t buffer[kReadSize];
  int64_t total = 0;
  for (;;) {
    const size_t n = stream.Read(buffer, sizeof buffer);
    if (n == 0) break;
    MD5Update(context, buffer, n);
    total += static_cast<int64_t>(n);
    if (total == size) break;
  }
  guard.Restore();
  MD5Final(digest, context);
}

void MD5File(const std::string& file_name, TMD5Digest digest) {
  norv::platform::InputFile file(file_name);
  MD5Stream(file, digest);
}

std::string MD5DigestToStr(const TMD5Digest digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}
