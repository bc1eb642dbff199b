#include "common/digest_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>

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

// Checkpoints, in a file of their own beside the cache: magic, the program folder, the
// number of records, each record (name, the five facts, the number of checkpoints, each as
// offset and the four state words), then the MD5 of everything before it. Only large files
// have them: the file is small.
constexpr char kPointsMagic[8] = {'N', 'O', 'R', 'V', 'D', 'G', 'P', '1'};
constexpr int64_t kMaxPointsBytes = int64_t{16} << 20;
constexpr uint64_t kMaxPointsPerFile = 1024;

// Writes through one buffer and keeps the checksum of everything written so far.
class Writer {
 public:
  explicit Writer(platform::OutputFile& file) : file_(file) { MD5Init(context_); }
  void Bytes(const void* data, size_t n) {
    MD5Update(context_, data, n);
    const char* p = static_cast<const char*>(data);
    buffer_.append(p, n);
    if (buffer_.size() >= kBuffer) Flush();
  }
  void U64(uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    Bytes(bytes, sizeof bytes);
  }
  void Text(std::string_view text) {
    U64(text.size());
    Bytes(text.data(), text.size());
  }
  // The start of every file of the cache: its magic, the program folder, the records' count.
  void Head(const char (&magic)[8], std::string_view folder, uint64_t count) {
    Bytes(magic, sizeof magic);
    Text(folder);
    U64(count);
  }
  void Facts(const platform::FileFacts& f) {
    U64(static_cast<uint64_t>(f.size));
    U64(static_cast<uint64_t>(f.mtime_ns));
    U64(static_cast<uint64_t>(f.ctime_ns));
    U64(f.device);
    U64(f.file_id);
  }
  // The checksum after everything else, then the rest of the buffer to the file.
  void Finish() {
    TMD5Digest digest;
    MD5Final(digest, context_);
    buffer_.append(reinterpret_cast<const char*>(digest), sizeof digest);
    Flush();
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  void Flush() {
    file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  platform::OutputFile& file_;
  TMD5Context context_;
  std::string buffer_;
};

// Reads the first `body` bytes of a file through one buffer, keeping their checksum.
class Reader {
 public:
  Reader(platform::InputFile& file, uint64_t body) : file_(file), left_(body) { MD5Init(context_); }
  // False when fewer than n bytes of the body are left.
  bool Bytes(char* out, uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    while (n > 0) {
      if (at_ == buffer_.size()) Fill();
      const size_t part = static_cast<size_t>(std::min<uint64_t>(n, buffer_.size() - at_));
      std::memcpy(out, buffer_.data() + at_, part);
      MD5Update(context_, buffer_.data() + at_, part);
      at_ += part;
      out += part;
      n -= part;
    }
    return true;
  }
  bool U64(uint64_t& v) {
    unsigned char bytes[8];
    if (!Bytes(reinterpret_cast<char*>(bytes), 8)) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
    return true;
  }
  bool I64(int64_t& v) {
    uint64_t u;
    if (!U64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  // A length, then that many bytes appended to `out`.
  bool Text(std::string& out) {
    uint64_t n;
    if (!U64(n) || n > left_) return false;
    const size_t from = out.size();
    out.resize(from + static_cast<size_t>(n));
    return Bytes(out.data() + from, n);
  }
  bool Facts(platform::FileFacts& f) {
    return I64(f.size) && I64(f.mtime_ns) && I64(f.ctime_ns) && U64(f.device) && U64(f.file_id);
  }
  bool AtEnd() const { return left_ == 0; }
  // The checksum of the body, read to its end.
  std::string Checksum() {
    TMD5Digest digest;
    MD5Final(digest, context_);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  // The bytes after the body.
  std::string Rest(size_t n) {
    std::string rest;
    while (rest.size() < n) {
      if (at_ == buffer_.size()) Fill();
      const size_t part = std::min(n - rest.size(), buffer_.size() - at_);
      rest.append(buffer_.data() + at_, part);
      at_ += part;
    }
    return rest;
  }

 private:
  void Fill() {
    buffer_.resize(64 * 1024);
    const size_t n = file_.Read(buffer_.data(), buffer_.size());
    if (n == 0) throw std::runtime_error("digest cache: cut short");
    buffer_.resize(n);
    at_ = 0;
  }
  platform::InputFile& file_;
  uint64_t left_;
  TMD5Context context_;
  std::string buffer_;
  size_t at_ = 0;
};

// A digest is kept as its 16 bytes and written as the text it came as: 32 upper-case
// hexadecimal digits, the only form this program writes.
int HexValue(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

bool DigestBytes(std::string_view text, uint8_t (&bytes)[16]) {
  if (text.size() != kDigestChars) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool IsDigestText(std::string_view text) {
  uint8_t bytes[16];
  return DigestBytes(text, bytes);
}

std::string DigestText(const uint8_t (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(kDigestChars, '0');
  for (size_t i = 0; i < 16; ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return text;
}

// Reads a file written through Writer: `magic`, the program folder (which must be
// `folder`), the count of records, the records — `records(in, count, body)` reads them and
// says whether they were sound — and the MD5 of everything before it. Read as it streams
// from the disk. False for a file that is missing, unreadable, cut short, of another form
// or folder, longer than `max_bytes`, or damaged.
template <typename ReadRecords>
bool ReadCacheFile(const std::string& path, const char (&magic)[8], const std::string& folder, int64_t max_bytes,
                   const ReadRecords& records) {
  constexpr size_t kChecksumSize = 16;
  try {
    if (!platform::FileExists(path)) return false;
    platform::InputFile file(path);
    const int64_t size = file.Size();
    if (size < static_cast<int64_t>(sizeof magic + kChecksumSize) || size > max_bytes) return false;
    const uint64_t body = static_cast<uint64_t>(size) - kChecksumSize;
    Reader in(file, body);
    char read_magic[sizeof magic];
    std::string read_folder;
    uint64_t count;
    if (!in.Bytes(read_magic, sizeof read_magic) || std::memcmp(read_magic, magic, sizeof magic) != 0 ||
        !in.Text(read_folder) || read_folder != folder || !in.U64(count) || !records(in, count, body))
      return false;
    return in.AtEnd() && in.Checksum() == in.Rest(kChecksumSize);
  } catch (const std::exception&) {
    return false;  // unreadable or cut short: a full hash, nothing worse
  }
}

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

std::string DigestCache::CachePath(const std::string& folder, const std::string& state) {
  return state + "digests-" + Hex(Checksum(folder.data(), folder.size())) + ".bin";
}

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
  path_ = CachePath(folder_, state);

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

  if (platform::GetEnv(kFullCheckVariable).value_or("") != "1") {
    Load();
    old_points_ = LoadPoints(PointsPath(path_), folder_);
  }
}

DigestCache::~DigestCache() {
  if (!pending_) return;
  pending_.reset();
  platform::RemoveFile(temp_path_);
}

const DigestCache::Entry* DigestCache::Records::Lookup(std::string_view name) const {
  const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                   [&](const Entry& e, std::string_view n) { return Name(e) < n; });
  return it != entries.end() && Name(*it) == name ? &*it : nullptr;
}

bool DigestCache::Records::Add(std::string_view name, const platform::FileFacts& facts, std::string_view digest) {
  uint8_t bytes[16];
  if (!DigestBytes(digest, bytes)) return false;
  Entry& e = entries.emplace_back();
  e.name_at = static_cast<uint32_t>(names.size());
  e.name_size = static_cast<uint32_t>(name.size());
  names += name;
  e.facts = facts;
  std::memcpy(e.digest, bytes, sizeof bytes);
  return true;
}

void DigestCache::Records::Sort() {
  const auto less = [&](const Entry& a, const Entry& b) { return Name(a) < Name(b); };
  if (!std::is_sorted(entries.begin(), entries.end(), less))
    std::stable_sort(entries.begin(), entries.end(), less);
  // Of a name recorded twice, the later record holds.
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && Name(entries[i]) == Name(entries[i + 1])) continue;
    entries[out++] = entries[i];
  }
  entries.resize(out);
}

void DigestCache::Load() {
  Records records;
  const bool sound = ReadCacheFile(path_, kMagic, folder_, kMaxCacheBytes, [&](Reader& in, uint64_t count, uint64_t body) {
    // Each record takes 81 bytes and its name: a damaged count cannot make the table huge,
    // and the names take at most what is left of the file.
    constexpr uint64_t kFixed = 8 + 5 * 8 + kDigestChars;
    records.entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, body / kFixed)));
    if (count <= body / kFixed) records.names.reserve(static_cast<size_t>(body - count * kFixed));
    std::string name;
    for (uint64_t i = 0; i < count; ++i) {
      name.clear();
      platform::FileFacts f;
      char digest[kDigestChars];
      if (!in.Text(name) || !in.Facts(f) || !in.Bytes(digest, kDigestChars)) return false;
      if (!records.Add(name, f, std::string_view(digest, kDigestChars))) return false;
    }
    return true;
  });
  if (!sound) return;
  records.Sort();
  old_found_ = std::make_unique<std::atomic<bool>[]>(records.entries.size());
  old_ = std::move(records);
}

std::optional<std::string> DigestCache::Find(std::string_view name,
                                             const platform::FileFacts& facts) const {
  const Entry* e = old_.Lookup(name);
  if (!e || !(e->facts == facts)) return std::nullopt;
  old_found_[e - old_.entries.data()].store(true, std::memory_order_relaxed);
  return DigestText(e->digest);
}

void DigestCache::Record(std::string_view name, const platform::FileFacts& facts,
                         const std::string& digest) {
  if (!pending_ || !IsDigestText(digest)) return;
  if (facts.mtime_ns >= fresh_from_ns_ || facts.ctime_ns >= fresh_from_ns_) return;
  // The new record takes the place of whatever Find returned for the name.
  if (const Entry* old = old_.Lookup(name)) old_found_[old - old_.entries.data()].store(false, std::memory_order_relaxed);
  new_.Add(name, facts, digest);
}

std::vector<DigestCache::PointsRecord> DigestCache::LoadPoints(const std::string& path, const std::string& folder) {
  std::vector<PointsRecord> records;
  const bool sound = ReadCacheFile(path, kPointsMagic, folder, kMaxPointsBytes, [&](Reader& in, uint64_t count, uint64_t body) {
    if (count > body / 64) return false;
    for (uint64_t i = 0; i < count; ++i) {
      PointsRecord& r = records.emplace_back();
      uint64_t n;
      if (!in.Text(r.name) || !in.Facts(r.facts) || !in.U64(n) || n > kMaxPointsPerFile) return false;
      r.points.resize(static_cast<size_t>(n));
      for (TMD5Checkpoint& point : r.points) {
        uint64_t words[2];
        if (!in.I64(point.offset) || !in.U64(words[0]) || !in.U64(words[1])) return false;
        point.state[0] = static_cast<uint32_t>(words[0]);
        point.state[1] = static_cast<uint32_t>(words[0] >> 32);
        point.state[2] = static_cast<uint32_t>(words[1]);
        point.state[3] = static_cast<uint32_t>(words[1] >> 32);
      }
    }
    return true;
  });
  if (!sound) return {};  // missing or damaged: the whole file is digested, nothing worse
  return records;
}

void DigestCache::RecordCheckpoints(std::string_view name, const platform::FileFacts& facts,
                                    std::vector<TMD5Checkpoint> points) {
  if (!pending_ || points.empty() || points.size() > kMaxPointsPerFile) return;
  if (facts.mtime_ns >= fresh_from_ns_ || facts.ctime_ns >= fresh_from_ns_) return;
  new_points_.push_back({std::string(name), facts, std::move(points)});
}

std::vector<TMD5Checkpoint> DigestCache::CheckpointsOf(const std::string& program_folder, std::string_view name,
                                                       const platform::FileFacts& facts, const std::string& state) {
  if (state.empty() || platform::UpperCase(state).rfind(platform::UpperCase(program_folder), 0) == 0) return {};
  for (PointsRecord& r : LoadPoints(PointsPath(CachePath(program_folder, state)), program_folder))
    if (r.name == name && r.facts == facts) return std::move(r.points);
  return {};
}

// This run's checkpoints, and those of the files whose digests were found again unchanged.
void DigestCache::SavePoints() const {
  std::vector<const PointsRecord*> kept;
  for (const PointsRecord& r : new_points_) kept.push_back(&r);
  for (const PointsRecord& r : old_points_) {
    const Entry* e = old_.Lookup(r.name);
    const bool anew = std::any_of(new_points_.begin(), new_points_.end(),
                                  [&](const PointsRecord& n) { return n.name == r.name; });
    if (e && Found(*e) && e->facts == r.facts && !anew) kept.push_back(&r);
  }
  const std::string path = PointsPath(path_);
  if (kept.empty()) {
    if (!old_points_.empty()) platform::RemoveFile(path);
    return;
  }
  const std::string temp = temp_path_ + ".points";
  {
    platform::OutputFile file(temp, platform::OutputFile::Mode::kCreateNew);
    Writer out(file);
    out.Head(kPointsMagic, folder_, kept.size());
    for (const PointsRecord* r : kept) {
      out.Text(r->name);
      out.Facts(r->facts);
      out.U64(r->points.size());
      for (const TMD5Checkpoint& p : r->points) {
        out.U64(static_cast<uint64_t>(p.offset));
        out.U64(uint64_t{p.state[0]} | uint64_t{p.state[1]} << 32);
        out.U64(uint64_t{p.state[2]} | uint64_t{p.state[3]} << 32);
      }
    }
    out.Finish();
    file.Close();
  }
  if (!platform::RenameReplacing(temp, path)) platform::RemoveFile(temp);
}

// The new records and the old ones found again, merged in the order of their names.
void DigestCache::Write(platform::OutputFile& file, size_t kept) const {
  Writer out(file);
  out.Head(kMagic, folder_, new_.entries.size() + kept);
  const auto put = [&](const Records& from, const Entry& e) {
    out.Text(from.Name(e));
    out.Facts(e.facts);
    const std::string text = DigestText(e.digest);
    out.Bytes(text.data(), text.size());
  };
  auto a = new_.entries.begin();
  auto b = old_.entries.begin();
  while (a != new_.entries.end() || b != old_.entries.end()) {
    if (b != old_.entries.end() && !Found(*b)) {
      ++b;
    } else if (b == old_.entries.end() || (a != new_.entries.end() && new_.Name(*a) < old_.Name(*b))) {
      put(new_, *a++);
    } else {
      put(old_, *b++);
    }
  }
  out.Finish();
}

void DigestCache::Save() noexcept {
  if (!pending_) return;
  try {
    // The records found again (and not recorded anew) go on as they are.
    size_t kept = 0;
    for (const Entry& e : old_.entries) kept += Found(e);
    if (new_.entries.empty() && kept == old_.entries.size() && !old_.entries.empty()) {  // nothing changed
      pending_.reset();
      platform::RemoveFile(temp_path_);
      return;
    }
    try {
      SavePoints();
    } catch (...) {
      platform::RemoveFile(temp_path_ + ".points");  // the digests are worth more: they go on
    }
    new_.Sort();
    Write(pending_->file, kept);
    pending_->file.Close();
    pending_.reset();
    if (!platform::RenameReplacing(temp_path_, path_)) platform::RemoveFile(temp_path_);
  } catch (...) {
    pending_.reset();
    platform::RemoveFile(temp_path_);
  }
}

}  // namespace norv
