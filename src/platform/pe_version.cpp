#include "platform/pe_version.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "platform/utf8.h"

// Every read goes through Reader, which refuses any range outside the source, and every
// value read is checked before use, so a corrupt or truncated image (or a file that cannot
// be read) can only give an empty result.

namespace norv::platform {

bool MemoryImage::ReadAt(uint64_t offset, size_t n, uint8_t* out) const {
  if (offset > size_ || n > size_ - offset) return false;
  if (n > 0) std::memcpy(out, data_ + offset, n);
  return true;
}

namespace {

// An unsigned number of `width` bytes at `p`.
uint64_t Number(const uint8_t* p, int width, bool big_endian = false) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(p[big_endian ? width - 1 - i : i]) << (8 * i);
  return v;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(Number(p, 2)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(Number(p, 4)); }

// Bounded reads of a source. Offsets are 64-bit so that sums of 32-bit fields cannot wrap.
class Reader {
 public:
  explicit Reader(const ImageSource& source) : source_(source), size_(source.Size()) {}

  uint64_t size() const { return size_; }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  std::optional<std::vector<uint8_t>> Bytes(uint64_t offset, uint64_t length) const {
    if (!Has(offset, length)) return std::nullopt;
    std::vector<uint8_t> out(static_cast<size_t>(length));
    if (!source_.ReadAt(offset, out.size(), out.data())) return std::nullopt;
    return out;
  }
  std::optional<uint64_t> Uint(uint64_t offset, int width, bool big_endian = false) const {
    uint8_t p[8];
    if (!Has(offset, uint64_t(width)) || !source_.ReadAt(offset, size_t(width), p))
      return std::nullopt;
    return Number(p, width, big_endian);
  }
  std::optional<uint32_t> U16(uint64_t offset, bool be = false) const {
    auto v = Uint(offset, 2, be);
    return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
  }
  std::optional<uint32_t> U32(uint64_t offset, bool be = false) const {
    auto v = Uint(offset, 4, be);
    return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
  }

 private:
  const ImageSource& source_;
  uint64_t size_;
};

// --- PE headers and resource directory -------------------------------------------------

struct Section {
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

class PeImage {
 public:
  explicit PeImage(const Reader& r) : r_(r) {}

  // Reads the headers; false when this is no PE image or they do not fit in the source.
  bool Load() {
    if (r_.size() < 64 || r_.U16(0) != 0x5A4Du) return false;  // "MZ"
    const auto pe = r_.U32(0x3C);
    if (!pe || r_.U32(*pe) != 0x00004550u) return false;  // "PE\0\0"
    const auto section_count = r_.U16(uint64_t(*pe) + 6);
    const auto optional_size = r_.U16(uint64_t(*pe) + 20);
    const uint64_t optional = uint64_t(*pe) + 24;
    const auto magic = r_.U16(optional);
    if (!section_count || !optional_size || !magic) return false;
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
    const auto dir_count = r_.U32(optional + count_field);
    constexpr uint64_t kResourceDirectory = 2;
    const uint64_t entry = directories + kResourceDirectory * 8;
    if (!dir_count || *dir_count <= kResourceDirectory || entry + 8 > *optional_size) return false;
    const auto rva = r_.U32(optional + entry);
    const auto size = r_.U32(optional + entry + 4);
    if (!rva || !size || *rva == 0 || *size == 0) return false;
    resource_rva_ = *rva;

    const auto table = r_.Bytes(optional + *optional_size, uint64_t(*section_count) * 40);
    if (!table) return false;
    for (uint32_t i = 0; i < *section_count; ++i) {
      const uint8_t* s = table->data() + size_t(i) * 40;
      sections_.push_back({Le32(s + 12), Le32(s + 8), Le32(s + 16), Le32(s + 20)});
    }
    return true;
  }

  uint32_t resource_rva() const { return resource_rva_; }

