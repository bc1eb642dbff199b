#pragma once
// Digests of many files on all cores: the result keeps the input order while the work is
// scheduled largest file first, so one big file does not finish alone at the end. Each
// file is opened once; its size and facts come from that open. What the listing told of a
// file (its size, its facts) spares a look at it before.
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/etc_func.h"
#include "common/md5.h"
#include "platform/file_identity.h"

namespace norv {

// Small and of fixed size: a folder of many files keeps one per file.
struct HashedFile {
  int64_t size = -1;  // from the open that was hashed (or the facts a known digest matched)
  // Of the open that was hashed; none when it failed or the digest was known.
  std::unique_ptr<platform::FileFacts> facts;
  uint8_t digest_bytes[16] = {};
  bool has_digest = false;
  bool reused = false;  // the digest came from `known`, the file was not read

  // 32 upper-case hexadecimal digits; "" when the file cannot be read.
  std::string digest() const;
  // Takes 32 upper-case hexadecimal digits; anything else leaves no digest.
  void SetDigest(const std::string& text);
};

struct HashOptions {
  // Runs on the calling thread about every 50 ms while the others work (the window's
  // messages), and after the last file.
  std::function<void()> idle;
  // Bytes read so far of the bytes to read, on the calling thread with `idle`.
  std::function<void(int64_t hashed, int64_t total)> progress;
  // Asked on the calling thread or on workers (so it must be safe to call concurrently)
  // with a file's index and its current facts: a digest known for exactly that state spares
  // reading it.
  std::function<std::optional<std::string>(size_t index, const platform::FileFacts& facts)> known;
  // Put before every listed path (a listing kept relative to its folder).
  std::string root;
  // False: the facts of each open are not wanted (no record of digests is kept), which
  // spares a look at every file: each is read up to the size its listing told, and its size
  // is what was read.
  bool facts_of_open = true;
  // Given, it receives (on a worker, so it must be safe to call concurrently) the digest's
  // state every CheckpointStep(size) bytes on the way through each large file hashed
  // (kCheckpointFrom bytes and more), with the file's index.
  std::function<void(size_t index, std::vector<TMD5Checkpoint> points)> checkpoints;
};

inline constexpr int64_t kCheckpointFrom = int64_t{4} << 20;
// About 64 checkpoints a file, none closer than 1 MiB, on whole reads of 64 KiB.
inline int64_t CheckpointStep(int64_t size) {
  constexpr int64_t kRead = 64 << 10;
  return std::max<int64_t>(int64_t{1} << 20, (size / 64 + kRead - 1) / kRead * kRead);
}

std::vector<HashedFile> HashFilesInParallel(const Listing& files,
                                            const HashOptions& options = {});

}  // namespace norv
