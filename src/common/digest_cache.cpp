#include "common/digest_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "common/etc_func.h"
#include "common/md5.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace norv {

namespace {

// Format: magic, the program folder (length + bytes), the number of records, each record
// (name length + name, size, modification and change times, device, file id, digest
// text), then the MD5 of everything before it. Integers little-endian.
constexpr char kMagic[8] = {'N', 'O', 'R', 'V', 'D', 'G', 'C', '1'};
constexpr size_t kDigestChars = 32;
constexpr int64_t kMaxCacheBytes = int64_t{1} << 30;  // the state folder is the user's own

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, const std::string& text) {
  PutU64(out, text.size());
  out += text;
}

class Reader {
 public:
  Reader(const std::string& bytes, size_t end) : bytes_(bytes), end_(end) {}
  bool U64(uint64_t& v) {
    if (end_ - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    pos_ += 8;
    return true;
  }
  bool I64(int64_t& v) {
    uint64_t u;
    if (!U64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool Bytes(size_t n, std::string& out) {
    if (end_ - pos_ < n) return false;
    out.assign(bytes_, pos_, n);
    pos_ += n;
    return true;
  }
  bool Text(std::string& out) {
    uint64_t n;
    return U64(n) && n <= end_ - pos_ && Bytes(static_cast<size_t>(n), out);
  }
  bool AtEnd() const { return pos_ == end_; }

 private:
  const std::string& bytes_;
  size_t end_;
  size_t pos_ = 0;
};

std::string Checksum(const char* data, size_t size) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, data, size);
  TMD5Digest digest;
  MD5Final(digest, context);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Creates the folder and its missing parents; true when it exists afterwards.

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

}  // namespace

struct DigestCache::Pending {
  explicit Pending(const std::string& path)
      : file(path, platform::OutputFile::Mode::kCreateNew) {}
  platform::OutputFile file;
};

DigestCache::DigestCache(const std::string& program_folder, const std::string& state)
    : folder_(program_folder) {
  // Inside the program folder the cache would be listed in the manifest and deleted by
  // the next run. Compared without regard to letter case: on a file system that tells
  // case apart, the cost of a false match is only a full hash.
  if (state.empty() ||
      platform::UpperCase(state).rfind(platform::UpperCase(folder_), 0) == 0)
    return;
  if (!ForceDirectories(state)) return;
  path_ = state + "digests-" + Hex(Checksum(folder_.data(), folder_.size())) + ".bin";

  // The new cache file is created now: its time stamp, from the same clock as the files',
  // marks the start of the run. A file changed at or after it may change again within the
  // same tick without its times showing it, so it is not recorded.
  std::random_device random;
  for (int attempt = 0; attempt < 4 && !pending_; ++attempt) {
    temp_path_ = path_ + "." + std::to_string(random()) + ".tmp";
    try {
      pending_ = std::make_unique<Pending>(temp_path_);
    } catch (const platform::SystemError&) {
    }
  }
  const std::optional<platform::FileFacts> start =
      pending_ ? platform::FileFactsOf(temp_path_) : std::nullopt;
  if (!start) {
    pending_.reset();
    if (!temp_path_.empty()) platform::RemoveFile(temp_path_);
    path_.clear();
    return;
  }
  fresh_from_ns_ = std::min(start->mtime_ns, start->ctime_ns);

  if (platform::GetEnv(kFullCheckVariable).value_or("") != "1") Load();
}

DigestCache::~DigestCache() {
  if (!pending_) return;
  pending_.reset();
  platform::RemoveFile(temp_path_);
}

void DigestCache::Load() {
  const std::optional<platform::FileFacts> facts = platform::FileFactsOf(path_);
  if (!facts || facts->size > kMaxCacheBytes) return;
  std::string bytes;
  try {
    bytes = platform::ReadWholeFile(path_);
  } catch (const platform::SystemError&) {
    return;
  }
  constexpr size_t kChecksumSize = 16;
  if (bytes.size() < sizeof kMagic + kChecksumSize) return;
  const size_t body = bytes.size() - kChecksumSize;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      Checksum(bytes.data(), body) != bytes.substr(body))
    return;

  Reader in(bytes, body);
  std::string skip, folder;
  uint64_t count;
  if (!in.Bytes(sizeof kMagic, skip) || !in.Text(folder) || folder != folder_ || !in.U64(count))
    return;
  Entries entries;
  // Each record takes more than 50 bytes: a damaged count cannot make the table huge.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, body / 50)));
  for (uint64_t i = 0; i < count; ++i) {
    std::string name;
    Entry entry;
    platform::FileFacts& f = entry.facts;
    if (!in.Text(name) || !in.I64(f.size) || !in.I64(f.mtime_ns) || !in.I64(f.ctime_ns) ||
        !in.U64(f.device) || !in.U64(f.file_id) || !in.Bytes(kDigestChars, entry.digest))
      return;
    entries.insert_or_assign(std::move(name), std::move(entry));
  }
  if (in.AtEnd()) old_ = std::move(entries);
}

std::optional<std::string> DigestCache::Find(const std::string& name,
                                             const platform::FileFacts& facts) const {
  const auto it = old_.find(name);
  if (it == old_.end() || !(it->second.facts == facts)) return std::nullopt;
  it->second.found = true;
  return it->second.digest;
}

void DigestCache::Record(const std::string& name, const platform::FileFacts& facts,
                         const std::string& digest) {
  if (!pending_ || digest.size() != kDigestChars) return;
  if (facts.mtime_ns >= fresh_from_ns_ || facts.ctime_ns >= fresh_from_ns_) return;
  // The new record takes the place of whatever Find returned for the name.
  if (const auto old = old_.find(name); old != old_.end()) old->second.found = false;
  new_.insert_or_assign(name, Entry{facts, digest});
}

void DigestCache::Save() noexcept {
  if (!pending_) return;
  try {
    // The records found again (and not recorded anew) go on as they are.
    size_t kept = 0;
    for (const auto& [name, entry] : old_) kept += entry.found;
    if (new_.empty() && kept == old_.size() && !old_.empty()) {  // nothing changed
      pending_.reset();
      platform::RemoveFile(temp_path_);
      return;
    }
    std::string out(kMagic, sizeof kMagic);
    PutText(out, folder_);
    PutU64(out, new_.size() + kept);
    auto put = [&](const std::string& name, const Entry& entry) {
      PutText(out, name);
      const platform::FileFacts& f = entry.facts;
      PutU64(out, static_cast<uint64_t>(f.size));
      PutU64(out, static_cast<uint64_t>(f.mtime_ns));
      PutU64(out, static_cast<uint64_t>(f.ctime_ns));
      PutU64(out, f.device);
      PutU64(out, f.file_id);
      out += entry.digest;
    };
    for (const auto& [name, entry] : new_) put(name, entry);
    for (const auto& [name, entry] : old_)
      if (entry.found) put(name, entry);
    out += Checksum(out.data(), out.size());
    pending_->file.Write(out.data(), out.size());
    pending_->file.Close();
    pending_.reset();
    if (!platform::RenameReplacing(temp_path_, path_)) platform::RemoveFile(temp_path_);
  } catch (...) {
    pending_.reset();
    platform::RemoveFile(temp_path_);
  }
}

}  // namespace norv
