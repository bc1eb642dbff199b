// The update run compares its own listing of the program folder in memory: it must be the
// very table the manifest of that folder would give when written and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "client/comparison_table.h"
#include "common/manifest_names.h"
#include "platform/fs.h"
#include "publisher/manifest_generation.h"
#include "support/test_support.h"
#include "xml/manifest_reader.h"

namespace norv {
namespace {

// Only "/" is replaced, so the test can spell its paths one way; where the delimiter is already
// "/" the path comes back unchanged.
std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', platform::PathDelim());
  return path;
}

// Flattens a table to one line per row, so a single string comparison covers names, digests, sizes
// and row order, and a failure prints both listings.
std::string Rows(const ComparisonTable& table) {
  std::string text;
  for (const ComparisonRow& row : table.Rows())
    text += row.NAME + " " + row.MD5 + " " + std::to_string(row.SIZE) + "\n";
  return text;
}

TEST(LocalListing, InMemoryEqualsTheManifestWrittenAndReadBack) {
  test::TempDir dir;
  const char sep = platform::PathDelim();
  const std::string folder = Native(dir / "app") + sep;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"},
      {"empty.bin", ""},
      {"name with  two  spaces.txt", "x"},
      {"sub/\xD0\xB2\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB9.dat", std::string(70000, 'z')},
      {"sub/deeper/x&y'z;.txt", "markup in a name"},
      {"sub/empty folder/.keep", ""},
      {"updconf.ini", "[update]\r\n"},  // excluded
      {"logs/run.log", "excluded with its folder"},
      {"UpdateNorv", "the updater\n"},
  };
  // The name is joined with "/" first and converted as a whole, so nested names such as
  // "sub/deeper/..." get the platform's delimiter at each level.
  for (const auto& [name, bytes] : files) test::WriteFile(Native(dir / ("app/" + name)), bytes);

  PublisherContext context;
  context.folder = folder;
  context.exe = folder + "UpdateNorv";
  // The filter matches names in wire form, with "\" between levels on every platform:
  // "logs\run.log" is caught by the "logs\" it contains.
  context.excluded = [](const std::string& wire) {
    return wire.ends_with("updconf.ini") || wire.find("logs\\") != std::string::npos;
  };
  // The publisher's way: written (from the folder itself, as -genxml runs), then read back.
  const std::string written = Native(dir / "UPDATE.XML");
  {
    // The inner block confines the changed working directory to the written listing; the in-memory
    // one below runs outside it.
    test::ScopedCwd cwd(folder);
    GenXmlOptions options;
    // The output lies beside the "app" folder, not inside it, so the manifest cannot become an
    // entry of its own listing.
    options.output = written;
    GenerateManifest(context, options);
  }
  ComparisonTable from_file;
  platform::InputFile in(written);
  xml::ManifestShape shape;
  ASSERT_TRUE(xml::ReadManifestFrom(
      [&](char* buffer, size_t size) { return in.Read(buffer, size); },
      [&](const xml::ManifestEntry& e) {
        int64_t size = -1;
        // ASSERT_TRUE returns from this lambda only: a bad entry fails the test and adds no row,
        // but does not stop the read. The pointer checks come first, so nothing null is
        // dereferenced.
        ASSERT_TRUE(e.name && e.md5 && e.size && ParseManifestSize(*e.size, size));
        from_file.Append(*e.name, *e.md5, size);
      },
      shape));

  // The run's way, from wherever it was started: nothing written.
  ComparisonTable in_memory;
  GenXmlOptions options;
  options.output = folder + "UPDATE.XML";
  // With a receiver set, each row goes straight to the table; the output path inside the folder
  // must then stay unused, which the FileExists check below confirms.
  options.take = [&](const std::string& name, const std::string& digest, int64_t size) {
    in_memory.Append(name, digest, size);
  };
  EXPECT_TRUE(GenerateManifest(context, options).empty());
  EXPECT_FALSE(platform::FileExists(folder + "UPDATE.XML"));

  EXPECT_EQ(Rows(in_memory), Rows(from_file));
  // Nine files less the two excluded ones leave seven. Without this count, two empty tables would
  // also compare equal.
  EXPECT_EQ(in_memory.Rows().size(), 7u) << Rows(in_memory);
  const ComparisonRow* empty = in_memory.Locate("empty.bin");
  ASSERT_NE(empty, nullptr);
  // The MD5 of zero bytes in upper-case hex: an empty file still gets a real digest and size 0.
  EXPECT_EQ(empty->MD5, "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(empty->SIZE, 0);
  // Written to disk under "sub/", the file is looked up under "sub\", with its Cyrillic UTF-8
  // bytes unchanged.
  ASSERT_NE(in_memory.Locate("sub\\\xD0\xB2\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB9.dat"), nullptr);
  EXPECT_EQ(in_memory.Locate("sub\\\xD0\xB2\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB9.dat")->SIZE, 70000);
  EXPECT_EQ(in_memory.Locate("updconf.ini"), nullptr);
  EXPECT_EQ(in_memory.Locate("logs\\run.log"), nullptr);
}

}  // namespace
}  // namespace norv
