// The update client against a server that misbehaves on request: failed and cut
// transfers, broken and hostile manifests. Each case checks what the run wrote, what it
// did to the installation, and that nothing outside the program folder changed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/e2e_support.h"
#include "support/fault_server.h"

namespace norv::test::e2e {
namespace {

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return bytes;
}

// Replaces the first `from` in `text`; the test fails when it is not there.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The sandbox: the publisher's folder and its RELESE beside it (served by the fault
// server), the temporary folder, and the client two levels down in "zone", so that names
// climbing out of it land in folders the test watches.
class FaultCaseTest : public ReleaseSandboxTest {
 protected:
  FaultCaseTest() : ReleaseSandboxTest("zone/inner/client") {}

  void SetUp() override {
    ReleaseSandboxTest::SetUp();
    fs::create_directories(client_);
  }

  // The release: the main application, a file the client has already, one it has in an
  // older form (the one the faults hit), new ones, and programs that must stay runnable.
  void Publish(const std::map<std::string, std::string>& extra = {},
               const std::string& updater_tail = "") {
    std::map<std::string, std::string> files = {
        {"Tamrik.exe", MainAppBytes()},
        {"keep.txt", "kept as it is\n"},
        {"changed.bin", Pattern(64 * 1024, 1)},
        {"data/new.dat", Pattern(3000, 2)},
        {"bin/run.sh", "#!/bin/sh\necho run\n"},
        {"bin/tool", ReadFile(PeFixture("embedded-elf64.o"))},
        {"bin/notes.txt", "not a program\n"},
    };
    files.insert(extra.begin(), extra.end());
    for (const auto& [name, bytes] : files) WriteFile(publisher_ + "/" + name, bytes);
    const std::string exe = InstallUpdater(publisher_);
    if (!updater_tail.empty()) WriteFile(exe, ReadFile(exe) + updater_tail);
    fs::permissions(exe, fs::perms::owner_all);
    RunOptions options = UpdaterOptions(publisher_, tmp_);
    for (const auto& [k, v] : publish_env_) options.env[k] = v;
    const ProcessResult r = test::Run(exe, {"-mkrel"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(Exists(release_ + "/UPDATE.XML"));
  }

  void Serve(const std::string& rules_json = "") {
    server_ = std::make_unique<FaultServer>(release_root_, rules_json);
  }

  void MakeClient() {
    client_exe_ = InstallUpdater(client_);
    WriteFile(client_ + "/updconf.ini",
              "[update]\r\nURL=" + server_->Url("/") + "\r\n[excludes]\r\n1=updconf.ini\r\n");
    WriteFile(client_ + "/Tamrik.exe", MainAppBytes());
    WriteFile(client_ + "/keep.txt", "kept as it is\n");
    WriteFile(client_ + "/changed.bin", Pattern(64 * 1024, 9));
    WriteFile(client_ + "/stale.txt", "the server no longer has me\n");
    outside_before_ = Outside();
    client_before_ = Snapshot(client_);
  }

  ProcessResult Update(const std::map<std::string, std::string>& env = {}) {
    RunOptions options = UpdaterOptions(client_, tmp_);
    for (const auto& [k, v] : env) options.env[k] = v;
    return test::Run(client_exe_, {"-update"}, options);
  }

  // Everything in the sandbox but the client folder, the temporary folder and the server's
  // log: what a run must never change.
  std::map<std::string, std::string> Outside() const {
    return Snapshot(root_, {"zone/inner/client", "tmp"});
  }

  std::string Address(const std::string& path) const {
    return server_->Url("/" + kReleaseVersion + "/" + path);
  }

  // The log of a run that reaches its end with the usual deletions and downloads; the
  // download groups given replace those of the same file.
  std::vector<std::string> CompleteLog(const std::vector<std::string>& deletions,
                                       std::vector<std::string> downloads,
                                       const std::string& closing = kDone) const {
    std::vector<std::string> lines = HeadLines();
    for (const std::string& d : deletions) lines.push_back(d);
    lines.push_back(kDownloading);
    for (const std::string& d : downloads) lines.push_back(d);
    lines.push_back(closing);
    return lines;
  }

  std::vector<std::string> UsualDeletions() const {
    return {kDeletingFile + "changed.bin", kDeletingFile + "stale.txt"};
  }
  std::vector<std::string> UsualDownloadsBut(const std::string& changed_bin_group) const {
    return {changed_bin_group, kDownloadingFile + "data\\new.dat", kDownloadingFile + "bin\\run.sh",
            kDownloadingFile + "bin\\tool", kDownloadingFile + "bin\\notes.txt"};
  }

  // The release's files that the client must hold after a complete run.
  void ExpectFilesOfRelease(const std::vector<std::string>& except = {}) {
    for (const auto& [name, bytes] : Files(release_)) {
      if (name == "UPDATE.XML" || std::find(except.begin(), except.end(), name) != except.end())
        continue;
      ASSERT_TRUE(Exists(client_ + "/" + name)) << name;
      EXPECT_TRUE(ReadFile(client_ + "/" + name) == bytes) << name;
    }
  }

  void ExpectNothingOutsideChanged() {
    EXPECT_TRUE(SameEntries(Outside(), outside_before_));
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  }

  std::map<std::string, std::string> publish_env_;  // for -mkrel: a signing key, say
  std::string client_exe_;
  std::unique_ptr<FaultServer> server_;
  std::map<std::string, std::string> outside_before_, client_before_;
};

TEST_F(FaultCaseTest, CleanRunUpdatesOverOneReusedConnection) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 40; ++i) many["many/f" + std::to_string(i) + ".txt"] = Pattern(100 + i, i);
  Publish(many);
  Serve();
  MakeClient();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> downloads = UsualDownloadsBut(kDownloadingFile + "changed.bin");
  for (const auto& [name, bytes] : many) {
    std::string wire = name;
    std::replace(wire.begin(), wire.end(), '/', '\\');
    downloads.push_back(kDownloadingFile + wire);
  }
  EXPECT_EQ(CanonicalLog(Lines(r.out)), CanonicalLog(CompleteLog(UsualDeletions(), downloads)))
      << r.out;
  ExpectFilesOfRelease();
  EXPECT_FALSE(Exists(client_ + "/stale.txt"));
  ExpectNothingOutsideChanged();

