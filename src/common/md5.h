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

void MD5Init(TMD5Context& context);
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
