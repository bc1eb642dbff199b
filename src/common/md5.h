#pragma once
// MD5 message digest (RFC 1321) of byte buffers, streams and files.
#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::platform {
class InputFile;
}

struct TMD5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits absorbed, low word first (a 64-bit count: files over 4 GiB work)
  uint8_t buffer[64];
};

using TMD5Digest = uint8_t[16];

// The state of a digest after the first `offset` bytes of a stream (a multiple of 64, where
// nothing waits in the context's buffer): digesting can go on from there, so a stream that
// begins as a known one needs only its rest digested.
struct TMD5Checkpoint {
  int64_t offset = 0;
  uint32_t state[4] = {};
};

void MD5Init(TMD5Context& context);
// The context's checkpoint; false when bytes wait in its buffer (no multiple of 64 yet).
bool MD5Checkpoint(const TMD5Context& context, TMD5Checkpoint& out);
// A context as it was after the checkpoint's bytes.
void MD5Resume(TMD5Context& context, const TMD5Checkpoint& checkpoint);
void MD5Update(TMD5Context& context, const void* input, size_t length);
void MD5Final(TMD5Digest digest, TMD5Context& context);  // also wipes the context
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

// Digest of the whole stream from its first byte; its position is restored afterwards,
// also when a read throws (the error then reaches the caller).
void MD5Stream(norv::platform::InputFile& stream, TMD5Digest digest);
// Opens the file for reading and digests it; throws platform::SystemError when it cannot
// be opened.
void MD5File(const std::string& file_name, TMD5Digest digest);
// 32 upper-case hexadecimal digits.
std::string MD5DigestToStr(const TMD5Digest digest);
