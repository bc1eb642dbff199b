// -publish of the real executable: the release root copied to a server folder in the order
// that keeps every client whole, watched from outside while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/process_fixtures.h"
#include "support/test_support.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;

// Every file below `folder` by its path relative to it, with its bytes.
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
  return files;
}

// CURRENT_VERSION of a descriptor's bytes.
std::string CurrentVersion(const std::string& descriptor) {
  std::smatch m;
  return std::regex_search(descriptor, m, std::regex("<CURRENT_VERSION>([^<]*)</CURRENT_VERSION>")) ? m[1].str()
                                                                                                     : std::string();
}

// A program whose main application is a script with its version beside it, a release root,
// and an empty server folder; releases are signed, with FRESHNESS.XML.
struct Publisher {
  TempDir root;
  std::string prog = root / "prog", tmp = root / "tmp", R = root / "RELESE", www = root / "www";
  std::string exe;

  Publisher() {
    exe = InstallUpdater(prog);
    fs::create_directories(tmp);
    fs::create_directories(R);
    fs::create_directories(www);
    WriteFile(prog + "/updconf.ini",
              "[update]\r\nURL=http://example.invalid/\r\nMainFile=app.sh\r\n"
              "[excludes]\r\n1=updconf.ini\r\n2=INCLUDE_VERSION.txt\r\n");
    WriteFile(prog + "/app.sh", "#!/bin/sh\n");
  }

  RunOptions Options(const std::map<std::string, std::string>& env = {}) const {
    RunOptions options = proc::Headless(prog, tmp);
    options.env["UPDATENORV_SIGNING_KEY"] = std::string(NORV_FIXTURES_DIR) + "/signature/test-key.pem";
    options.env["UPDATENORV_EXPIRY_DAYS"] = "7";
    for (const auto& [k, v] : env) options.env[k] = v;
    return options;
  }

  // -mkrel of `version`, with `files` (relative to the program folder) written first.
  void Release(const std::string& version, const std::map<std::string, std::string>& files = {}) {
    WriteFile(prog + "/app.sh.version", version + "\n");
    for (const auto& [name, bytes] : files) WriteFile(prog + "/" + name, bytes);
    const ProcessResult r = test::Run(exe, {"-mkrel"}, Options());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  ProcessResult Publish(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-publish", www};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::Run(exe, args, Options());
  }
};

// How many files of the release root `R` the server folder `www` lacks or holds otherwise.
int Differing(const std::string& R, const std::string& www) {
  int n = 0;
  for (const auto& [name, bytes] : Files(R)) n += !Exists(www + "/" + name) || ReadFile(www + "/" + name) != bytes;
  return n;
}

// "Выпуск <v> опубликован в <www>: файлов <n>, " and a size.
void ExpectPublishedLine(const ProcessResult& r, const std::string& version, const std::string& www, int files) {
  EXPECT_EQ(r.err, "");
  const std::string head = "Выпуск " + version + " опубликован в " + www + ": файлов " + std::to_string(files) + ", ";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(", (\\d+ Б|\\d+,\\d (КБ|МБ))(;[^\\n]*)?\\n$"))) << r.out;
}

TEST(PublishProcess, TwoVersionsPublishedThenASecondRunChangesNothing) {
  Publisher p;
  p.Release("1.0", {{"a.txt", "one"}, {"data/b.bin", std::string(5000, 'b')}});
  // The whole root: the version folder's 5 files, its manifest and the manifest's
  // signature, the updater copy and its signature, FRESHNESS.XML and VERSION.XML with theirs.
  ASSERT_EQ(Files(p.R).size(), 13u);
  ProcessResult r = p.Publish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectPublishedLine(r, "1.0", p.www, 13);
  EXPECT_EQ(Files(p.www), Files(p.R));

  p.Release("2.0", {{"a.txt", "two"}});
  const auto first = Files(p.www);
  // Only what changed: the new folder and the root's documents and signatures; the updater
  // copy is the same bytes and stays.
  const int differing = Differing(p.R, p.www);
  ASSERT_GE(differing, 7 + 4);
  r = p.Publish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectPublishedLine(r, "2.0", p.www, differing);
  EXPECT_EQ(Files(p.www), Files(p.R));
  EXPECT_EQ(proc::TopLevel(p.www), (std::set<std::string>{"1.0", "2.0", "VERSION.XML", "VERSION.XML.sig", "FRESHNESS.XML",
                                                    "FRESHNESS.XML.sig", "UPDATENORV", "UPDATENORV.sig"}));
  for (const auto& [name, bytes] : first) {
    if (name.rfind("1.0/", 0) == 0) EXPECT_EQ(ReadFile(p.www + "/" + name), bytes) << name;  // the previous one stays
  }
  EXPECT_EQ(CurrentVersion(ReadFile(p.www + "/VERSION.XML")), "2.0");

  // The same root again: no file written, not even touched.
  const auto state = proc::TreeState(p.www);
  r = p.Publish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Выпуск 2.0 опубликован в " + p.www + ": файлов 0, 0 Б\n");
  EXPECT_EQ(proc::TreeState(p.www), state);
}

