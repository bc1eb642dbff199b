#include "platform/pe_version.h"

#include "platform/utf8.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

// Every read goes through Bytes, which refuses any range outside the buffer, so a corrupt
// or truncated image can only give an empty result.

namespace norv::platform {

namespace {

// A bounded view of the input. Offsets are 64-bit so that sums of 32-bit fields cannot wrap.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t size() const { return size_; }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  const uint8_t* At(uint64_t offset) const { return data_ + offset; }

  std::optional<uint16_t> U16(uint64_t offset, bool big_endian = false) const {
    if (!Has(offset, 2)) return std::nullopt;
    const uint8_t* p = data_ + offset;
    return big_endian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
  }
  std::optional<uint32_t> U32(uint64_t offset, bool big_endian = false) const {
    if (!Has(offset, 4)) return std::nullopt;
    const uint8_t* p = data_ + offset;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[big_endian ? 3 - i : i]) << (8 * i);
    return v;
  }
  std::optional<uint64_t> U64(uint64_t offset, bool big_endian = false) const {
    if (!Has(offset, 8)) return std::nullopt;
    const uint8_t* p = data_ + offset;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[big_endian ? 7 - i : i]) << (8 * i);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// --- UTF-16 ---------------------------------------------------------------------------


// UTF-16 LE units [begin, begin + 2 * count) as UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const Bytes& b, uint64_t begin, uint64_t count) {
  std::string out;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t u = *b.U16(begin + 2 * i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
      uint32_t low = *b.U16(begin + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

// --- PE headers and resource directory -------------------------------------------------

struct Section {
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

class PeImage {
 public:
  explicit PeImage(const Bytes& b) : b_(b) {}

  // Reads the headers; false when this is no PE image or they do not fit in the buffer.
  bool Load() {
    if (b_.size() < 64 || b_.At(0)[0] != 'M' || b_.At(0)[1] != 'Z') return false;
    const uint64_t pe = *b_.U32(0x3C);
    if (!b_.Has(pe, 24) || std::memcmp(b_.At(pe), "PE\0\0", 4) != 0) return false;
    const uint16_t section_count = *b_.U16(pe + 6);
    const uint16_t optional_size = *b_.U16(pe + 20);
    const uint64_t optional = pe + 24;
    const auto magic = b_.U16(optional);
    if (!magic) return false;
    uint64_t count_field, directories;
    if (*magic == 0x10B) {  // PE32
      count_field = 92;
      directories = 96;
    } else if (*magic == 0x20B) {  // PE32+
      count_field = 108;
      directories = 112;
    } else {
      return false;
    }
    const auto dir_count = b_.U32(optional + count_field);
    constexpr uint64_t kResourceDirectory = 2;
    const uint64_t entry = directories + kResourceDirectory * 8;
    if (!dir_count || *dir_count <= kResourceDirectory || entry + 8 > optional_size) return false;
    const auto rva = b_.U32(optional + entry);
    const auto size = b_.U32(optional + entry + 4);
    if (!rva || !size || *rva == 0 || *size == 0) return false;
    resource_rva_ = *rva;

    const uint64_t table = optional + optional_size;
    if (!b_.Has(table, uint64_t(section_count) * 40)) return false;
    sections_begin_ = table;
    section_count_ = section_count;
    return true;
  }

  uint32_t resource_rva() const { return resource_rva_; }

  // The file offset of `length` bytes at `rva`, when they lie inside one section's data
  // in the file.
  std::optional<uint64_t> Map(uint64_t rva, uint64_t length) const {
    for (uint32_t i = 0; i < section_count_; ++i) {
      const uint64_t s = sections_begin_ + uint64_t(i) * 40;
      Section sec{*b_.U32(s + 12), *b_.U32(s + 8), *b_.U32(s + 16), *b_.U32(s + 20)};
      const uint64_t extent = sec.virtual_size ? sec.virtual_size : sec.raw_size;
      if (rva < sec.virtual_address || rva - sec.virtual_address >= extent) continue;
      const uint64_t delta = rva - sec.virtual_address;
      if (delta + length > sec.raw_size) return std::nullopt;
      const uint64_t offset = uint64_t(sec.raw_offset) + delta;
      if (!b_.Has(offset, length)) return std::nullopt;
      return offset;
    }
    return std::nullopt;
  }

 private:
  const Bytes& b_;
  uint32_t resource_rva_ = 0;
  uint64_t sections_begin_ = 0;
  uint32_t section_count_ = 0;
};

constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kRtVersion = 16;
// Directories hold at most 2 * 65535 entries; this is far beyond any real image and keeps
// the work bounded whatever the counts say.
constexpr uint32_t kMaxEntriesPerDirectory = 4096;

struct DirEntryRef {
  uint32_t name = 0;
  uint32_t target = 0;  // offset from the resource root; high bit: a subdirectory
};

// Entries of the resource directory at `dir_offset` (relative to the resource root).
// Calls `fn` for each until it returns true; returns the chosen entry.
template <typename Fn>
std::optional<DirEntryRef> FindEntry(const PeImage& img, const Bytes& b, uint32_t dir_offset,
                                     Fn&& fn) {
  const auto header = img.Map(uint64_t(img.resource_rva()) + dir_offset, 16);
  if (!header) return std::nullopt;
  const uint32_t count = uint32_t(*b.U16(*header + 12)) + *b.U16(*header + 14);
  for (uint32_t i = 0; i < count && i < kMaxEntriesPerDirectory; ++i) {
    const auto e = img.Map(uint64_t(img.resource_rva()) + dir_offset + 16 + uint64_t(i) * 8, 8);
    if (!e) return std::nullopt;
    DirEntryRef ref{*b.U32(*e), *b.U32(*e + 4)};
    if (fn(ref)) return ref;
  }
  return std::nullopt;
}

// The bytes of the first version resource: type 16, its first name, its first language.
std::optional<std::pair<uint64_t, uint64_t>> FindVersionResource(const PeImage& img,
                                                                 const Bytes& b) {
  // The three levels are walked a fixed number of times, so a directory that points back
  // at itself cannot make this loop.
  auto type = FindEntry(img, b, 0, [](const DirEntryRef& e) {
    return (e.name & kHighBit) == 0 && e.name == kRtVersion;
  });
  if (!type || !(type->target & kHighBit)) return std::nullopt;
  auto name = FindEntry(img, b, type->target & ~kHighBit, [](const DirEntryRef&) { return true; });
  if (!name || !(name->target & kHighBit)) return std::nullopt;
  auto lang = FindEntry(img, b, name->target & ~kHighBit, [](const DirEntryRef&) { return true; });
  if (!lang || (lang->target & kHighBit)) return std::nullopt;

  const auto data_entry = img.Map(uint64_t(img.resource_rva()) + lang->target, 16);
  if (!data_entry) return std::nullopt;
  const uint32_t data_rva = *b.U32(*data_entry);
  const uint32_t data_size = *b.U32(*data_entry + 4);
  const auto data = img.Map(data_rva, data_size);
  if (!data || data_size == 0) return std::nullopt;
  return std::make_pair(*data, uint64_t(data_size));
}

// --- VS_VERSIONINFO -------------------------------------------------------------------

// One block of the version tree: wLength, wValueLength, wType, key, value, children.
struct Block {
  uint64_t begin = 0, end = 0;
  std::string key;  // ASCII-folded to upper case; the keys we look for are ASCII
  uint64_t value = 0;
  uint16_t value_length = 0;  // as stored: bytes for binary values, characters for text
  uint16_t type = 0;
  uint64_t children = 0;
};

class VersionInfo {
 public:
  VersionInfo(const Bytes& b, uint64_t begin, uint64_t size)
      : b_(b), base_(begin), limit_(begin + size) {}

  std::optional<Block> Root() const { return Parse(base_, limit_); }

  // The first child of `parent` whose key matches `key` (case-insensitive, as the system's
  // lookup is).
  std::optional<Block> Child(const Block& parent, std::string_view key) const {
    uint64_t at = parent.children;
    while (at + 6 <= parent.end) {
      auto child = Parse(at, parent.end);
      if (!child) return std::nullopt;
      if (child->key == key) return child;
      at = Align(child->end);
    }
    return std::nullopt;
  }

  // A text value up to its terminating NUL; nothing when the NUL is not inside the block.
  std::optional<std::string> Text(const Block& block) const {
    if (block.value_length == 0) return std::string();
    for (uint64_t p = block.value; p + 2 <= block.end; p += 2) {
      if (*b_.U16(p) == 0) return Utf16ToUtf8(b_, block.value, (p - block.value) / 2);
    }
    return std::nullopt;
  }

 private:
  uint64_t Align(uint64_t offset) const { return base_ + ((offset - base_ + 3) & ~uint64_t(3)); }

  std::optional<Block> Parse(uint64_t at, uint64_t parent_end) const {
    const auto length = b_.U16(at);
    if (!length || *length < 6 || at + *length > parent_end) return std::nullopt;
    Block blk;
    blk.begin = at;
    blk.end = at + *length;
    blk.value_length = *b_.U16(at + 2);
    blk.type = *b_.U16(at + 4);
    uint64_t p = at + 6;
    for (;;) {
      if (p + 2 > blk.end) return std::nullopt;
      const uint16_t c = *b_.U16(p);
      p += 2;
      if (c == 0) break;
      blk.key += (c >= 'a' && c <= 'z') ? char(c - 32) : c < 0x80 ? char(c) : '\x7f';
    }
    blk.value = Align(p);
    const uint64_t value_bytes = blk.type == 1 ? uint64_t(blk.value_length) * 2 : blk.value_length;
    if (blk.value > blk.end) return std::nullopt;
    // Some tools count a text value in bytes; a value running past the block is cut there.
    blk.children = std::min(Align(blk.value + value_bytes), blk.end);
    return blk;
  }

  const Bytes& b_;
  uint64_t base_, limit_;
};

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

std::string Hex4(uint16_t v) {
  return {HexDigit(v >> 12), HexDigit(v >> 8), HexDigit(v >> 4), HexDigit(v)};
}

}  // namespace

std::string PeFileVersion(const uint8_t* data, size_t size) {
  if (!data) return {};
  const Bytes b(data, size);
  PeImage img(b);
  if (!img.Load()) return {};
  const auto resource = FindVersionResource(img, b);
  if (!resource) return {};

  const VersionInfo info(b, resource->first, resource->second);
  const auto root = info.Root();
  if (!root) return {};

  const auto var_info = info.Child(*root, "VARFILEINFO");
  if (!var_info) return {};
  const auto translation = info.Child(*var_info, "TRANSLATION");
  if (!translation || translation->value_length < 4 || translation->value + 4 > translation->end)
    return {};
  const uint32_t first = *b.U32(translation->value);
  const std::string table_key = Hex4(uint16_t(first & 0xFFFF)) + Hex4(uint16_t(first >> 16));

  const auto string_info = info.Child(*root, "STRINGFILEINFO");
  if (!string_info) return {};
  const auto table = info.Child(*string_info, table_key);
  if (!table) return {};
  const auto file_version = info.Child(*table, "FILEVERSION");
  if (!file_version) return {};
  return info.Text(*file_version).value_or(std::string());
}

// --- ELF ------------------------------------------------------------------------------

std::string ElfEmbeddedVersion(const uint8_t* data, size_t size) {
  static constexpr std::string_view kSection = ".norv_version";
  if (!data) return {};
  const Bytes b(data, size);
  if (size < 16 || std::memcmp(data, "\x7f" "ELF", 4) != 0) return {};
  const bool is64 = data[4] == 2;
  if (data[4] != 1 && data[4] != 2) return {};
  if (data[5] != 1 && data[5] != 2) return {};
  const bool be = data[5] == 2;

  auto word = [&](uint64_t off) -> std::optional<uint64_t> {
    if (is64) return b.U64(off, be);
    auto v = b.U32(off, be);
    return v ? std::optional<uint64_t>(*v) : std::nullopt;
  };

  const auto shoff = word(is64 ? 0x28 : 0x20);
  const auto shentsize = b.U16(is64 ? 0x3A : 0x2E, be);
  const auto shnum_field = b.U16(is64 ? 0x3C : 0x30, be);
  const auto shstrndx_field = b.U16(is64 ? 0x3E : 0x32, be);
  if (!shoff || !shentsize || !shnum_field || !shstrndx_field) return {};
  if (*shoff == 0 || *shoff >= size) return {};
  const uint64_t entsize = *shentsize;
  if (entsize < (is64 ? 64u : 40u)) return {};

  struct Sh {
    uint32_t name;
    uint32_t type;
    uint32_t link;
    uint64_t offset;
    uint64_t size;
  };
  auto section = [&](uint64_t index) -> std::optional<Sh> {
    if (index > b.size() / entsize) return std::nullopt;
    const uint64_t at = *shoff + index * entsize;
    if (!b.Has(at, entsize)) return std::nullopt;
    if (is64) {
      return Sh{*b.U32(at, be), *b.U32(at + 4, be), *b.U32(at + 40, be), *b.U64(at + 24, be),
                *b.U64(at + 32, be)};
    }
    return Sh{*b.U32(at, be), *b.U32(at + 4, be), *b.U32(at + 24, be), *b.U32(at + 16, be),
              *b.U32(at + 20, be)};
  };

  // Large section counts and string table indexes live in section 0.
  uint64_t count = *shnum_field;
  uint64_t strndx = *shstrndx_field;
  if (count == 0 || strndx == 0xFFFF) {
    const auto zero = section(0);
    if (!zero) return {};
    if (count == 0) count = zero->size;
    if (strndx == 0xFFFF) strndx = zero->link;
  }
  if (count > b.size() / entsize) return {};
  const auto strtab = section(strndx);
  if (!strtab || !b.Has(strtab->offset, strtab->size)) return {};

  constexpr uint32_t kNoBits = 8;
  for (uint64_t i = 0; i < count; ++i) {
    const auto sh = section(i);
    if (!sh) return {};
    if (sh->name >= strtab->size) continue;
    const char* name = reinterpret_cast<const char*>(b.At(strtab->offset + sh->name));
    const uint64_t room = strtab->size - sh->name;
    if (room < kSection.size() + 1 || std::memcmp(name, kSection.data(), kSection.size()) != 0 ||
        name[kSection.size()] != '\0')
      continue;
    if (sh->type == kNoBits || !b.Has(sh->offset, sh->size)) return {};
    const char* text = reinterpret_cast<const char*>(b.At(sh->offset));
    const size_t n = static_cast<size_t>(sh->size);
    // Our build always stores the terminator; without it the section is not ours.
    const void* nul = std::memchr(text, 0, n);
    if (!nul) return {};
    return std::string(text, static_cast<const char*>(nul) - text);
  }
  return {};
}

}  // namespace norv::platform