  // Programs arrive runnable; other files do not.
  EXPECT_TRUE(IsExecutableFile(client_ + "/bin/run.sh"));
  EXPECT_TRUE(IsExecutableFile(client_ + "/bin/tool"));
  EXPECT_FALSE(AnyExecBit(client_ + "/bin/notes.txt"));
  EXPECT_FALSE(AnyExecBit(client_ + "/data/new.dat"));

  // The versions are asked once, at the start; the manifest and the 45 files, each asked
  // once (most of them while the updater waits), come over at most 6 more connections,
  // which pass from the early transfers to the run's.
  EXPECT_EQ(server_->Count("/VERSION.XML"), 1);
  EXPECT_EQ(server_->Requests().size(), 1u + 1u + 45u);
  EXPECT_LE(server_->Connections(), 1 + 6);
}

// --- The server's manifest cannot be had or cannot be trusted: nothing is deleted --------

// Damaged copies of the real manifest, each served in its place.
std::string Garbage(const std::string&) {
  return "<UPDATE><FILELIST><FILE><NAME>keep.txt</NAME></FILE";
}
std::string WithoutDirs(const std::string& m) {
  return m.substr(0, m.find("\t<DIRS>")) + m.substr(m.find("</DIRS>\r\n") + 9);
}
std::string FileWithoutMd5(const std::string& m) {
  return m.substr(0, m.find("\t\t\t<MD5>")) + m.substr(m.find("</MD5>\r\n") + 8);
}
std::string SizeNotANumber(const std::string& m) {
  return m.substr(0, m.find("<SIZE>") + 6) + "abc" + m.substr(m.find("</SIZE>"));
}
std::string WithoutFileList(const std::string&) {
  return "<?xml version=\"1.0\"?>\r\n<UPDATE>\r\n\t<DIRS/>\r\n</UPDATE>\r\n";
}

struct ManifestFault {
  const char* name;
  const char* rule;                                    // for the manifest's address, or
  std::string (*damage)(const std::string& manifest);  // a damaged copy to serve instead
  bool error_box;
  bool damaged_line;
  int status;  // named in the closing line
};
void PrintTo(const ManifestFault& fault, std::ostream* os) { *os << fault.name; }

const ManifestFault kManifestFaults[] = {
    {"NotFound", R"({"status": 404})", nullptr, false, false, 404},
    {"ServerError", R"({"status": 500, "body": "oops"})", nullptr, false, false, 500},
    {"ResetMidBody", R"({"reset_after": 40})", nullptr, true, false, 0},
    {"Garbage", nullptr, Garbage, false, true, 0},
    {"NoDirs", nullptr, WithoutDirs, false, true, 0},
    {"FileWithoutMd5", nullptr, FileWithoutMd5, false, true, 0},
    {"SizeNotANumber", nullptr, SizeNotANumber, false, true, 0},
    {"NoFileList", nullptr, WithoutFileList, false, false, 0},
};

class ManifestFaultTest : public FaultCaseTest,
                          public ::testing::WithParamInterface<ManifestFault> {};

TEST_P(ManifestFaultTest, RunEndsBeforeAnythingIsDeleted) {
  const ManifestFault& fault = GetParam();
  Publish();
  std::string rule = fault.rule ? fault.rule : R"({"body_file": "damaged.xml"})";
  if (fault.damage)
    WriteFile(release_root_ + "/damaged.xml", fault.damage(ReadFile(release_ + "/UPDATE.XML")));
  Serve(R"({"/2.5.0.17/UPDATE.XML": )" + rule + "}");
  MakeClient();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, fault.damage ? 4 : 3) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  std::vector<std::string> head = {kPleaseWait, kAnalysing, kGettingAddress, kGettingList};
  // The closing line tells that the run stopped, and names the manifest's address.
  ASSERT_EQ(lines.size(), head.size() + 1 + fault.damaged_line) << r.out;
  EXPECT_TRUE(StartsWith(lines.back(), kInterrupted)) << lines.back();
  EXPECT_NE(lines.back().find(Address("UPDATE.XML")), std::string::npos) << lines.back();
  if (fault.status) {
    EXPECT_NE(lines.back().find(std::to_string(fault.status)), std::string::npos) << lines.back();
  }
  lines.pop_back();
  if (fault.damaged_line) {
    EXPECT_TRUE(StartsWith(lines.back(), kListDamaged)) << lines.back();
    lines.pop_back();
  }
  EXPECT_EQ(lines, head) << r.out;
  if (fault.error_box)
    EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  else
    EXPECT_EQ(r.err, "");

