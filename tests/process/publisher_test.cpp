// The publisher's switches of the real executable: -genxml, -mkver and -mkrel in a
// temporary program folder, every byte they write checked against what the test itself
// reads from the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process/process_fixtures.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

using test::Noise;

namespace fs = std::filesystem;
using proc::ExpectedFile;
using proc::kMainVersion;
using proc::kOwnVersion;

constexpr auto npos = std::string::npos;

std::string AllByteValues() {
  std::string out;
  for (int i = 0; i < 512; ++i) out += static_cast<char>(i & 0xFF);
  return out;
}

constexpr const char* kConfig =
    "[update]\r\n"
    "MainFile=Tamrik.exe\r\n"
    "[excludes]\r\n"
    "conf=updconf.ini\r\n"
    "folder=skip\\\r\n"
    "logs=.log\r\n"
    "cyr=.дат\r\n"
    "two=hide\\\r\n"
    "none=\r\n";

// What the exclusion list above takes out of the folder that ProgramFolder builds.
const std::set<std::string> kExcludedFiles = {"updconf.ini", "old_updconf.ini", "app.log",
                                              "отчёт.ДАТ", "data\\img\\TRACE.LOG"};
const std::set<std::string> kExcludedDirs = {"skip\\", "hide\\"};

// <root>/prog: the updater, the main application and files that try the manifest's rules.
struct ProgramFolder {
  TempDir root;
  std::string prog = root / "prog";
  std::string tmp = root / "tmp";
  std::string release_root = root / "RELESE";
  std::string exe;

  ProgramFolder() {
    exe = InstallUpdater(prog);
    fs::create_directories(tmp);
    proc::PutFile(proc::PeFixture(), prog + "/Tamrik.exe");
    WriteFile(prog + "/updconf.ini", kConfig);
    WriteFile(prog + "/empty.dat", "");
    WriteFile(prog + "/a&b.txt", "ampersand\n");
    WriteFile(prog + "/данные.txt", "кириллица\r\n");
    WriteFile(prog + "/q\"'<>.txt", "all five escapes");
    WriteFile(prog + "/.hidden", "hidden files are listed too");
    WriteFile(prog + "/old_updconf.ini", "a longer stem ending in an entry");
    WriteFile(prog + "/updconf.ini.bak", "only begins with an entry");
    WriteFile(prog + "/app.log", "log");
    WriteFile(prog + "/отчёт.ДАТ", "excluded by a lower-case Cyrillic entry");
    WriteFile(prog + "/big.bin", Noise(3 * 1024 * 1024 + 17, 7));
    WriteFile(prog + "/data/readme.txt", Noise(1200, 1));
    WriteFile(prog + "/data/img/logo.png", AllByteValues());
    WriteFile(prog + "/data/img/TRACE.LOG", "excluded, whatever the case");
    WriteFile(prog + "/skip/kept.txt", "its folder is excluded, the file is not");
    WriteFile(prog + "/hide/sub/deep.txt", "two levels below an excluded folder");
  }

  ProcessResult Run(const std::vector<std::string>& args, const std::string& cwd = "") const {
    return test::Run(exe, args, proc::Headless(cwd.empty() ? prog : cwd, tmp));
  }

  // Taken before a run: the names the manifest should list.
  std::set<std::string> ListedFiles() const {
    std::set<std::string> names = proc::TreeNames(prog, false);
    for (const std::string& n : kExcludedFiles) names.erase(n);
    return names;
  }
  std::set<std::string> ListedDirs() const {
    std::set<std::string> names = proc::TreeNames(prog, true);
    for (const std::string& n : kExcludedDirs) names.erase(n);
    return names;
  }
};

template <typename Range>
std::multiset<std::string> Bag(const Range& r) {
  return {r.begin(), r.end()};
}

