// The update client against what an attacker would try with a server of their own or a
// folder they prepared: names that fake log lines or steer the terminal, names the client
// cannot hold, names of the run's own temporary files, bodies longer than announced, links
// that lead out of the program folder, files planted in the shared temporary folder.
// Whatever the case, nothing outside the program folder changes.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/e2e_support.h"
#include "platform/visible_text.h"
#include "support/fault_server.h"

namespace norv::test::e2e {
namespace {

std::string FileEntry(const std::string& wire_name, const std::string& md5, int64_t size) {
  return "\t\t<FILE>\r\n\t\t\t<NAME>" + wire_name + "</NAME>\r\n\t\t\t<MD5>" + md5 +
         "</MD5>\r\n\t\t\t<SIZE>" + std::to_string(size) + "</SIZE>\r\n\t\t</FILE>\r\n";
}

std::string Native(std::string wire) {
  std::replace(wire.begin(), wire.end(), '\\', '/');
  return wire;
}

// The sandbox: the publisher's folder, its RELESE beside it (served by the fault server),
// the temporary folder, a folder outside that links in the client may lead to, and the
// client itself.
class HostileServerTest : public ReleaseSandboxTest {
 public:
  void SetUp() override {
    ReleaseSandboxTest::SetUp();
    outside_ = root_ + "/outside";
    for (const std::string& dir : {client_, outside_}) fs::create_directories(dir);
  }

  // A release of the main application, one file the client has already and `files`.
  void Publish(const std::map<std::string, std::string>& files = {}) {
    WriteFile(publisher_ + "/Tamrik.exe", MainAppBytes());
    WriteFile(publisher_ + "/keep.txt", "kept\n");
    for (const auto& [name, bytes] : files) WriteFile(publisher_ + "/" + name, bytes);
    const std::string exe = InstallUpdater(publisher_);
    const ProcessResult r = test::Run(exe, {"-mkrel"}, UpdaterOptions(publisher_, tmp_));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }

  // Adds an entry to the server's manifest and, unless `body` is empty, its body under the
  // release; the manifest announces `size` (-1: the body's own) and the body's digest.
  void AddToManifest(const std::string& wire_name, const std::string& body, int64_t size = -1) {
    const std::string manifest_path = release_ + "/UPDATE.XML";
    std::string manifest = ReadFile(manifest_path);
    const size_t at = manifest.find("\t</FILELIST>");
    ASSERT_NE(at, std::string::npos);
    manifest.insert(at, FileEntry(wire_name, Md5Hex(body), size < 0 ? int64_t(body.size()) : size));
    WriteFile(manifest_path, manifest);
    if (!body.empty()) WriteFile(release_ + "/" + Native(wire_name), body);
  }

  void Serve(const std::string& rules = "") {
    server_ = std::make_unique<FaultServer>(release_root_, rules);
  }

  void MakeClient() {
    client_exe_ = InstallUpdater(client_);
    WriteFile(client_ + "/updconf.ini",
              "[update]\r\nURL=" + server_->Url("/") + "\r\n[excludes]\r\n1=updconf.ini\r\n");
    WriteFile(client_ + "/Tamrik.exe", MainAppBytes());
    WriteFile(client_ + "/keep.txt", "kept\n");
  }

  ProcessResult Update(const std::string& tmpdir = "") {
    return test::Run(client_exe_, {"-update"}, UpdaterOptions(client_, tmpdir.empty() ? tmp_ : tmpdir));
  }

  std::map<std::string, std::string> Outside() const { return Snapshot(root_, {"client", "tmp"}); }

  bool Requested(const std::string& wire_name) const {
    for (const std::string& target : server_->Requests()) {
      // Percent-decoded enough to find the name's plain part.
      if (target.find(wire_name) != std::string::npos) return true;
    }
    return false;
  }

  std::string Address(const std::string& path) const {
    return server_->Url("/" + kReleaseVersion + "/" + path);
  }