  // Neither the error page nor any other working copy stays; the installation is untouched.
  EXPECT_TRUE(SameEntries(Snapshot(client_), client_before_));
  EXPECT_TRUE(SameEntries(Outside(), outside_before_));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

INSTANTIATE_TEST_SUITE_P(Manifest, ManifestFaultTest, ::testing::ValuesIn(kManifestFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- One file cannot be had: every file is still reported, nothing is switched ----------

struct FileFault {
  const char* name;
  const char* rule;
  const char* reason;  // as the closing line gives it
};
void PrintTo(const FileFault& fault, std::ostream* os) { *os << fault.name; }

// Failures of the file itself; a failed transfer ends the pass (transport_failure_test). A
// 404 or a wrong body is asked for once more, past the caches: those fail twice here.
const FileFault kFileFaults[] = {
    {"NotFound", R"({"status": 404, "times": 2})", "сервер ответил с кодом 404"},
    {"ServerError", R"({"status": 500, "body": "internal error", "times": 1})", "сервер ответил с кодом 500"},
    {"WrongContent", R"({"body": "this is not the file you are looking for", "times": 2})",
     "получен файл другого размера, чем в списке"},
    {"WrongContentSameSize", R"({"body_file": "faulty/same-size.bin", "times": 2})",
     "полученный файл не совпадает с контрольной суммой из списка"},
};

class FileFaultTest : public FaultCaseTest, public ::testing::WithParamInterface<FileFault> {};

TEST_P(FileFaultTest, OneFailedFileLeavesTheOldReleaseAndARetryFetchesOnlyIt) {
  const FileFault& fault = GetParam();
  Publish();
  // As long as the real file, so that only the digest can tell.
  WriteFile(release_root_ + "/faulty/same-size.bin", Pattern(64 * 1024, 5));
  Serve(std::string(R"({"/2.5.0.17/changed.bin": )") + fault.rule + "}");
  MakeClient();

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "1"}});
  ASSERT_EQ(r.exit_code, 5) << r.err;
  // The file's line says why, as the closing line does.
  const std::string failed_group = kDownloadingFile + "changed.bin\n" + kDownloadFailed + client_ +
                                   "/changed.bin " + Address("changed.bin") + ": " + fault.reason + "\n" +
                                   kKeptOld + client_ + "/changed.bin";
  const std::string closing = kInterrupted + "не загружено файлов: 1 из 5, первый: changed.bin (" +
                              fault.reason + "); " + kUnchanged + ", версия " + kReleaseVersion +
                              " не установлена";
  EXPECT_EQ(CanonicalLog(Lines(r.out)),
            CanonicalLog(CompleteLog(UsualDeletions(), UsualDownloadsBut(failed_group), closing)))
      << r.out;
  EXPECT_EQ(r.err, "");
  // Not one file of the installation changed: the vanished one is there, the new ones are not.
  EXPECT_TRUE(SameEntries(Installation(client_), client_before_));
  EXPECT_TRUE(SameEntries(Outside(), outside_before_));