  // The file offset of `length` bytes at `rva`, when they lie inside one section's data
  // in the file.
  std::optional<uint64_t> Map(uint64_t rva, uint64_t length) const {
    for (const Section& sec : sections_) {
      const uint64_t extent = sec.virtual_size ? sec.virtual_size : sec.raw_size;
      if (rva < sec.virtual_address || rva - sec.virtual_address >= extent) continue;
      const uint64_t delta = rva - sec.virtual_address;
      if (delta + length > sec.raw_size) return std::nullopt;
      const uint64_t offset = uint64_t(sec.raw_offset) + delta;
      if (!r_.Has(offset, length)) return std::nullopt;
      return offset;
    }
    return std::nullopt;
  }

  // `length` bytes at `rva`.
  std::optional<std::vector<uint8_t>> Read(uint64_t rva, uint64_t length) const {
    const auto offset = Map(rva, length);
    if (!offset) return std::nullopt;
    return r_.Bytes(*offset, length);
  }

 private:
  const Reader& r_;
  uint32_t resource_rva_ = 0;
  std::vector<Section> sections_;
};

constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kVersionInfoId = 1;
// Directories hold at most 2 * 65535 entries; this is far beyond any real image and keeps
// the work bounded whatever the counts say.
constexpr uint32_t kMaxEntriesPerDirectory = 4096;
// A version block's length is a 16-bit field: nothing past this is ever part of it.
constexpr uint64_t kMaxVersionInfo = 0x10000;

struct DirEntryRef {
  uint32_t name = 0;    // high bit: a name string; otherwise the numeric ID
  uint32_t target = 0;  // offset from the resource root; high bit: a subdirectory
};

// The entries of the resource directory at `dir_offset` (relative to the resource root).
std::optional<std::vector<DirEntryRef>> Entries(const PeImage& img, uint32_t dir_offset) {
  const uint64_t at = uint64_t(img.resource_rva()) + dir_offset;
  const auto header = img.Read(at, 16);
  if (!header) return std::nullopt;
  const uint32_t count = std::min<uint32_t>(
      uint32_t(Le16(header->data() + 12)) + Le16(header->data() + 14), kMaxEntriesPerDirectory);
  std::vector<DirEntryRef> entries;
  if (count == 0) return entries;
  const auto raw = img.Read(at + 16, uint64_t(count) * 8);
  if (!raw) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i)
    entries.push_back({Le32(raw->data() + i * 8), Le32(raw->data() + i * 8 + 4)});
  return entries;
}

// The entry with numeric ID `id`, or nothing.
const DirEntryRef* EntryWithId(const std::vector<DirEntryRef>& entries, uint32_t id) {
  for (const DirEntryRef& e : entries)
    if (!(e.name & kHighBit) && e.name == id) return &e;
  return nullptr;
}

// The language the loader picks among `languages`.
const DirEntryRef* PickLanguage(const std::vector<DirEntryRef>& languages,
                                const std::vector<uint16_t>& preferred) {
  std::vector<uint16_t> order{kLanguageNeutral};
  for (uint16_t language : preferred) {
    order.push_back(language);
    order.push_back(uint16_t(language & 0x3FF));  // the same language, neutral sublanguage
  }
  order.push_back(kLanguageEnglishUs);
  for (uint16_t language : order)
    if (const DirEntryRef* e = EntryWithId(languages, language)) return e;
  return languages.empty() ? nullptr : &languages.front();
}

// The bytes of the version resource (type 16, ID 1) in the language the loader picks.
std::optional<std::vector<uint8_t>> FindVersionResource(const PeImage& img,
                                                        const std::vector<uint16_t>& preferred) {
  // The three levels are walked a fixed number of times, so a directory that points back
  // at itself cannot make this loop.
  const auto types = Entries(img, 0);
  if (!types) return std::nullopt;
  const DirEntryRef* type = EntryWithId(*types, kRtVersion);
  if (!type || !(type->target & kHighBit)) return std::nullopt;
  const auto names = Entries(img, type->target & ~kHighBit);
  if (!names) return std::nullopt;
  const DirEntryRef* name = EntryWithId(*names, kVersionInfoId);
  if (!name || !(name->target & kHighBit)) return std::nullopt;
  const auto languages = Entries(img, name->target & ~kHighBit);
  if (!languages) return std::nullopt;
  const DirEntryRef* language = PickLanguage(*languages, preferred);
  if (!language || (language->target & kHighBit)) return std::nullopt;

  const auto data_entry = img.Read(uint64_t(img.resource_rva()) + language->target, 16);
  if (!data_entry) return std::nullopt;
  const uint32_t data_rva = Le32(data_entry->data());
  const uint32_t data_size = Le32(data_entry->data() + 4);
  if (data_size == 0 || !img.Map(data_rva, data_size)) return std::nullopt;
  return img.Read(data_rva, std::min<uint64_t>(data_size, kMaxVersionInfo));
}

// --- VS_VERSIONINFO -------------------------------------------------------------------

// One block of the version tree: wLength, wValueLength, wType, key, value, children.
// Offsets are into the resource's bytes.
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
  explicit VersionInfo(const std::vector<uint8_t>& bytes) : b_(bytes) {}