// A client may read the server folder at any moment: whenever VERSION.XML names a version,
// its folder is complete, and no file is ever seen half written under its own name.
TEST(PublishProcess, AClientNeverSeesAVersionBeforeItsFolderIsComplete) {
  Publisher p;
  p.Release("1.0", {{"a.txt", "one"}});
  ASSERT_EQ(p.Publish().exit_code, 0);
  std::map<std::string, std::string> more;
  for (int i = 0; i < 12; ++i) more["data/f" + std::to_string(i) + ".bin"] = std::string(20000 + i, char('a' + i));
  more["a.txt"] = "two";
  p.Release("2.0", more);
  const auto release = Files(p.R);
  const std::string served = ReadFile(p.www + "/VERSION.XML");

  ChildProcess child(p.exe, {"-publish", p.www}, p.Options({{"UPDATENORV_PUBLISH_STEP_MS", "40"}}));
  int samples = 0, between = 0;
  std::string failure;
  auto check = [&]() -> std::string {
    const std::string descriptor = ReadFile(p.www + "/VERSION.XML");
    const std::string v = CurrentVersion(descriptor);
    if (descriptor != release.at("VERSION.XML") && descriptor != served) return "VERSION.XML seen half written";
    // Everything below the published root is whole under its own name.
    for (const auto& [name, bytes] : Files(p.www)) {
      if (name.find(".~nvpub") != npos) continue;
      if (name.rfind("2.0/", 0) == 0 && release.at(name) != bytes) return name + " seen half written";
    }
    if (v == "2.0") {
      // The folder, and the root files that go before the descriptor, are all in place.
      for (const auto& [name, bytes] : release) {
        if (name == "VERSION.XML" || name.rfind("1.0/", 0) == 0) continue;
        if (!Exists(p.www + "/" + name) || ReadFile(p.www + "/" + name) != bytes) return name + " missing under 2.0";
      }
    } else if (Exists(p.www + "/2.0/UPDATE.XML")) {
      // The manifest comes last in its folder.
      for (const auto& [name, bytes] : release)
        if (name.rfind("2.0/", 0) == 0 && !Exists(p.www + "/" + name)) return name + " missing under its manifest";
    }
    if (v == "1.0" && Exists(p.www + "/2.0")) ++between;
    return {};
  };
  while (child.running() && failure.empty()) {
    try {
      failure = check();
    } catch (const std::exception&) {
      // A file renamed away between listing and reading: the next sample sees it.
    }
    ++samples;
    child.Wait(std::chrono::milliseconds(5));
  }
  child.Wait(std::chrono::seconds(60));
  EXPECT_EQ(failure, "");
  ASSERT_EQ(child.exit_code(), 0) << child.Err();
  EXPECT_GT(between, 3) << "the copy was never seen between its steps (" << samples << " samples)";
  EXPECT_EQ(Files(p.www), release);
}