  // The server mended: the retry asks for the file that did not arrive, and for nothing else.
  const size_t asked_before = server_->Requests().size();
  const ProcessResult retry = Update();
  ASSERT_EQ(retry.exit_code, 0) << retry.err;
  EXPECT_EQ(Lines(retry.out).back(), kDone) << retry.out;
  const std::vector<std::string> all = server_->Requests();
  const std::vector<std::string> asked(all.begin() + static_cast<long>(asked_before), all.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/VERSION.XML", "/2.5.0.17/UPDATE.XML",
                                             "/2.5.0.17/changed.bin"}));
  ExpectFilesOfRelease();
  EXPECT_FALSE(Exists(client_ + "/stale.txt"));
  ExpectNothingOutsideChanged();
}

INSTANTIATE_TEST_SUITE_P(File, FileFaultTest, ::testing::ValuesIn(kFileFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The release as a whole -----------------------------------------------------------------

// A small file system of its own for the client's folder (needs root); unmounted at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& at, int64_t bytes) : at_(at) {
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs '" + at + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) std::system(("umount '" + at_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(FaultCaseTest, ReleaseThatDoesNotFitChangesNothingAndSaysHowMuchIsMissing) {
  Publish({{"big/data.bin", Pattern(3 << 20, 3)}});
  Serve();
  const int64_t updater = static_cast<int64_t>(ReadFile(NORV_EXE).size());
  SmallFileSystem small(client_, updater + (1 << 20));
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  MakeClient();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 5) << r.err;
  const std::string closing = Lines(r.out).back();
  EXPECT_TRUE(StartsWith(closing, kInterrupted + "недостаточно места на диске для файлов версии " +
                                      kReleaseVersion + ": нужно ")) << closing;
  EXPECT_NE(closing.find(" МБ, свободно "), std::string::npos) << closing;
  EXPECT_NE(closing.find(kUnchanged), std::string::npos) << closing;
  EXPECT_TRUE(SameEntries(Installation(client_), client_before_));
  EXPECT_FALSE(server_->Count("/2.5.0.17/big/data.bin") > 1);
}

TEST_F(FaultCaseTest, AFileThatCannotTakeItsPlaceUndoesTheSwitch) {
  Publish();
  Serve();
  MakeClient();
  // The client has a folder where the release has the program bin/tool.
  WriteFile(client_ + "/bin/tool/readme.txt", "a folder in the way\n");
  client_before_ = Snapshot(client_);

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 5) << r.err;
  const std::string closing = Lines(r.out).back();
  EXPECT_TRUE(StartsWith(closing, kInterrupted + "не удалось заменить файл " + client_ + "/bin/tool (")) << closing;
  EXPECT_NE(closing.find("; файлы программы возвращены к прежней версии"), std::string::npos) << closing;
  EXPECT_TRUE(SameEntries(Installation(client_), client_before_));
  EXPECT_FALSE(Exists(client_ + "/.~nvj"));
}

