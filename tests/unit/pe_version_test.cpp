#include "platform/pe_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/etc_func.h"
#include "platform/file_version.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Reader = std::string (*)(const uint8_t*, size_t);

std::string FixturePath(const std::string& name) {
  return std::string(NORV_FIXTURES_DIR) + "/pe/" + name;
}

Bytes LoadFixture(const std::string& name) {
  const std::string text = norv::test::ReadFile(FixturePath(name));
  return Bytes(text.begin(), text.end());
}

// Reads from a buffer of exactly the given size, so that a sanitizer sees any overread.
std::string ReadExact(Reader reader, const Bytes& image, size_t size) {
  Bytes copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
  return reader(copy.data(), copy.size());
}

// Offset of ASCII `text` stored as UTF-16 LE in `image`.
size_t FindUtf16(const Bytes& image, const std::string& text) {
  Bytes needle;
  for (char c : text) {
    needle.push_back(static_cast<uint8_t>(c));
    needle.push_back(0);
  }
  auto it = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  return it == image.end() ? std::string::npos : static_cast<size_t>(it - image.begin());
}

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void PutU32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// File offset of the resource directory root of a fixture (its section starts there).
size_t ResourceRoot(const Bytes& image) {
  const size_t pe = U32(image, 0x3C);
  const size_t sections = pe + 24 + (image[pe + 20] | image[pe + 21] << 8);
  const size_t count = image[pe + 6] | image[pe + 7] << 8;
  for (size_t i = 0; i < count; ++i) {
    const size_t s = sections + i * 40;
    if (std::memcmp(image.data() + s, ".rsrc", 5) == 0) return U32(image, s + 20);
  }
  return 0;
}

TEST(PeVersion, ReadsFileVersionOfFirstTranslation) {
  const struct {
    const char* fixture;
    const char* version;
  } cases[] = {
      {"version-pe32.exe", "2.5.0.17"},
      {"version-pe32plus.exe", "2.5.0.17"},
      // The first translation is 0419/04E3; the 040904E4 table beside it is not consulted.
      {"two-translations.exe", "3.1 сборка 5"},
      // Translation 0419/04E3 while the only table is 040904E4.
      {"other-translation.exe", ""},
      {"no-version.exe", ""},
      {"no-resources.exe", ""},
      // The resource the loader takes: ID 1 only, then by language: neutral, the user's,
      // US English, the first.
      {"languages-english.exe", "7.0.0.9"},   // German 0407, English 0409
      {"languages-first.exe", "7.1.0.7"},     // German 0407, French 040C
      {"languages-neutral.exe", "7.2.0.0"},   // German, neutral, English
      {"named-and-id1.exe", "7.3.0.1"},       // a named one sorts first
      {"id2-only.exe", ""},
  };
  for (const auto& c : cases) {
    const Bytes image = LoadFixture(c.fixture);
    EXPECT_EQ(norv::platform::PeFileVersion(image.data(), image.size()), c.version) << c.fixture;
    EXPECT_EQ(norv::platform::ReadFileVersion(FixturePath(c.fixture)), c.version) << c.fixture;
    EXPECT_EQ(GetFileVersion(FixturePath(c.fixture)), c.version) << c.fixture;
  }
}

TEST(PeVersion, UsersLanguageComesAfterNeutralAndBeforeEnglish) {
  using norv::platform::MemoryImage;
  using norv::platform::PeFileVersion;
  const struct {
    const char* fixture;
    std::vector<uint16_t> languages;
    const char* version;
  } cases[] = {
      {"languages-english.exe", {0x0407}, "7.0.0.7"},
      {"languages-english.exe", {0x0C07}, "7.0.0.9"},  // Austrian German: no such resource
      {"languages-english.exe", {0x040C, 0x0407}, "7.0.0.7"},
      {"languages-first.exe", {0x040C}, "7.1.0.12"},
      {"languages-first.exe", {0x000C}, "7.1.0.7"},  // neutral sublanguage: exact only
      {"languages-neutral.exe", {0x0407}, "7.2.0.0"},
      {"named-and-id1.exe", {0x0409}, "7.3.0.1"},
  };
  for (const auto& c : cases) {
    const Bytes image = LoadFixture(c.fixture);
    EXPECT_EQ(PeFileVersion(MemoryImage(image.data(), image.size()), c.languages), c.version)
        << c.fixture << " " << c.languages.front();
  }
}