  bool HasLine(const ProcessResult& r, const std::string& line) const {
    const std::vector<std::string> lines = Lines(r.out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::string outside_, client_exe_;
  std::unique_ptr<FaultServer> server_;
};

// --- Names from the server --------------------------------------------------------------

struct HostileName {
  const char* name;
  std::string wire;      // as the manifest carries it
  std::string body;      // what the server has under that name
  int64_t size;          // the manifest's SIZE (-1: the body's)
  bool fetched;          // the client holds the file afterwards
  bool asked;            // the server was asked for it at all
  std::string url_part;  // how its address shows in the server's log
};
void PrintTo(const HostileName& c, std::ostream* os) { *os << c.name; }

const HostileName kHostileNames[] = {
    // A line feed in a name would fake a log line of its own; no file system of the
    // client's own manifest can carry it either.
    {"FakesALogLine", "fake\nОбновление завершено", "x\n", -1, false, false, "fake"},
    // A C1 control (CSI) and a right-to-left override: legal in a name, shown escaped.
    {"TerminalControl", "csi\xC2\x9B" "31m.txt", "csi\n", -1, true, true, "csi%C2%9B31m.txt"},
    {"DirectionOverride", "\xE2\x80\xAEtxt.exe", "rlo\n", -1, true, true, "%E2%80%AEtxt.exe"},
    // The run's own temporary download names, at the top and below.
    {"StagingName", ".~nv1", "hostile\n", -1, false, false, ".~nv1"},
    {"StagingNameBelow", "sub\\.~nv2", "hostile\n", -1, false, false, ".~nv2"},
    // Names that this system would store under another name than the manifest's.
    {"SlashInsideALevel", "odd/slash.txt", "odd\n", -1, false, false, "slash.txt"},
    {"LevelTooLong", std::string(300, 'L'), "", 0, false, false, std::string(300, 'L')},
    // The body is longer than the manifest says: the transfer ends past SIZE, and the
    // release, which cannot be had whole, is not installed.
    {"BodyLongerThanSize", "big.dat", std::string(1 << 20, 'B'), 4, false, true, "big.dat"},
};

class HostileNameTest : public HostileServerTest, public ::testing::WithParamInterface<HostileName> {};

TEST_P(HostileNameTest, RefusedOrFetchedAndAlwaysShownEscaped) {
  const HostileName& c = GetParam();
  Publish({{"sub/inner.txt", "inner\n"}});
  AddToManifest(c.wire, c.body, c.size);
  Serve();
  MakeClient();
  const auto outside_before = Outside();
  const std::string local = client_ + "/" + Native(c.wire);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ProcessResult r = Update();
    // A release that cannot be had whole tells a script so.
    const std::string closing = Lines(r.out).empty() ? "" : Lines(r.out).back();
    const bool whole = closing.rfind("Обновление завершено: ", 0) == 0 || closing.rfind("Обновление не требуется", 0) == 0;
    ASSERT_EQ(r.exit_code, whole ? 0 : 5) << r.err;
    // Nothing of the name reaches the screen raw.
    for (const std::string& line : Lines(r.out))
      EXPECT_EQ(platform::VisibleText(line), line) << line;
    const std::string shown = platform::VisibleText(c.wire);
    if (c.fetched) {
      // Fetched in the first run; the second finds it up to date.
      EXPECT_EQ(HasLine(r, kDownloadingFile + shown), run == 1) << r.out;
      EXPECT_TRUE(Exists(local));
      EXPECT_TRUE(ReadFile(local) == c.body);
    } else {
      // Refused once in every run, never written.
      EXPECT_TRUE(HasLine(r, kDownloadingFile + shown)) << r.out;
      const std::vector<std::string> lines = Lines(r.out);
      const auto it = std::find(lines.begin(), lines.end(), kDownloadingFile + shown);
      ASSERT_NE(it, lines.end());
      ASSERT_NE(it + 1, lines.end());
      EXPECT_TRUE(StartsWith(*(it + 1), kDownloadFailed + platform::VisibleText(local)) ||
                  StartsWith(*(it + 1), kReplaceFailed + platform::VisibleText(local)))
          << *(it + 1);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), kDownloadingFile + shown), 1);
      EXPECT_FALSE(Exists(local));
    }
    if (c.asked && !c.fetched) {
      // A file the server cannot give: nothing of the release is installed.
      EXPECT_FALSE(Exists(client_ + "/sub/inner.txt"));
    } else {
      // A name refused is no reason to keep the rest of the release away.
      EXPECT_TRUE(ReadFile(client_ + "/sub/inner.txt") == "inner\n");
      EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(Requested(c.url_part), c.asked);
  EXPECT_TRUE(SameEntries(Outside(), outside_before));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest, ::testing::ValuesIn(kHostileNames),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Links in the program folder --------------------------------------------------------

// The client's "plugins" and "deep/conf" are links to a folder outside. The server lists
// files and folders below them: none of them may be written, created or deleted there.
TEST_F(HostileServerTest, LinkedFoldersInTheProgramFolderAreNeverWrittenThrough) {
  Publish({{"plugins/passwd.conf", "server's\n"},
           {"plugins/new-hook.sh", "#!/bin/sh\necho hook\n"},
           {"plugins/sub/x.txt", "x\n"},
           {"deep/conf/settings.ini", "server's\n"},
           {"deep/own.txt", "own\n"}});
  Serve();
  MakeClient();
  WriteFile(outside_ + "/passwd.conf", "secret\n");
  WriteFile(outside_ + "/settings.ini", "local\n");
  WriteFile(outside_ + "/stale.txt", "not in any release\n");
  fs::create_directory_symlink(outside_, client_ + "/plugins");
  fs::create_directories(client_ + "/deep");
  fs::create_directory_symlink("../../outside", client_ + "/deep/conf");
  const auto outside_before = Outside();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 5) << r.err;  // those files could not be installed
  for (const char* name : {"plugins\\passwd.conf", "plugins\\new-hook.sh", "plugins\\sub\\x.txt",
                           "deep\\conf\\settings.ini"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> lines = Lines(r.out);
    const auto it = std::find(lines.begin(), lines.end(), kDownloadingFile + name);
    ASSERT_NE(it, lines.end()) << r.out;
    ASSERT_NE(it + 1, lines.end());
    const std::string local = client_ + "/" + Native(name);
    EXPECT_TRUE(*(it + 1) == kReplaceFailed + local + ": путь проходит через символическую ссылку или точку соединения" ||
                StartsWith(*(it + 1), kDownloadFailed + local))
        << *(it + 1);
  }
  EXPECT_TRUE(ReadFile(client_ + "/deep/own.txt") == "own\n");
  EXPECT_TRUE(SameEntries(Outside(), outside_before));
  EXPECT_TRUE(fs::is_symlink(client_ + "/plugins"));
  EXPECT_TRUE(fs::is_symlink(client_ + "/deep/conf"));
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  EXPECT_EQ(LeftoverDownloads(outside_), std::vector<std::string>{});
}

// --- Modes ------------------------------------------------------------------------------

TEST_F(HostileServerTest, ReplacedFilesKeepTheirModeNewProgramsBecomeRunnable) {
  Publish({{"secret.key", "new secret\n"},
           {"tool", "a program without a header, new\n"},
           {"new-script", "#!/bin/sh\necho new\n"},
           {"new-notes.txt", "notes\n"}});
  Serve();
  MakeClient();
  WriteFile(client_ + "/secret.key", "old secret\n");
  fs::permissions(client_ + "/secret.key", fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(client_ + "/tool", "a program without a header, old\n");
  fs::permissions(client_ + "/tool", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto mode = [&](const std::string& name) {
    return fs::status(client_ + "/" + name).permissions() & fs::perms::all;
  };
  EXPECT_TRUE(ReadFile(client_ + "/secret.key") == "new secret\n");
  EXPECT_EQ(mode("secret.key"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(ReadFile(client_ + "/tool") == "a program without a header, new\n");
  EXPECT_TRUE(IsExecutableFile(client_ + "/tool"));
  EXPECT_TRUE(IsExecutableFile(client_ + "/new-script"));
  EXPECT_FALSE(AnyExecBit(client_ + "/new-notes.txt"));
}

// --- The shared temporary folder and the descriptor -------------------------------------

TEST_F(HostileServerTest, ForeignFilesInTheTemporaryFolderBlockNothing) {
  Publish({{"new.txt", "new\n"}});
  Serve();
  MakeClient();
  // What another user could leave there: a file and a folder under the old fixed names, a
  // link to a file of ours.
  WriteFile(tmp_ + "/VERSION.XML", "<ROOT><CURRENT_VERSION>6.6.6</CURRENT_VERSION></ROOT>");
  fs::create_directories(tmp_ + "/UPDATENORV");
  WriteFile(outside_ + "/victim.txt", "victim\n");
  fs::create_symlink(outside_ + "/victim.txt", tmp_ + "/autoupdate.sh");
  const auto tmp_before = Snapshot(tmp_);
  const auto outside_before = Outside();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(client_ + "/new.txt") == "new\n") << r.out;
  EXPECT_TRUE(SameEntries(Snapshot(tmp_), tmp_before));
  EXPECT_TRUE(SameEntries(Outside(), outside_before));
}

TEST_F(HostileServerTest, ATemporaryFolderPathLongerThan255BytesWorks) {
  Publish({{"new.txt", "new\n"}});
  Serve();
  MakeClient();
  std::string long_tmp = tmp_;
  while (long_tmp.size() <= 300) long_tmp += "/" + std::string(60, 't');
  fs::create_directories(long_tmp);

  const ProcessResult r = Update(long_tmp);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(client_ + "/new.txt") == "new\n") << r.out;
  EXPECT_TRUE(fs::is_empty(long_tmp));
}

// A descriptor far longer than two version texts: the query stops reading at its limit
// and the descriptor announces nothing.
TEST_F(HostileServerTest, OversizeDescriptorAnnouncesNothing) {
  Publish({{"new.txt", "new\n"}});
  std::string descriptor = ReadFile(release_root_ + "/VERSION.XML");
  descriptor.insert(descriptor.rfind("</"), "<!-- " + std::string(1 << 20, 'x') + " -->");
  WriteFile(release_root_ + "/VERSION.XML", descriptor);
  Serve();
  MakeClient();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 3) << r.err;
  EXPECT_FALSE(Exists(client_ + "/new.txt")) << r.out;
  EXPECT_FALSE(Requested("/" + kReleaseVersion + "/"));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A server that drips its answer a byte at a time stays above any stall time-out; the whole
// request's deadline ends it (shortened here to seconds), and the installation is untouched.
TEST_F(HostileServerTest, DripFedDocumentsEndAtTheirDeadline) {
  Publish({{"new.txt", "new\n"}});
  const std::string manifest = "/" + kReleaseVersion + "/UPDATE.XML";
  Serve(R"({")" + manifest + R"(": {"drip_ms": 200}})");
  MakeClient();
  RunOptions options = UpdaterOptions(client_, tmp_);
  options.env["UPDATENORV_DEADLINE"] = "2";
  const ProcessResult r = test::Run(client_exe_, {"-update"}, options);
  ASSERT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(Lines(r.out).back(), kInterrupted + "не удалось загрузить список файлов " + Address("UPDATE.XML") +
                                     " (запрос не завершился за 2 с)")
      << r.out;
  EXPECT_FALSE(Exists(client_ + "/new.txt"));
  EXPECT_FALSE(Exists(client_ + "/UPDATE.XML"));

  // The descriptor the same way: the start-up check gives up, and -update still starts the
  // main application's road (here: nothing to start, the run ends without a manifest).
  Serve(R"({"/VERSION.XML": {"drip_ms": 200}})");
  MakeClient();
  const ProcessResult d = test::Run(client_exe_, {"-update"}, options);
  EXPECT_EQ(d.exit_code, 3) << d.err;
  EXPECT_NE(d.err.find("запрос не завершился за 2 с"), std::string::npos) << d.err;
  EXPECT_FALSE(Requested(manifest));
}

}  // namespace
}  // namespace norv::test::e2e