// A file the list gives no size (SIZE -1, which the publisher never writes) and a server that
// never ends its body: the transfer stops at 1 GiB, and nothing of the release is installed.
// On a RAM file system of its own (needs root), so that the gigabyte costs no disk.
TEST_F(FaultCaseTest, AFileWithoutASizeIsBoundedWhateverTheServerSends) {
  Publish({{"endless.bin", "short\n"}});
  std::string manifest = ReadFile(release_ + "/UPDATE.XML");
  const size_t name = manifest.find("<NAME>endless.bin</NAME>");
  ASSERT_NE(name, std::string::npos);
  const size_t size_at = manifest.find("<SIZE>", name) + 6;
  manifest.replace(size_at, manifest.find("</SIZE>", size_at) - size_at, "-1");
  WriteFile(release_ + "/UPDATE.XML", manifest);
  Serve(R"({"/2.5.0.17/endless.bin": {"endless": true, "body": "x"}})");
  SmallFileSystem ram(client_, int64_t{3} << 30);
  if (!ram.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  MakeClient();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 5) << r.err;
  const std::string closing = Lines(r.out).back();
  EXPECT_NE(closing.find("первый: endless.bin (ответ сервера больше 1073741824 байт)"), std::string::npos) << closing;
  EXPECT_TRUE(SameEntries(Installation(client_), client_before_));
  EXPECT_EQ(LeftoverDownloads(client_).size(), 5u);  // the other new files, kept for a retry
}

// A list that decodes to far more than it is (64 MiB of blanks, gzip-encoded): a signed
// client takes in no more than the size its signed descriptor tells.
TEST_F(FaultCaseTest, ACompressedListBombIsCutAtTheSizeTheSignedDescriptorTells) {
  const std::string fixtures = std::string(NORV_FIXTURES_DIR) + "/signature/";
  publish_env_["UPDATENORV_SIGNING_KEY"] = fixtures + "test-key.pem";
  Publish();
  const std::string list = ReadFile(release_ + "/UPDATE.XML");
  WriteFile(release_root_ + "/bomb.xml", list + std::string(64 << 20, ' '));
  Serve(R"({"/2.5.0.17/UPDATE.XML": {"body_file": "bomb.xml", "gzip": true}})");
  MakeClient();
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + server_->Url("/") + "\r\nPublicKey=" +
                                          ReadFile(fixtures + "test-key.pub.b64") +
                                          "\r\n[excludes]\r\n1=updconf.ini\r\n");
  client_before_ = Snapshot(client_);

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 3) << r.err;
  const std::string closing = Lines(r.out).back();
  EXPECT_TRUE(StartsWith(closing, kInterrupted + "не удалось загрузить список файлов " + Address("UPDATE.XML")))
      << closing;
  EXPECT_NE(closing.find("больше " + std::to_string(list.size()) + " байт"), std::string::npos) << closing;
  EXPECT_TRUE(SameEntries(Installation(client_), client_before_));
  ExpectNothingOutsideChanged();
}

// --- Names from the server that would leave the program folder ---------------------------

TEST_F(FaultCaseTest, HostileNamesStayInsideTheProgramFolder) {
  Publish();
  const std::string absolute = root_ + "/abs-evil.txt";
  struct Hostile {
    std::string wire, local, address;
  };
  const std::vector<Hostile> hostile = {
      {"..\\..\\evil.txt", "../../evil.txt", "../../evil.txt"},
      {"data\\..\\..\\..\\evil.txt", "data/../../../evil.txt", "data/../../../evil.txt"},
      {absolute, absolute, absolute},
      {"C:\\evil.txt", "C:/evil.txt", "C:/evil.txt"},
      {"\\\\srv\\share\\evil.txt", "//srv/share/evil.txt", "//srv/share/evil.txt"},
      {"", "", ""},
  };
  std::string files, dirs;
  for (const Hostile& h : hostile)
    files += "\t\t<FILE>\r\n\t\t\t<NAME>" + h.wire + "</NAME>\r\n\t\t\t<MD5>" + Md5Hex("evil\n") +
             "</MD5>\r\n\t\t\t<SIZE>5</SIZE>\r\n\t\t</FILE>\r\n";
  for (const char* dir :
       {"..\\outside\\", "..\\..\\..\\outside\\", "\\\\srv\\share\\", "C:\\dir\\", "\\"})
    dirs += std::string("\t\t<DIR>") + dir + "</DIR>\r\n";
  dirs += "\t\t<DIR>" + root_ + "/absdir\\</DIR>\r\n";
  std::string manifest = ReadFile(release_ + "/UPDATE.XML");
  manifest = ReplaceFirst(manifest, "\t</FILELIST>", files + "\t</FILELIST>");
  manifest = ReplaceFirst(manifest, "\t<DIRS>\r\n", "\t<DIRS>\r\n" + dirs);
  WriteFile(release_ + "/UPDATE.XML", manifest);
  // Where a client that followed the names would find them.
  for (const char* path : {"evil.txt", "srv/share/evil.txt"})
    WriteFile(release_root_ + "/" + path, "evil\n");
  Serve();
  MakeClient();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 5) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> downloads = UsualDownloadsBut(kDownloadingFile + "changed.bin");
  for (const Hostile& h : hostile)
    downloads.push_back(kDownloadingFile + h.wire + "\n" + kDownloadFailed + client_ + "/" +
                        h.local + " " + Address(h.address) + ": такое имя файла недопустимо в этой системе");
  EXPECT_EQ(CanonicalLog(Lines(r.out)),
            CanonicalLog(CompleteLog(UsualDeletions(), downloads,
                                     kDoneWithErrors + "не обновлено файлов: " +
                                         std::to_string(hostile.size()))))
      << r.out;

  ExpectFilesOfRelease();
  ExpectNothingOutsideChanged();
  EXPECT_FALSE(Exists(absolute));
  EXPECT_FALSE(Exists(root_ + "/absdir"));
  EXPECT_FALSE(Exists(client_ + "/C:"));
  EXPECT_FALSE(Exists("/srv/share/evil.txt"));
  // Only the release's own names were asked for.
  for (const std::string& target : server_->Requests())
    EXPECT_EQ(target.find("evil"), std::string::npos) << target;
}