TEST(PeVersion, LanguageOfTheLocale) {
  const struct {
    const char* locale;
    std::vector<uint16_t> languages;
  } cases[] = {
      {"ru_RU.UTF-8", {0x0419}}, {"de", {0x0407}}, {"en_GB.UTF-8@euro", {0x0409}},
      {"UK_ua", {0x0422}},       {"C", {}},        {"POSIX", {}},
      {"C.UTF-8", {}},           {"", {}},         {"xx_YY", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(norv::platform::LanguagesOfLocale(c.locale), c.languages) << c.locale;
}

// The FileVersion string runs to its NUL whatever length its block declares.
TEST(PeVersion, TextRunsToItsNulNotToTheDeclaredLength) {
  Bytes image = LoadFixture("version-pe32plus.exe");
  const size_t key = FindUtf16(image, "FileVersion");
  ASSERT_NE(key, std::string::npos);
  image[key - 4] = 3;  // wValueLength: 3 characters of "2.5.0.17"
  image[key - 3] = 0;
  EXPECT_EQ(norv::platform::PeFileVersion(image.data(), image.size()), "2.5.0.17");
  norv::test::TempDir dir;
  const std::string path = dir / "short-length.exe";
  norv::test::WriteFile(path, std::string(image.begin(), image.end()));
  EXPECT_EQ(norv::platform::ReadFileVersion(path), "2.5.0.17");
}

// The reader takes the pieces it needs from a file of any size: here a sparse file of more
// than 256 MiB, an image padded at its end as installers are.
TEST(PeVersion, LargeImagesAreReadInPieces) {
  const Bytes image = LoadFixture("version-pe32plus.exe");
  norv::test::TempDir dir;
  const std::string path = dir / "large.exe";
  norv::test::WriteFile(path, std::string(image.begin(), image.end()));
  std::filesystem::resize_file(path, (uintmax_t(300) << 20) + 17);
  EXPECT_EQ(norv::platform::ReadFileVersion(path), "2.5.0.17");
  EXPECT_EQ(GetFileVersion(path), "2.5.0.17");
}

TEST(PeVersion, NonImagesGiveEmptyText) {
  norv::test::TempDir dir;
  norv::test::WriteFile(dir / "empty.exe", "");
  norv::test::WriteFile(dir / "text.exe", "FileVersion=2.5.0.17\r\n");
  norv::test::WriteFile(dir / "mz.exe", "MZ");
  for (const std::string& path :
       {dir / "missing.exe", dir / "empty.exe", dir / "text.exe", dir / "mz.exe", dir.path()}) {
    EXPECT_EQ(norv::platform::ReadFileVersion(path), "") << path;
    EXPECT_EQ(GetFileVersion(path), "") << path;
  }
  EXPECT_EQ(norv::platform::PeFileVersion(nullptr, 0), "");
  EXPECT_EQ(norv::platform::ElfEmbeddedVersion(nullptr, 0), "");
}

TEST(PeVersion, ElfSectionOfBothWordSizes) {
  for (const char* fixture : {"embedded-elf64.o", "embedded-elf32.o"}) {
    const Bytes image = LoadFixture(fixture);
    EXPECT_EQ(norv::platform::ElfEmbeddedVersion(image.data(), image.size()), "4.3.2.1") << fixture;
    EXPECT_EQ(norv::platform::PeFileVersion(image.data(), image.size()), "") << fixture;
  }
  // A real image without the section: this test program.
  const std::string self = norv::platform::ReadWholeFile(norv::platform::ExecutablePath());
  EXPECT_EQ(norv::platform::ElfEmbeddedVersion(reinterpret_cast<const uint8_t*>(self.data()),
                                               self.size()),
            "");
}

TEST(PeVersion, TheUpdaterReportsItsOwnVersion) {
#ifdef NORV_EXE
  if (!std::filesystem::exists(NORV_EXE)) GTEST_SKIP() << "UpdateNorv is not built";
  EXPECT_EQ(GetFileVersion(NORV_EXE), "1.0.0.0");
#else
  GTEST_SKIP() << "the executable is checked by its own process tests here";
#endif
}

// Every prefix of a good image reads either the whole answer or nothing.
TEST(PeVersion, TruncatedImagesNeverReadPastTheirEnd) {
  const struct {
    const char* fixture;
    Reader reader;
    const char* version;
  } cases[] = {
      {"version-pe32.exe", norv::platform::PeFileVersion, "2.5.0.17"},
      {"version-pe32plus.exe", norv::platform::PeFileVersion, "2.5.0.17"},
      {"embedded-elf64.o", norv::platform::ElfEmbeddedVersion, "4.3.2.1"},
      {"embedded-elf32.o", norv::platform::ElfEmbeddedVersion, "4.3.2.1"},
  };
  for (const auto& c : cases) {
    const Bytes image = LoadFixture(c.fixture);
    size_t complete = 0;
    for (size_t size = 0; size <= image.size(); ++size) {
      const std::string got = ReadExact(c.reader, image, size);
      if (got.empty()) continue;
      EXPECT_EQ(got, c.version) << c.fixture << " cut at " << size;
      ++complete;
    }
    EXPECT_GT(complete, 0u) << c.fixture;
  }
}

// Damaged bytes anywhere in a PE image give the right answer or nothing: only the bytes of
// the version text itself may change what is read. An ELF section has nothing to check its
// offset against, so there the damage may move the text; it must still be read safely.
TEST(PeVersion, CorruptBytesGiveTheVersionOrNothing) {
  const struct {
    const char* fixture;
    Reader reader;
    const char* version;
    bool checked;
  } cases[] = {
      {"version-pe32.exe", norv::platform::PeFileVersion, "2.5.0.17", true},
      {"version-pe32plus.exe", norv::platform::PeFileVersion, "2.5.0.17", true},
      {"two-translations.exe", norv::platform::PeFileVersion, "", false},
      {"embedded-elf64.o", norv::platform::ElfEmbeddedVersion, "4.3.2.1", false},
      {"embedded-elf32.o", norv::platform::ElfEmbeddedVersion, "4.3.2.1", false},
  };
  using Damage = uint8_t (*)(uint8_t);
  const Damage damages[] = {
      [](uint8_t b) { return uint8_t(b ^ 0xFF); }, [](uint8_t) { return uint8_t(0); },
      [](uint8_t) { return uint8_t(0x80); },      [](uint8_t b) { return uint8_t(b + 1); },
      [](uint8_t b) { return uint8_t(b - 1); },
  };
  for (const auto& c : cases) {
    const Bytes image = LoadFixture(c.fixture);
    const size_t text_at = c.checked ? FindUtf16(image, c.version) : 0;
    ASSERT_NE(text_at, std::string::npos) << c.fixture;
    const size_t text_end = text_at + std::strlen(c.version) * 2;
    size_t still_read = 0;
    for (size_t at = 0; at < image.size(); ++at) {
      for (const auto& damage : damages) {
        Bytes copy = image;
        copy[at] = damage(copy[at]);
        const std::string got = c.reader(copy.data(), copy.size());
        if (!c.checked || got.empty() || (at >= text_at && at < text_end)) continue;
        EXPECT_EQ(got, c.version) << c.fixture << " damaged at " << at;
        ++still_read;
      }
    }
    if (c.checked) {
      EXPECT_GT(still_read, 0u) << c.fixture;  // padding and spare fields do not count
    }
  }
}

TEST(PeVersion, ResourceDirectoryPointingAtItselfEnds) {
  const Bytes image = LoadFixture("version-pe32plus.exe");
  const size_t root = ResourceRoot(image);
  ASSERT_NE(root, 0u);
  // The root's one entry is type 16, a subdirectory; send it and its descendants back to
  // the root.
  ASSERT_EQ(U32(image, root + 16), 16u);
  Bytes loop = image;
  PutU32(loop, root + 20, 0x80000000u);
  EXPECT_EQ(norv::platform::PeFileVersion(loop.data(), loop.size()), "");

  // Data entry that names bytes far beyond the file.
  Bytes far = image;
  const size_t name_dir = root + (U32(image, root + 20) & 0x7FFFFFFF);
  const size_t lang_dir = root + (U32(image, name_dir + 20) & 0x7FFFFFFF);
  const size_t data_entry = root + U32(image, lang_dir + 20);
  PutU32(far, data_entry + 4, 0xFFFFFFF0u);
  EXPECT_EQ(norv::platform::PeFileVersion(far.data(), far.size()), "");
  PutU32(far, data_entry + 4, U32(image, data_entry + 4));
  PutU32(far, data_entry, 0xFFFFFFF0u);
  EXPECT_EQ(norv::platform::PeFileVersion(far.data(), far.size()), "");
}

}  // namespace