  std::optional<Block> Root() const { return Parse(0, b_.size()); }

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
      if (U16(p) == 0) {
        const auto* text = reinterpret_cast<const char*>(b_.data() + block.value);
        return Utf16ToUtf8(std::string_view(text, size_t(p - block.value)));
      }
    }
    return std::nullopt;
  }

  // The 32-bit value at `offset`, when it lies inside `block`.
  std::optional<uint32_t> U32In(const Block& block, uint64_t offset) const {
    if (offset + 4 > block.end) return std::nullopt;
    return Le32(b_.data() + offset);
  }

 private:
  static uint64_t Align(uint64_t offset) { return (offset + 3) & ~uint64_t(3); }
  uint16_t U16(uint64_t offset) const { return Le16(b_.data() + offset); }

  std::optional<Block> Parse(uint64_t at, uint64_t parent_end) const {
    if (at + 2 > parent_end) return std::nullopt;
    const uint16_t length = U16(at);
    if (length < 6 || at + length > parent_end) return std::nullopt;
    Block blk;
    blk.begin = at;
    blk.end = at + length;
    blk.value_length = U16(at + 2);
    blk.type = U16(at + 4);
    uint64_t p = at + 6;
    for (;;) {
      if (p + 2 > blk.end) return std::nullopt;
      const uint16_t c = U16(p);
      p += 2;
      if (c == 0) break;
      blk.key += c < 0x80 ? AsciiToUpper(char(c)) : '\x7f';
    }
    blk.value = Align(p);
    const uint64_t value_bytes = blk.type == 1 ? uint64_t(blk.value_length) * 2 : blk.value_length;
    if (blk.value > blk.end) return std::nullopt;
    // Some tools count a text value in bytes; a value running past the block is cut there.
    blk.children = std::min(Align(blk.value + value_bytes), blk.end);
    return blk;
  }

  const std::vector<uint8_t>& b_;
};

std::string Hex4(uint32_t v) { return {HexDigit(v >> 12), HexDigit(v >> 8), HexDigit(v >> 4), HexDigit(v)}; }

}  // namespace

std::string PeFileVersion(const ImageSource& image, const std::vector<uint16_t>& preferred_languages) {
  const Reader reader(image);
  PeImage img(reader);
  if (!img.Load()) return {};
  const auto resource = FindVersionResource(img, preferred_languages);
  if (!resource) return {};

  const VersionInfo info(*resource);
  const auto root = info.Root();
  if (!root) return {};

  const auto var_info = info.Child(*root, "VARFILEINFO");
  if (!var_info) return {};
  const auto translation = info.Child(*var_info, "TRANSLATION");
  if (!translation || translation->value_length < 4) return {};
  const auto first = info.U32In(*translation, translation->value);
  if (!first) return {};
  const std::string table_key = Hex4(*first & 0xFFFF) + Hex4(*first >> 16);

  const auto string_info = info.Child(*root, "STRINGFILEINFO");
  if (!string_info) return {};
  const auto table = info.Child(*string_info, table_key);
  if (!table) return {};
  const auto file_version = info.Child(*table, "FILEVERSION");
  if (!file_version) return {};
  return info.Text(*file_version).value_or(std::string());
}

std::string PeFileVersion(const uint8_t* data, size_t size) {
  return PeFileVersion(MemoryImage(data, size));
}

// --- ELF ------------------------------------------------------------------------------