// --- Names that a URL cannot carry as they are -------------------------------------------

TEST_F(FaultCaseTest, NamesArePercentEncodedInAddresses) {
  Publish({{"my file#1%.txt", "blank, hash and percent\n"},
           {"Отчёт №5.txt", "кириллица\n"},
           {"a+b&c=d;e.txt", "sub-delims\n"}});
  Serve();
  MakeClient();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> downloads = UsualDownloadsBut(kDownloadingFile + "changed.bin");
  for (const char* name : {"my file#1%.txt", "Отчёт №5.txt", "a+b&c=d;e.txt"})
    downloads.push_back(kDownloadingFile + name);
  EXPECT_EQ(CanonicalLog(Lines(r.out)), CanonicalLog(CompleteLog(UsualDeletions(), downloads)))
      << r.out;
  ExpectFilesOfRelease();

  const std::vector<std::string> requests = server_->Requests();
  for (const char* target :
       {"/2.5.0.17/my%20file%231%25.txt",
        "/2.5.0.17/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%E2%84%965.txt", "/2.5.0.17/a+b&c=d;e.txt"})
    EXPECT_NE(std::find(requests.begin(), requests.end(), target), requests.end()) << target;
}

// --- The updater's own file is in use ----------------------------------------------------

TEST_F(FaultCaseTest, RunningUpdaterIsNeitherDeletedNorOverwritten) {
  // The release carries another build of the updater with the same version: no question,
  // but a different digest.
  Publish({}, "\n# another build\n");
  Serve();
  MakeClient();
  const std::string running = ReadFile(client_exe_);

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 5) << r.err;
  EXPECT_EQ(r.err, "");
  // A changed file is only replaced, never deleted: its deletion line stays, with no failure.
  std::vector<std::string> deletions = UsualDeletions();
  deletions.push_back(kDeletingFile + "UpdateNorv");
  std::vector<std::string> downloads = UsualDownloadsBut(kDownloadingFile + "changed.bin");
  downloads.push_back(kDownloadingFile + "UpdateNorv\n" + kReplaceFailed + client_ +
                      "/UpdateNorv: это файл самого работающего обновления, его заменяет только самообновление\n" +
                      kKeptOld + client_ + "/UpdateNorv");
  EXPECT_EQ(CanonicalLog(Lines(r.out)),
            CanonicalLog(CompleteLog(deletions, downloads, kDoneWithErrors + "не обновлено файлов: 1")))
      << r.out;

  EXPECT_TRUE(ReadFile(client_exe_) == running);
  EXPECT_TRUE(IsExecutableFile(client_exe_));
  ExpectFilesOfRelease({"UpdateNorv"});
  ExpectNothingOutsideChanged();
  const std::vector<std::string> requests = server_->Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/2.5.0.17/UpdateNorv"), 0);
}

}  // namespace
}  // namespace norv::test::e2e