// -prune: version folders older than both the new and the previous current version go;
// the one the server named until now stays, and so does everything that is no version folder.
TEST(PublishProcess, PruneRemovesOnlyVersionFoldersOlderThanBothCurrentOnes) {
  Publisher p;
  p.Release("1.0");
  ASSERT_EQ(p.Publish().exit_code, 0);
  p.Release("1.5");
  ASSERT_EQ(p.Publish().exit_code, 0);
  WriteFile(p.www + "/0.9/UPDATE.XML", "an older release");
  WriteFile(p.www + "/0.9/sub/x.bin", "deeper");
  fs::create_directory_symlink(p.tmp, p.www + "/0.9/link");  // removed itself, never followed
  WriteFile(p.tmp + "/outside.txt", "not the server's");
  WriteFile(p.www + "/10.0/UPDATE.XML", "newer by number, older by spelling");
  WriteFile(p.www + "/notes/0.1.txt", "no version folder");
  WriteFile(p.www + "/0.5", "a file, not a folder");
  WriteFile(p.www + "/1.0-beta/UPDATE.XML", "not a version's name");
  p.Release("2.0");

  const ProcessResult r = p.Publish({"-prune"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("; удалены прежние версии: 0.9 1.0\n"), npos) << r.out;
  EXPECT_EQ(proc::TopLevel(p.www),
            (std::set<std::string>{"1.5", "2.0", "10.0", "notes", "0.5", "1.0-beta", "VERSION.XML", "VERSION.XML.sig",
                                   "FRESHNESS.XML", "FRESHNESS.XML.sig", "UPDATENORV", "UPDATENORV.sig"}));
  EXPECT_EQ(ReadFile(p.tmp + "/outside.txt"), "not the server's");
  EXPECT_EQ(ReadFile(p.www + "/1.5/UPDATE.XML"), ReadFile(p.R + "/1.5/UPDATE.XML"));
  EXPECT_TRUE(Exists(p.R + "/1.0/UPDATE.XML"));  // the release root keeps every version

  // Again: 1.0 is not brought back only to be removed.
  const ProcessResult again = p.Publish({"-prune"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_FALSE(Exists(p.www + "/1.0"));
  // The server's own version is now 2.0 on both sides: 1.5 is older than both.
  EXPECT_NE(again.out.find("; удалены прежние версии: 1.5\n"), npos) << again.out;
}

TEST(PublishProcess, RefusalsChangeNothingAndSayWhy) {
  const struct {
    const char* title;
    std::string target;  // "<W>": the server folder, "<R>": the release root
    std::string setup;   // "no root", "no descriptor", "no folder"
    int exit_code;
    std::string err;  // "<P>": the program folder
  } cases[] = {
      {"no folder after the switch", "", "", 2, "после ключа -publish не указана папка сервера"},
      {"no server folder", "<W>/absent", "", 8,
       "нет папки <W>/absent/ (создайте её или подключите сетевую папку)"},
      {"no release root", "<W>", "no root", 8, "нет папки релизов <P>/../RELESE/"},
      {"nothing released yet", "<W>", "no descriptor", 8,
       "нет файла <P>/../RELESE/VERSION.XML (сначала выполните -mkrel)"},
      {"the named version's folder is gone", "<W>", "no folder", 8,
       "нет файла <P>/../RELESE/1.0/UPDATE.XML, который называет <P>/../RELESE/VERSION.XML"},
      {"the release root itself", "<R>", "", 8, "папка <R>/ - это сама папка релизов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Publisher p;
    if (c.setup != "no descriptor") p.Release("1.0");
    if (c.setup == "no root") fs::remove_all(p.R);
    if (c.setup == "no folder") fs::remove_all(p.R + "/1.0");
    auto fill = [&](std::string text) {
      for (const auto& [mark, path] : {std::pair<std::string, std::string>{"<W>", p.www}, {"<R>", p.R}, {"<P>", p.prog}})
        for (size_t at; (at = text.find(mark)) != npos;) text.replace(at, mark.size(), path);
      return text;
    };
    std::vector<std::string> args = {"-publish"};
    if (!c.target.empty()) args.push_back(fill(c.target));
    const auto www = proc::TreeState(p.www);
    const ProcessResult r = test::Run(p.exe, args, p.Options());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Выпуск не опубликован: " + fill(c.err) + "\n");
    EXPECT_EQ(proc::TreeState(p.www), www);
  }
}

// A file that cannot take its place stops the copy before VERSION.XML names the new
// version; the next run, with the obstacle gone, finishes what the first one began.
TEST(PublishProcess, AFailedCopyLeavesThePreviousReleaseServedAndIsFinishedLater) {
  Publisher p;
  p.Release("1.0", {{"a.txt", "one"}});
  ASSERT_EQ(p.Publish().exit_code, 0);
  const std::string served = ReadFile(p.www + "/VERSION.XML");
  p.Release("2.0", {{"a.txt", "two"}, {"z.txt", "last"}});
  WriteFile(p.www + "/2.0/data/keep.txt", "");  // nothing of ours, below the obstacle
  fs::rename(p.www + "/2.0/data", p.www + "/2.0/z.txt");  // a folder where a file must go
  WriteFile(p.www + "/2.0/a.txt.~nvpub", "left by a cut copy");

  ProcessResult r = p.Publish();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Выпуск не опубликован: не удалось переименовать " + p.www + "/2.0/z.txt.~nvpub в " + p.www +
                            "/2.0/z.txt: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(ReadFile(p.www + "/VERSION.XML"), served);
  EXPECT_FALSE(Exists(p.www + "/2.0/UPDATE.XML"));
  EXPECT_FALSE(Exists(p.www + "/2.0/z.txt.~nvpub"));

  fs::remove_all(p.www + "/2.0/z.txt");
  r = p.Publish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Files(p.www), Files(p.R));
}

}  // namespace
}  // namespace norv::test