std::string ElfEmbeddedVersion(const ImageSource& image) {
  static constexpr std::string_view kSection = ".norv_version";
  // The section holds a version and its NUL (or, added by hand, a line of text); a longer
  // one is not a version.
  constexpr uint64_t kMaxSection = 4096;
  // Far more sections than any real object has, and a bound on the work.
  constexpr uint64_t kMaxSections = 1 << 20;
  const Reader r(image);
  const auto ident = r.Bytes(0, 16);
  if (!ident || std::memcmp(ident->data(), "\x7f" "ELF", 4) != 0) return {};
  const uint8_t word_size = (*ident)[4], byte_order = (*ident)[5];
  if ((word_size != 1 && word_size != 2) || (byte_order != 1 && byte_order != 2)) return {};
  const bool is64 = word_size == 2;
  const bool be = byte_order == 2;

  const auto shoff = r.Uint(is64 ? 0x28 : 0x20, is64 ? 8 : 4, be);
  const auto shentsize = r.U16(is64 ? 0x3A : 0x2E, be);
  const auto shnum_field = r.U16(is64 ? 0x3C : 0x30, be);
  const auto shstrndx_field = r.U16(is64 ? 0x3E : 0x32, be);
  if (!shoff || !shentsize || !shnum_field || !shstrndx_field) return {};
  if (*shoff == 0 || *shoff >= r.size()) return {};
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
    if (index > r.size() / entsize) return std::nullopt;
    const auto h = r.Bytes(*shoff + index * entsize, is64 ? 64 : 40);
    if (!h) return std::nullopt;
    const uint8_t* p = h->data();
    auto n = [&](size_t at, int width) { return Number(p + at, width, be); };
    if (is64) return Sh{uint32_t(n(0, 4)), uint32_t(n(4, 4)), uint32_t(n(40, 4)), n(24, 8), n(32, 8)};
    return Sh{uint32_t(n(0, 4)), uint32_t(n(4, 4)), uint32_t(n(24, 4)), n(16, 4), n(20, 4)};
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
  if (count > r.size() / entsize || count > kMaxSections) return {};
  const auto strtab = section(strndx);
  if (!strtab || !r.Has(strtab->offset, strtab->size)) return {};

  constexpr uint32_t kNoBits = 8;
  for (uint64_t i = 0; i < count; ++i) {
    const auto sh = section(i);
    if (!sh) return {};
    if (sh->name >= strtab->size || strtab->size - sh->name < kSection.size() + 1) continue;
    const auto name = r.Bytes(strtab->offset + sh->name, kSection.size() + 1);
    if (!name || std::memcmp(name->data(), kSection.data(), kSection.size()) != 0 ||
        name->back() != 0)
      continue;
    if (sh->type == kNoBits || !r.Has(sh->offset, sh->size)) return {};
    const auto text = r.Bytes(sh->offset, std::min(sh->size, kMaxSection));
    if (!text) return {};
    // Our build stores the terminator; a section that objcopy made of a text file has none
    // and ends with its text. A longer one without it is not a version.
    const auto nul = std::find(text->begin(), text->end(), uint8_t(0));
    if (nul == text->end() && sh->size > kMaxSection) return {};
    return std::string(text->begin(), nul);
  }
  return {};
}

std::string ElfEmbeddedVersion(const uint8_t* data, size_t size) {
  return ElfEmbeddedVersion(MemoryImage(data, size));
}

// --- Languages ------------------------------------------------------------------------

std::vector<uint16_t> LanguagesOfLocale(const std::string& locale) {
  // Primary language identifiers of Windows for the languages a user of ours may run.
  static constexpr struct {
    const char* code;
    uint16_t primary;
  } kLanguages[] = {
      {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
      {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
      {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
      {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18},
      {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E},
      {"tr", 0x1F}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26},
      {"lt", 0x27}, {"tg", 0x28}, {"hy", 0x2B}, {"az", 0x2C}, {"ka", 0x37}, {"kk", 0x3F},
      {"ky", 0x40}, {"uz", 0x43}, {"tt", 0x44},
  };
  constexpr uint16_t kSublangDefault = 0x0400;
  const std::string code = AsciiToLower(locale.substr(0, locale.find_first_of("_.@")));
  for (const auto& language : kLanguages)
    if (code == language.code) return {uint16_t(language.primary | kSublangDefault)};
  return {};
}

}  // namespace norv::platform