// A written manifest against the folder as it was when listed: the names and folders, a
// depth-first order, and then every byte, rendered from that order with the snapshot's
// digests and sizes.
void ExpectManifest(const std::string& bytes, const std::map<std::string, ExpectedFile>& snapshot,
                    const std::set<std::string>& files, const std::set<std::string>& dirs,
                    int64_t num_files) {
  const proc::ParsedManifest m = proc::ParseManifest(bytes);
  ASSERT_EQ(Bag(m.names), Bag(files));
  ASSERT_EQ(Bag(m.dirs), Bag(dirs));
  proc::ExpectDepthFirst(m.names, m.dirs);
  proc::ExpectFreshUtcDate(m.date);
  std::vector<ExpectedFile> described;
  for (const std::string& name : m.names) described.push_back(snapshot.at(name));
  EXPECT_EQ(bytes, proc::RenderManifest(kOwnVersion, num_files, m.date, described, m.dirs));
}

// --- -genxml ---------------------------------------------------------------------------

TEST(GenxmlProcess, ManifestDescribesTheFolderByteForByte) {
  ProgramFolder f;
  const auto files = f.ListedFiles();
  const auto dirs = f.ListedDirs();
  const auto snapshot = proc::Snapshot(f.prog);
  const int64_t entries = proc::CountEntries(f.prog);

  const ProcessResult r = f.Run({"-genxml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bytes = ReadFile(f.prog + "/UPDATE.XML");
  ExpectManifest(bytes, snapshot, files, dirs, entries);

  // What the byte comparison above covers, spelt out.
  EXPECT_NE(bytes.find("\t\t<UPD_EXE_VERSION>1.0.0.0</UPD_EXE_VERSION>\r\n"), npos);
  EXPECT_NE(bytes.find("\t\t<NUM_FILES>" + std::to_string(entries) + "</NUM_FILES>\r\n"), npos);
  EXPECT_NE(bytes.find("<NAME>a&amp;b.txt</NAME>"), npos);
  EXPECT_NE(bytes.find("<NAME>q&quot;&apos;&lt;&gt;.txt</NAME>"), npos);
  EXPECT_NE(bytes.find("<NAME>данные.txt</NAME>"), npos);
  EXPECT_NE(bytes.find("<NAME>data\\img\\logo.png</NAME>"), npos);
  EXPECT_NE(bytes.find("<NAME>empty.dat</NAME>\r\n\t\t\t<MD5>D41D8CD98F00B204E9800998ECF8427E</MD5>"
                       "\r\n\t\t\t<SIZE>0</SIZE>\r\n"),
            npos);
  EXPECT_NE(bytes.find("<NAME>skip\\kept.txt</NAME>"), npos);  // its folder is excluded, not it
  EXPECT_NE(bytes.find("<NAME>updconf.ini.bak</NAME>"), npos);
  EXPECT_EQ(bytes.find("<DIR>skip\\</DIR>"), npos);
  EXPECT_NE(bytes.find("<DIR>hide\\sub\\</DIR>"), npos);
  EXPECT_FALSE(Exists(f.prog + "/VERSION.XML"));
}

// The sample updconf.ini of the Windows zip: what it keeps out of a manifest (and so from an
// update's deletions) is what its comments promise, a user's logs in a folder included.
TEST(GenxmlProcess, TheShippedSampleKeepsAUsersLogsOutOfTheManifest) {
  TempDir root;
  const std::string prog = root / "prog", tmp = root / "tmp";
  const std::string exe = InstallUpdater(prog);
  fs::create_directories(tmp);
  WriteFile(prog + "/updconf.ini", ReadFile(std::string(NORV_SOURCE_DIR) + "/packaging/windows/updconf.ini"));
  WriteFile(prog + "/logs/session.log", "the user's session\n");
  WriteFile(prog + "/errors.LOG", "the user's errors\n");
  WriteFile(prog + "/data.bin", "the application's\n");
  const ProcessResult r = test::Run(exe, {"-genxml"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string manifest = ReadFile(prog + "/UPDATE.XML");
  for (const char* kept : {"session.log", "errors.LOG", "updconf.ini"})
    EXPECT_EQ(manifest.find(kept), npos) << kept;
  EXPECT_NE(manifest.find("<NAME>data.bin</NAME>"), npos);
}

TEST(GenxmlProcess, UpdaterAloneThenItsOwnEarlierManifest) {
  TempDir root;
  const std::string prog = root / "prog", tmp = root / "tmp";
  const std::string exe = InstallUpdater(prog);
  fs::create_directories(tmp);

  auto snapshot = proc::Snapshot(prog);
  ProcessResult r = test::Run(exe, {"-genxml"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string first = ReadFile(prog + "/UPDATE.XML");
  ExpectManifest(first, snapshot, {"UpdateNorv"}, {}, 1);
  EXPECT_NE(first.find("\t<DIRS/>\r\n</UPDATE>\r\n"), npos);

  // A manifest lying in the folder is listed like any file, with the bytes it had before
  // this run replaced it.
  snapshot = proc::Snapshot(prog);
  r = test::Run(exe, {"-genxml"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string second = ReadFile(prog + "/UPDATE.XML");
  ExpectManifest(second, snapshot, {"UpdateNorv", "UPDATE.XML"}, {}, 2);
  EXPECT_NE(second.find("<NAME>UPDATE.XML</NAME>\r\n\t\t\t<MD5>" + proc::Md5Hex(first) +
                        "</MD5>\r\n\t\t\t<SIZE>" + std::to_string(first.size()) + "</SIZE>"),
            npos);
}

TEST(GenxmlProcess, FromAnotherFolderConfigAndSizesComeFromThere) {
  ProgramFolder f;
  const std::string work = f.root / "work";
  WriteFile(work + "/updconf.ini", "[excludes]\r\nx=.TXT\r\n");
  WriteFile(work + "/Tamrik.exe", "12345");
  const auto snapshot = proc::Snapshot(f.prog);
  const int64_t entries = proc::CountEntries(f.prog);

  const ProcessResult r = f.Run({"-genxml"}, work);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Exists(f.prog + "/UPDATE.XML"));
  const std::string bytes = ReadFile(work + "/UPDATE.XML");

  // The exclusions of the current directory's updconf.ini; the digests of the program
  // folder's files; the sizes of the files of that name in the current directory, if any.
  std::set<std::string> files;
  for (const std::string& n : proc::TreeNames(f.prog, false))
    if (n.size() < 4 || n.substr(n.size() - 4) != ".txt") files.insert(n);
  const proc::ParsedManifest m = proc::ParseManifest(bytes);
  ASSERT_EQ(Bag(m.names), Bag(files));
  ASSERT_EQ(Bag(m.dirs), Bag(proc::TreeNames(f.prog, true)));
  std::vector<ExpectedFile> described;
  for (const std::string& name : m.names) {
    ExpectedFile e = snapshot.at(name);
    const std::string there = proc::OnDisk(work, name);
    e.size = fs::exists(there) ? static_cast<int64_t>(fs::file_size(there)) : -1;
    described.push_back(e);
  }
  EXPECT_EQ(bytes, proc::RenderManifest(kOwnVersion, entries, m.date, described, m.dirs));
  EXPECT_NE(bytes.find("<NAME>Tamrik.exe</NAME>\r\n\t\t\t<MD5>" + snapshot.at("Tamrik.exe").md5 +
                       "</MD5>\r\n\t\t\t<SIZE>5</SIZE>"),
            npos);
  EXPECT_NE(bytes.find("<NAME>updconf.ini</NAME>"), npos);  // the program folder's list is not read
}

TEST(GenxmlProcess, NamesAManifestCannotCarryAreLeftOutAndReported) {
  ProgramFolder f;
  // Left out: a reader would take these names for others (trimmed, split, cut) or refuse
  // the whole manifest.
  // Names on disk, "/" between levels.
  const std::vector<std::string> left_out = {
      "back\\slash.txt",    // a level separator in a manifest
      "data/bad\xFF.txt",   // not UTF-8
      " lead.txt",          // readers trim blanks at both ends of a value
      "trail.txt ",
      " blank dir/",        // its DIR value begins with a blank, and so do its files' names
      " blank dir/in.txt",
      "nonchar\xEF\xBF\xBF.txt",  // U+FFFF, which XML does not allow
  };
  auto wire = [](std::string name) {
    for (char& c : name)
      if (c == '/') c = '\\';
    return name;
  };
  for (const std::string& name : left_out) {
    if (name.back() == '/') continue;
    WriteFile(f.prog + "/" + name, "left out");
  }
  // Kept: blanks inside a name, or before a level separator, survive the trimming.
  WriteFile(f.prog + "/mid dle.txt", "kept");
  WriteFile(f.prog + "/dir /in.txt", "kept");
  auto files = f.ListedFiles();
  auto dirs = f.ListedDirs();
  for (const std::string& name : left_out) (name.back() == '/' ? dirs : files).erase(wire(name));
  const auto snapshot = proc::Snapshot(f.prog);
  const int64_t entries = proc::CountEntries(f.prog);

  const ProcessResult r = f.Run({"-genxml"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& name : left_out) {
    EXPECT_NE(r.err.find("UPDATE.XML: пропущено, имя нельзя записать без искажений: " + f.prog + "/" + name + "\n"),
              npos)
        << name << "\n" << r.err;
  }
  // Still entries of the listing, so still counted.
  ExpectManifest(ReadFile(f.prog + "/UPDATE.XML"), snapshot, files, dirs, entries);
}

// FIFOs, sockets and devices (or links to them) would block or never end a reader: they
// are not listed, and each is reported. Nor is updconf.ini read from anything but a small
// regular file.
TEST(GenxmlProcess, EntriesThatAreNotFilesAreLeftOutAndReported) {
  const struct {
    const char* title;
    std::string config;  // "fifo", "zero": updconf.ini is a FIFO or a link to /dev/zero
    std::vector<std::string> reported;
    bool txt_excluded;  // the configuration's exclusion of ".txt" was read
  } cases[] = {
      {"FIFOs in the folder", "[excludes]\nx=.txt\n", {"pipe", "data/pipe", "pipe-link", "zero-link"}, true},
      {"updconf.ini is a FIFO", "fifo", {"updconf.ini"}, false},
      {"updconf.ini is a link to /dev/zero", "zero", {"updconf.ini"}, false},
      {"updconf.ini over 1 MiB", "[excludes]\nx=.txt\n;" + std::string(1 << 20, 'x') + "\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir root;
    const std::string prog = root / "prog", tmp = root / "tmp";
    const std::string exe = InstallUpdater(prog);
    fs::create_directories(tmp);
    WriteFile(prog + "/a.txt", "a");
    WriteFile(prog + "/data/b.bin", "b");
    if (c.config == "fifo") {
      ASSERT_EQ(::mkfifo((prog + "/updconf.ini").c_str(), 0644), 0);
    } else if (c.config == "zero") {
      fs::create_symlink("/dev/zero", prog + "/updconf.ini");
    } else {
      WriteFile(prog + "/updconf.ini", c.config);
      ASSERT_EQ(::mkfifo((prog + "/pipe").c_str(), 0644), 0);
      ASSERT_EQ(::mkfifo((prog + "/data/pipe").c_str(), 0644), 0);
      fs::create_symlink(prog + "/pipe", prog + "/pipe-link");
      fs::create_symlink("/dev/zero", prog + "/zero-link");
    }
    RunOptions options = proc::Headless(prog, tmp);
    options.timeout_seconds = 20;
    const ProcessResult r = test::Run(exe, {"-genxml"}, options);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& name : c.reported)
      EXPECT_NE(r.err.find("UPDATE.XML: пропущено, это не файл и не папка: " + prog + "/" + name + "\n"), npos)
          << name << "\n" << r.err;
    const proc::ParsedManifest m = proc::ParseManifest(ReadFile(prog + "/UPDATE.XML"));
    std::set<std::string> want = {"UpdateNorv", "data\\b.bin"};
    if (!c.txt_excluded) want.insert("a.txt");
    if (c.config != "fifo" && c.config != "zero") want.insert("updconf.ini");
    EXPECT_EQ(std::set<std::string>(m.names.begin(), m.names.end()), want);
  }
}

// --- -mkver ----------------------------------------------------------------------------

struct MkverCase {
  const char* title;
  std::string config;                         // empty: no updconf.ini
  std::map<std::string, std::string> images;  // below the program folder -> fixture
  bool from_other_folder;                     // current directory: an empty folder
  std::string current_version;
};

TEST(MkverProcess, DescriptorNamesTheMainApplicationsVersion) {
  const std::string absolute_image = proc::PeFixture();
  const MkverCase cases[] = {
      {"default main file", "[update]\r\nURL=http://example.invalid/\r\n",
       {{"Tamrik.exe", "version-pe32.exe"}}, false, kMainVersion},
      {"no updconf.ini", "", {{"Tamrik.exe", "version-pe32plus.exe"}}, false, kMainVersion},
      {"main file in a subfolder", "[update]\r\nMainFile=bin\\Tamrik.exe\r\n",
       {{"bin/Tamrik.exe", "version-pe32plus.exe"}, {"Tamrik.exe", "no-version.exe"}}, false,
       kMainVersion},
      {"absolute main file names nothing below the folder",
       "[update]\r\nMainFile=" + absolute_image + "\r\n", {{"Tamrik.exe", "version-pe32.exe"}},
       false, ""},
      {"missing main file", "[update]\r\nMainFile=Absent.exe\r\n",
       {{"Tamrik.exe", "version-pe32.exe"}}, false, ""},
      {"empty MainFile names the folder", "[update]\r\nMainFile=\r\n",
       {{"Tamrik.exe", "version-pe32.exe"}}, false, ""},
      {"main file without a version", "", {{"Tamrik.exe", "no-version.exe"}}, false, ""},
      {"version with Cyrillic words", "[update]\r\nMainFile=App.exe\r\n",
       {{"App.exe", "two-translations.exe"}}, false, "3.1 сборка 5"},
      {"current directory without updconf.ini: default name, program folder",
       "[update]\r\nMainFile=Absent.exe\r\n", {{"Tamrik.exe", "version-pe32.exe"}}, true,
       kMainVersion},
  };
  for (const MkverCase& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir root;
    const std::string prog = root / "prog", work = root / "work", tmp = root / "tmp";
    const std::string exe = InstallUpdater(prog);
    fs::create_directories(work);
    fs::create_directories(tmp);
    if (!c.config.empty()) WriteFile(prog + "/updconf.ini", c.config);
    for (const auto& [name, fixture] : c.images) proc::PutFile(proc::PeFixture(fixture), prog + "/" + name);

    const std::string expected = proc::VersionDescriptor(kOwnVersion, c.current_version);
    // Twice: the second run replaces the first one's file with the same bytes.
    for (int run = 0; run < 2; ++run) {
      const ProcessResult r = test::Run(exe, {"-mkver"}, proc::Headless(c.from_other_folder ? work : prog, tmp));
      ASSERT_EQ(r.exit_code, c.current_version.empty() ? 8 : 0) << r.err;  // nothing released: 8
      EXPECT_EQ(ReadFile(prog + "/VERSION.XML"), expected);
      // One line: what was written on stdout, or on stderr that it names no version.
      if (c.current_version.empty()) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("VERSION.XML: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.find(" нет версии: ") != npos || r.err.find(": не найдено основное приложение ") != npos)
            << r.err;
      } else {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Записан " + prog + "/VERSION.XML, версия " + c.current_version + "\n", 0), 0u)
            << r.out;
      }
    }
    EXPECT_FALSE(Exists(prog + "/UPDATE.XML"));
    EXPECT_TRUE(fs::is_empty(work));
  }
}

// --- -mkrel ----------------------------------------------------------------------------

TEST(MkrelProcess, BuildsTheReleaseTree) {
  ProgramFolder f;
  const std::string R = f.release_root, V = R + "/" + kMainVersion;
  // An earlier release's files in the root, one under the executable's own spelling.
  WriteFile(R + "/VERSION.XML", "earlier");
  WriteFile(R + "/UpdateNorv", "earlier, own case");
  WriteFile(R + "/UPDATENORV", "earlier");
  WriteFile(R + "/2.4.0.1/UPDATE.XML", "an older release stays");
  const auto files = f.ListedFiles();
  const auto dirs = f.ListedDirs();
  const auto snapshot = proc::Snapshot(f.prog);
  const int64_t entries = proc::CountEntries(f.prog);

  const ProcessResult r = f.Run({"-mkrel"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Релиз 2.5.0.17 создан в " + f.prog + "/../RELESE/2.5.0.17/\n");

  EXPECT_EQ(proc::TopLevel(R), (std::set<std::string>{"VERSION.XML", "UPDATENORV", "2.4.0.1", kMainVersion}));
  EXPECT_EQ(ReadFile(R + "/VERSION.XML"), proc::VersionDescriptor(kOwnVersion, kMainVersion));
  EXPECT_EQ(ReadFile(R + "/UPDATENORV"), ReadFile(f.exe));
  EXPECT_EQ(ReadFile(R + "/2.4.0.1/UPDATE.XML"), "an older release stays");

  // The manifest moved into the release folder; the program folder keeps neither document.
  ExpectManifest(ReadFile(V + "/UPDATE.XML"), snapshot, files, dirs, entries);
  EXPECT_FALSE(Exists(f.prog + "/UPDATE.XML"));
  EXPECT_FALSE(Exists(f.prog + "/VERSION.XML"));

  // Every listed file, byte for byte. skip\ is not listed, but its file is, so the copy
  // creates it; hide\sub\ is listed but its parent is not, so neither it nor its file can
  // be created one level at a time.
  std::set<std::string> want_files = files;
  want_files.erase("hide\\sub\\deep.txt");
  want_files.insert("UPDATE.XML");
  EXPECT_EQ(proc::TreeNames(V, false), want_files);
  std::set<std::string> want_dirs = dirs;
  want_dirs.erase("hide\\sub\\");
  want_dirs.insert("skip\\");
  EXPECT_EQ(proc::TreeNames(V, true), want_dirs);
  for (const std::string& name : want_files) {
    if (name == "UPDATE.XML") continue;
    EXPECT_EQ(ReadFile(proc::OnDisk(V, name)), ReadFile(proc::OnDisk(f.prog, name))) << name;
  }

  const std::string include = ReadFile(f.prog + "/INCLUDE_VERSION.txt");
  EXPECT_EQ(include, "#define MyAppVersion \"2.5.0.17\"");
  EXPECT_EQ(include.size(), 23u + std::string(kMainVersion).size());
}

TEST(MkrelProcess, SecondReleaseOfTheSameVersionLeavesTheReleaseAlone) {
  ProgramFolder f;
  fs::create_directories(f.release_root);
  ProcessResult r = f.Run({"-mkrel"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(Exists(f.release_root + "/" + kMainVersion + "/UPDATE.XML"));
  const auto release = proc::TreeState(f.release_root);

  WriteFile(f.prog + "/data/readme.txt", "changed after the first release");
  WriteFile(f.prog + "/INCLUDE_VERSION.txt", "kept");
  const auto files = f.ListedFiles();
  const auto dirs = f.ListedDirs();
  const auto snapshot = proc::Snapshot(f.prog);
  const int64_t entries = proc::CountEntries(f.prog);

  r = f.Run({"-mkrel"});
  ASSERT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Релиз не создан: версия 2.5.0.17 уже выпущена в " + f.prog + "/../RELESE/2.5.0.17/\n");
  EXPECT_EQ(proc::TreeState(f.release_root), release);
  EXPECT_EQ(ReadFile(f.prog + "/INCLUDE_VERSION.txt"), "kept");
  EXPECT_FALSE(Exists(f.prog + "/VERSION.XML"));
  // Only the manifest of the first step is written, where the listing was taken.
  ExpectManifest(ReadFile(f.prog + "/UPDATE.XML"), snapshot, files, dirs, entries);
}

// Without a version to name the release, or without the release root (which is never
// created), only the manifest of the first step is written, and the publisher is told why.
TEST(MkrelProcess, RefusalsWriteOnlyTheManifestAndSayWhy) {
  const std::string kNoPeVersion =
      "у основного приложения <P>/Tamrik.exe нет версии: задайте FileVersion в его ресурсе версии или "
      "положите рядом файл <P>/Tamrik.exe.version с номером версии";
  const struct {
    const char* title;
    const char* main_image;  // fixture for Tamrik.exe; nullptr: none
    bool release_root;
    std::string complaint;  // after "Релиз не создан: ", the program folder as "<P>"
  } cases[] = {
      {"no release root", "version-pe32.exe", false, "нет папки релизов <P>/../RELESE/"},
      {"no version, no release root", "no-version.exe", false, kNoPeVersion},
      {"no version", "no-version.exe", true, kNoPeVersion},
      {"no main application", nullptr, true, "не найдено основное приложение <P>/Tamrik.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ProgramFolder f;
    fs::remove(f.prog + "/Tamrik.exe");
    if (c.main_image) proc::PutFile(proc::PeFixture(c.main_image), f.prog + "/Tamrik.exe");
    if (c.release_root) fs::create_directories(f.release_root);
    const auto files = f.ListedFiles();
    const auto dirs = f.ListedDirs();
    const auto snapshot = proc::Snapshot(f.prog);
    const int64_t entries = proc::CountEntries(f.prog);
    auto before_files = proc::TreeNames(f.root.path(), false);
    const auto before_dirs = proc::TreeNames(f.root.path(), true);

    const ProcessResult r = f.Run({"-mkrel"});
    ASSERT_EQ(r.exit_code, 8) << r.err;
    std::string complaint = c.complaint;
    for (size_t at; (at = complaint.find("<P>")) != npos;) complaint.replace(at, 3, f.prog);
    EXPECT_EQ(r.err, "Релиз не создан: " + complaint + "\n");
    EXPECT_EQ(r.out, "");
    before_files.insert("prog\\UPDATE.XML");
    EXPECT_EQ(proc::TreeNames(f.root.path(), false), before_files);
    EXPECT_EQ(proc::TreeNames(f.root.path(), true), before_dirs);
    ExpectManifest(ReadFile(f.prog + "/UPDATE.XML"), snapshot, files, dirs, entries);
  }
}

TEST(MkrelProcess, ManifestListedFromTheProgramFolderStaysThere) {
  TempDir root;
  const std::string prog = root / "prog", tmp = root / "tmp", R = root / "RELESE";
  const std::string exe = InstallUpdater(prog);
  proc::PutFile(proc::PeFixture(), prog + "/Tamrik.exe");
  WriteFile(prog + "/UPDATE.XML", "left by an earlier run");
  fs::create_directories(tmp);
  fs::create_directories(R);

  const ProcessResult r = test::Run(exe, {"-mkrel"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The new manifest lists the old one, so the copy puts the new one into the release
  // under that name and the move finds its place taken.
  const std::string kept = ReadFile(prog + "/UPDATE.XML");
  EXPECT_EQ(ReadFile(R + "/" + kMainVersion + "/UPDATE.XML"), kept);
  EXPECT_NE(kept.find("<NAME>UPDATE.XML</NAME>\r\n\t\t\t<MD5>" + proc::Md5Hex("left by an earlier run") + "</MD5>"),
            npos);
  EXPECT_EQ(ReadFile(R + "/VERSION.XML"), proc::VersionDescriptor(kOwnVersion, kMainVersion));
}

TEST(MkrelProcess, UpdaterCopyIsNamedInAsciiCapitals) {
  TempDir root;
  const std::string prog = root / "prog", tmp = root / "tmp", R = root / "RELESE";
  const std::string exe = InstallUpdater(prog, "Norv-обн");
  proc::PutFile(proc::PeFixture(), prog + "/Tamrik.exe");
  fs::create_directories(tmp);
  WriteFile(R + "/Norv-обн", "an earlier copy under the executable's own spelling");

  const ProcessResult r = test::Run(exe, {"-mkrel"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(proc::TopLevel(R), (std::set<std::string>{"VERSION.XML", "NORV-обн", kMainVersion}));
  EXPECT_EQ(ReadFile(R + "/NORV-обн"), ReadFile(exe));
}

// --- README ----------------------------------------------------------------------------

// The `ini` code block of README.md that follows `heading`.
std::string ReadmeIni(const std::string& heading) {
  const std::string readme = ReadFile(std::string(NORV_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("\n" + heading + "\n");
  if (section == npos) return {};
  const size_t begin = readme.find("```ini\n", section);
  if (begin == npos) return {};
  const size_t end = readme.find("```\n", begin + 7);
  return readme.substr(begin + 7, end - begin - 7);
}

// The sample of "Using it": logs are left out at any depth, and the configuration itself.
TEST(ReadmeProcess, SampleConfigurationLeavesOutWhatItSays) {
  const std::string config = ReadmeIni("## Using it");
  ASSERT_NE(config.find("[excludes]"), npos);
  TempDir root;
  const std::string prog = root / "prog", tmp = root / "tmp";
  const std::string exe = InstallUpdater(prog);
  fs::create_directories(tmp);
  WriteFile(prog + "/updconf.ini", config);
  WriteFile(prog + "/logs/today.log", "a user's log");
  WriteFile(prog + "/logs/old/2024.LOG", "an older one");
  WriteFile(prog + "/data/a.txt", "published");
  const ProcessResult r = test::Run(exe, {"-genxml"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const proc::ParsedManifest m = proc::ParseManifest(ReadFile(prog + "/UPDATE.XML"));
  EXPECT_EQ(std::set<std::string>(m.names.begin(), m.names.end()),
            (std::set<std::string>{"UpdateNorv", "data\\a.txt"}));
}

// The publisher's recipe, step by step, with the leftovers of an earlier run in the folder.
TEST(ReadmeProcess, PublishersRecipePublishesOnlyTheApplication) {
  const std::string config = ReadmeIni("## Publishing a release");
  ASSERT_NE(config.find("[excludes]"), npos);
  TempDir work;
  const std::string prog = work / "Tamrik", R = work / "RELESE", tmp = work / "tmp";
  const std::string exe = InstallUpdater(prog);
  fs::create_directories(R);
  fs::create_directories(tmp);
  proc::PutFile(proc::PeFixture(), prog + "/Tamrik.exe");
  WriteFile(prog + "/updconf.ini", config);
  WriteFile(prog + "/data/readme.txt", "part of the application");
  WriteFile(prog + "/UPDATE.XML", "left by -genxml");
  WriteFile(prog + "/VERSION.XML", "left by -mkver");
  WriteFile(prog + "/INCLUDE_VERSION.txt", "left by an earlier -mkrel");
  WriteFile(prog + "/run.log", "the publisher's own log");

  ProcessResult r = test::Run(exe, {"-mkrel"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Релиз 2.5.0.17 создан в " + prog + "/../RELESE/2.5.0.17/\n");
  const std::string V = R + "/" + kMainVersion;
  EXPECT_EQ(proc::TopLevel(R), (std::set<std::string>{"VERSION.XML", "UPDATENORV", kMainVersion}));
  EXPECT_EQ(proc::TreeNames(V, false),
            (std::set<std::string>{"UPDATE.XML", "Tamrik.exe", "UpdateNorv", "data\\readme.txt"}));
  const proc::ParsedManifest m = proc::ParseManifest(ReadFile(V + "/UPDATE.XML"));
  EXPECT_EQ(std::set<std::string>(m.names.begin(), m.names.end()),
            (std::set<std::string>{"Tamrik.exe", "UpdateNorv", "data\\readme.txt"}));
  EXPECT_EQ(ReadFile(prog + "/INCLUDE_VERSION.txt"), "#define MyAppVersion \"2.5.0.17\"");

  // The same version again: nothing is published, and the publisher is told.
  r = test::Run(exe, {"-mkrel"}, proc::Headless(prog, tmp));
  ASSERT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Релиз не создан: версия 2.5.0.17 уже выпущена в " + prog + "/../RELESE/2.5.0.17/\n");
}

}  // namespace
}  // namespace norv::test
