// Signed releases over real HTTP: the publisher signs with UPDATENORV_SIGNING_KEY, nginx
// serves the release root, and a client that holds the public key installs only what the
// publisher signed. Keys: tests/fixtures/signature.
#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <functional>

#include "common/release_signature.h"
#include "publisher/release_signer.h"
#include "e2e/e2e_support.h"
#include "platform/signature.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"

namespace norv::test::e2e {
namespace {

std::string KeyFixture(const std::string& name) {
  return std::string(NORV_FIXTURES_DIR) + "/signature/" + name;
}

const std::string kRefused = "Файл не прошёл проверку подписи: ";

// Signs `file` as the release file at `release_path` with the test key, as the publisher's
// own build would.
void SignAs(const std::string& file, const std::string& release_path) {
  ReleaseSigner::FromFile(KeyFixture("test-key.pem")).Sign(file, release_path);
}

bool HaveOpenssl() { return ::access("/usr/bin/openssl", X_OK) == 0; }

// `openssl dgst -sha256 -verify` over the message of the file at `release_path`.
bool OpensslVerifies(const std::string& file, const std::string& release_path) {
  TempDir work;
  WriteFile(work / "message", SignedMessage(release_path, ReadFile(file)));
  const ProcessResult r = test::Run(
      "/usr/bin/openssl", {"dgst", "-sha256", "-verify", KeyFixture("test-key.pub.pem"),
                           "-signature", file + ".sig", work / "message"});
  return r.exit_code == 0 && r.out == "Verified OK\n";
}

class SignedReleaseTest : public ReleaseSandboxTest {
 protected:
  void SetUp() override {
    if (NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
    ReleaseSandboxTest::SetUp();
    key_ = root_ + "/keys/key.pem";  // outside the program folder, as the publisher keeps it
    WriteFile(key_, ReadFile(KeyFixture("test-key.pem")));
    server_ = std::make_unique<NginxServer>(release_root_);
  }

  ProcessResult RunPublisher(const std::string& option, const std::string& key) {
    RunOptions options = UpdaterOptions(publisher_, tmp_);
    if (!key.empty()) options.env[kSigningKeyVariable] = key;
    return test::Run(publisher_exe_, {option}, options);
  }

  void MakePublisher() {
    WriteFile(publisher_ + "/readme.txt", "Tamrik 2.5\r\n");
    WriteFile(publisher_ + "/data/config.ini", "[main]\r\nlevel=5\r\n");
    WriteFile(publisher_ + "/lib/tool.sh", "#!/bin/sh\necho tool\n");
    WriteFile(publisher_ + "/Tamrik.exe", MainAppBytes());
    publisher_exe_ = InstallUpdater(publisher_);
  }

  // A release of the publisher's folder, signed when `key` names a key.
  void Publish(const std::string& key) {
    MakePublisher();
    const ProcessResult r = RunPublisher("-mkrel", key);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(Exists(release_ + "/UPDATE.XML")) << r.out << r.err;
  }

  // An installation of an earlier release, holding `public_key_file`'s key when given.
  void MakeStaleClient(const std::string& public_key_file) {
    client_exe_ = InstallUpdater(client_);
    std::string config = "[update]\r\nURL=" + server_->Url("/") + "\r\n";
    if (!public_key_file.empty())
      config += "PublicKey=" + ReadFile(KeyFixture(public_key_file)) + "\r\n";
    config += "[excludes]\r\n1=updconf.ini\r\n";
    WriteFile(client_ + "/updconf.ini", config);
    WriteFile(client_ + "/readme.txt", "Tamrik 2.4\r\n");
    WriteFile(client_ + "/data/config.ini", "[main]\r\nlevel=4\r\n");
    WriteFile(client_ + "/stale.tmp", "left from 2.4\n");
  }

  ProcessResult Update() {
    return test::Run(client_exe_, {"-update"}, UpdaterOptions(client_, tmp_));
  }

  // The release as an installation holds it.
  std::map<std::string, std::string> Installed() const {
    std::map<std::string, std::string> files = Files(release_);
    files.erase("UPDATE.XML");
    files.erase("UPDATE.XML.sig");
    files["updconf.ini"] = ReadFile(client_ + "/updconf.ini");
    return files;
  }

  std::string Url(const std::string& path) const { return server_->Url("/" + path); }

  std::string key_;
  std::string publisher_exe_, client_exe_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(SignedReleaseTest, SignedReleaseRoundTrip) {
  Publish(key_);
  // The three files that clients act on carry signatures, in the form the openssl tool
  // reads; nothing else does, and the key stays where it was.
  std::vector<std::string> signatures;
  for (const auto& [name, bytes] : Files(release_root_))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".sig") signatures.push_back(name);
  EXPECT_EQ(signatures, (std::vector<std::string>{kReleaseVersion + "/UPDATE.XML.sig",
                                                  "UPDATENORV.sig", "VERSION.XML.sig"}));
  if (HaveOpenssl()) {
    EXPECT_TRUE(OpensslVerifies(release_root_ + "/VERSION.XML", "VERSION.XML"));
    EXPECT_TRUE(OpensslVerifies(release_ + "/UPDATE.XML", kReleaseVersion + "/UPDATE.XML"));
    EXPECT_TRUE(OpensslVerifies(release_root_ + "/UPDATENORV", "UPDATENORV"));
  }

  MakeStaleClient("test-key.pub.b64");
  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).back(), kDone) << r.out;
  EXPECT_TRUE(SameEntries(Files(client_), Installed()));

  const std::string access = server_->AccessLog();
  for (const std::string& path :
       {std::string("/VERSION.XML.sig"), "/" + kReleaseVersion + "/UPDATE.XML.sig"})
    EXPECT_NE(access.find("200 GET " + path + " HTTP/1.1"), std::string::npos) << access;

  // Up to date: nothing fetched, nothing touched.
  const auto before = Snapshot(client_);
  const ProcessResult again = Update();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Lines(again.out), UpToDateLines());
  EXPECT_TRUE(SameEntries(Snapshot(client_), before));
}

TEST_F(SignedReleaseTest, ClientWithoutPublicKeyIgnoresSignatures) {
  Publish(key_);
  MakeStaleClient("");
  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(SameEntries(Files(client_), Installed()));
  EXPECT_EQ(server_->AccessLog().find(".sig"), std::string::npos) << server_->AccessLog();
}

// --- Refusals: the step that meets the failed check ends before any change ----------------

enum class Step { kDescriptor, kManifest };

struct Refusal {
  const char* name;
  const char* public_key;  // the client's, a fixture name
  bool signed_release;
  // Changes the release root after publishing (root, release folder).
  void (*tamper)(const std::string& root, const std::string& release);
  Step step;
  const char* failed_file;  // the address, relative to the update URL
  const char* why;          // "%S" stands for the signature's address
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

void Append(const std::string& path, const std::string& bytes) {
  WriteFile(path, ReadFile(path) + bytes);
}

const char kMismatch[] = "подпись %S не соответствует файлу и ключу PublicKey";
const char kMissing[] = "нет подписи %S, ответ сервера 404";

const Refusal kRefusals[] = {
    {"TamperedDescriptor", "test-key.pub.b64", true,
     [](const std::string& root, const std::string&) { Append(root + "/VERSION.XML", "\r\n"); },
     Step::kDescriptor, "VERSION.XML", kMismatch},
    {"MissingDescriptorSignature", "test-key.pub.b64", true,
     [](const std::string& root, const std::string&) { fs::remove(root + "/VERSION.XML.sig"); },
     Step::kDescriptor, "VERSION.XML", kMissing},
    {"WrongPublicKey", "other-key.pub.b64", true, [](const std::string&, const std::string&) {},
     Step::kDescriptor, "VERSION.XML", kMismatch},
    {"UnsignedServer", "test-key.pub.b64", false, [](const std::string&, const std::string&) {},
     Step::kDescriptor, "VERSION.XML", kMissing},
    {"TamperedManifest", "test-key.pub.b64", true,
     [](const std::string&, const std::string& release) {
       // The manifest now vouches for a file of the attacker's.
       const std::string path = release + "/UPDATE.XML";
       std::string text = ReadFile(path);
       const std::string md5 = Md5Hex(ReadFile(release + "/readme.txt"));
       text.replace(text.find(md5), md5.size(), Md5Hex("evil\r\n"));
       WriteFile(path, text);
       WriteFile(release + "/readme.txt", "evil\r\n");
     },
     Step::kManifest, "2.5.0.17/UPDATE.XML", kMismatch},
    {"MissingManifestSignature", "test-key.pub.b64", true,
     [](const std::string&, const std::string& release) { fs::remove(release + "/UPDATE.XML.sig"); },
     Step::kManifest, "2.5.0.17/UPDATE.XML", kMissing},
    {"AnotherVersionsManifest", "test-key.pub.b64", true,
     [](const std::string& root, const std::string& release) {
       // An older release, validly signed for its own path, served as 2.5.0.18 by a
       // descriptor that the publisher really signed.
       fs::copy(release, root + "/2.5.0.18", fs::copy_options::recursive);
       const std::string path = root + "/VERSION.XML";
       std::string text = ReadFile(path);
       text.replace(text.find("2.5.0.17"), 8, "2.5.0.18");
       WriteFile(path, text);
       SignAs(path, "VERSION.XML");
       // Gone from the server, so that only the other version's manifest is there to find.
       fs::remove_all(release);
     },
     Step::kManifest, "2.5.0.18/UPDATE.XML", kMismatch},
};

class RefusalTest : public SignedReleaseTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, NothingIsDeletedOrFetched) {
  const Refusal& c = GetParam();
  Publish(c.signed_release ? key_ : "");
  c.tamper(release_root_, release_);
  MakeStaleClient(c.public_key);
  // The listing step's own manifest is no file of the installation.
  const auto before = Snapshot(client_);

  const ProcessResult r = Update();
  EXPECT_EQ(r.exit_code, 4) << r.err;
  std::string why = c.why;
  why.replace(why.find("%S"), 2, Url(c.failed_file) + ".sig");
  const std::string problem = kRefused + Url(c.failed_file) + " (" + why + ")";
  if (c.step == Step::kDescriptor) {
    // As with an unreachable server: the error, and the program ends. The first to read the
    // descriptor is the start-up question whether the updater is current.
    EXPECT_EQ(r.err, "Ошибка: " + problem + "\n");
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{kPleaseWait, kAnalysing, kGettingAddress, kGettingList,
                                        problem,
                                        kInterrupted + "список файлов сервера " +
                                            Url(c.failed_file) + " не принят"}));
  }
  EXPECT_TRUE(SameEntries(Snapshot(client_, {"UPDATE.XML"}), before));
  EXPECT_FALSE(Exists(client_ + "/UPDATE.XML") && c.step == Step::kManifest);

  // Nothing but the checked file and its signature was asked for.
  for (const std::string& line : Lines(server_->AccessLog())) {
    // The descriptor and the publisher's statement of freshness that goes with it.
    const bool descriptor = line.find(" /VERSION.XML") != std::string::npos ||
                            line.find(" /FRESHNESS.XML") != std::string::npos;
    const bool manifest = line.find("/UPDATE.XML") != std::string::npos;
    EXPECT_TRUE(descriptor || (manifest && c.step == Step::kManifest)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(SignedRelease, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// An older release, correctly signed, served again (a replay): a client that installed a
// newer one from a signed descriptor refuses it and changes nothing, unless the publisher
// signed the step back (-rollback).
TEST_F(SignedReleaseTest, AnOlderSignedReleaseIsRefusedUnlessThePublisherSignedTheStepBack) {
  Publish(key_);
  MakeStaleClient("test-key.pub.b64");
  const std::string state = root_ + "/state";
  const RunOptions options = UpdaterRunOptions(client_, tmp_, state);
  ASSERT_EQ(test::Run(client_exe_, {"-update"}, options).exit_code, 0);
  EXPECT_EQ(ReadFile(client_ + "/readme.txt"), "Tamrik 2.5\r\n");
  const std::string memory = state + "/UpdateNorv/releases.txt";
  EXPECT_EQ(ReadFile(memory), server_->Url("/") + "\t2.5.0.17\n");

  // Some time later this client installed 9.0.0.1; the server now offers 2.5.0.17 again.
  WriteFile(memory, server_->Url("/") + "\t9.0.0.1\n");
  WriteFile(client_ + "/readme.txt", "Tamrik 9\r\n");
  const ProcessResult replay = test::Run(client_exe_, {"-update"}, options);
  ASSERT_EQ(replay.exit_code, 4) << replay.err;
  EXPECT_EQ(Lines(replay.out).back(), kInterrupted + "сервер " + server_->Url("/") +
                                          " предлагает версию 2.5.0.17, а здесь уже установлена более "
                                          "новая 9.0.0.1 из подписанного описания; к старой версии "
                                          "возвращаются, только если издатель подписал возврат "
                                          "(ALLOW_ROLLBACK); " + kUnchanged)
      << replay.out;
  EXPECT_EQ(ReadFile(client_ + "/readme.txt"), "Tamrik 9\r\n");

  // The publisher means it: the descriptor, signed again, allows the step back.
  RunOptions publisher = UpdaterOptions(publisher_, tmp_);
  publisher.env[kSigningKeyVariable] = key_;
  ASSERT_EQ(test::Run(publisher_exe_, {"-mkver", "-rollback"}, publisher).exit_code, 0);
  for (const char* name : {"VERSION.XML", "VERSION.XML.sig"})
    WriteFile(release_root_ + "/" + name, ReadFile(publisher_ + "/" + name));
  const ProcessResult back = test::Run(client_exe_, {"-update"}, options);
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(Lines(back.out).back(), kDone) << back.out;
  EXPECT_EQ(ReadFile(client_ + "/readme.txt"), "Tamrik 2.5\r\n");
}

// The signed descriptor tells the list's size: a list that arrives longer (padded, or a
// compression bomb that decodes to more) is cut there, long before its 256 MiB limit.
TEST_F(SignedReleaseTest, AListLongerThanTheSignedDescriptorSaysIsCutThere) {
  Publish(key_);
  const std::string manifest = release_ + "/UPDATE.XML";
  const size_t size = ReadFile(manifest).size();
  EXPECT_NE(ReadFile(release_root_ + "/VERSION.XML").find("<MANIFEST_SIZE>" + std::to_string(size) + "</MANIFEST_SIZE>"),
            std::string::npos);
  WriteFile(manifest, ReadFile(manifest) + std::string(8 << 20, ' '));
  MakeStaleClient("test-key.pub.b64");
  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 3) << r.err;  // the list could not be had as signed
  const std::string closing = Lines(r.out).back();
  EXPECT_TRUE(StartsWith(closing, kInterrupted + "не удалось загрузить список файлов " + Url(kReleaseVersion + "/UPDATE.XML")))
      << closing;
  EXPECT_NE(closing.find(std::to_string(size)), std::string::npos) << closing;
  EXPECT_EQ(ReadFile(client_ + "/readme.txt"), "Tamrik 2.4\r\n");
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
}

// A server that keeps serving an old descriptor (a freeze) is noticed through the publisher's
// signed FRESHNESS.XML: a statement older than one already seen is refused, and with MaxAge
// an expired or missing one too; -renew signs it anew without a new release.
TEST_F(SignedReleaseTest, AFrozenOrExpiredReleaseIsRefusedAndRenewKeepsItFresh) {
  MakePublisher();
  RunOptions publisher = UpdaterOptions(publisher_, tmp_);
  publisher.env[kSigningKeyVariable] = key_;
  publisher.env["UPDATENORV_EXPIRY_DAYS"] = "7";
  ASSERT_EQ(test::Run(publisher_exe_, {"-mkrel"}, publisher).exit_code, 0);
  ASSERT_TRUE(Exists(release_root_ + "/FRESHNESS.XML"));
  ASSERT_TRUE(Exists(release_root_ + "/FRESHNESS.XML.sig"));
  MakeStaleClient("");
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + server_->Url("/") + "\r\nPublicKey=" +
                                          ReadFile(KeyFixture("test-key.pub.b64")) +
                                          "\r\nMaxAge=30\r\n[excludes]\r\n1=updconf.ini\r\n");
  const RunOptions options = UpdaterRunOptions(client_, tmp_, root_ + "/state");
  auto update = [&] {
    const ProcessResult r = test::Run(client_exe_, {"-update"}, options);
    EXPECT_EQ(r.exit_code, StartsWith(Lines(r.out).back(), kInterrupted) ? 4 : 0) << r.err;  // refused: 4
    return Lines(r.out).back();
  };
  EXPECT_EQ(update(), kDone);
  const std::string old_statement = ReadFile(release_root_ + "/FRESHNESS.XML");
  const std::string old_signature = ReadFile(release_root_ + "/FRESHNESS.XML.sig");

  // Renewed a second later: taken, and from now on the older one is stale.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const ProcessResult renewed = test::Run(publisher_exe_, {"-renew"}, publisher);
  ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
  EXPECT_TRUE(StartsWith(renewed.out, "Записан ")) << renewed.out;
  EXPECT_TRUE(StartsWith(update(), kUpToDate));
  WriteFile(release_root_ + "/FRESHNESS.XML", old_statement);
  WriteFile(release_root_ + "/FRESHNESS.XML.sig", old_signature);
  const std::string frozen = update();
  EXPECT_TRUE(StartsWith(frozen, kInterrupted + "сервер отдаёт устаревшее описание выпуска: ")) << frozen;

  // Signed anew but for no time at all: expired by the time the client looks.
  publisher.env["UPDATENORV_EXPIRY_DAYS"] = "0";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(test::Run(publisher_exe_, {"-renew"}, publisher).exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string expired = update();
  EXPECT_TRUE(StartsWith(expired, kInterrupted + "срок подтверждения свежести выпуска истёк ")) << expired;

  // None at all, while the client asks for one.
  fs::remove(release_root_ + "/FRESHNESS.XML");
  const std::string missing = update();
  EXPECT_TRUE(StartsWith(missing, kInterrupted + "сервер не подтвердил свежесть выпуска: нет ")) << missing;
}

// A configuration that would weaken the checks without a word: a blank key, and a key in a
// repeated [update] section, which the first section hides. Each is told in the log, and
// neither lets a signed release in.
TEST_F(SignedReleaseTest, AKeyThatIsBlankOrHiddenIsToldAndABlankOneRefusesASignedServer) {
  Publish(key_);
  struct Case {
    const char* label;
    std::string key_lines;
    std::string warning;
  };
  const Case cases[] = {
      {"blank", "PublicKey=\r\n", "В updconf.ini ключ PublicKey раздела [update] пуст"},
      {"in a second section", "[update]\r\nPublicKey=" + ReadFile(KeyFixture("test-key.pub.b64")) + "\r\n",
       "В updconf.ini раздел [update] повторён: его ключ PublicKey не действует"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(client_);
    MakeStaleClient("");
    WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + server_->Url("/") + "\r\n" + c.key_lines +
                                            "[excludes]\r\n1=updconf.ini\r\n");
    const ProcessResult r = Update();
    ASSERT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(client_ + "/readme.txt"), "Tamrik 2.4\r\n") << r.out << r.err;
    EXPECT_NE(r.err.find("нет действующего ключа PublicKey"), std::string::npos) << r.err;
  }
}

// A changed installation file is caught by the signed manifest's digest: it never lands, and
// neither does the rest of the release.
TEST_F(SignedReleaseTest, TamperedInstallationFileIsNotInstalled) {
  Publish(key_);
  WriteFile(release_ + "/data/config.ini", "[main]\r\nlevel=999\r\n");
  MakeStaleClient("test-key.pub.b64");
  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.out.find(kDownloadFailed + client_ + "/data/config.ini"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(client_ + "/data/config.ini") &&
               ReadFile(client_ + "/data/config.ini") == "[main]\r\nlevel=999\r\n");
  EXPECT_EQ(ReadFile(client_ + "/readme.txt"), "Tamrik 2.4\r\n");
  EXPECT_NE(r.out.find("первый: data\\config.ini ("), std::string::npos) << r.out;
}

// --- The publisher ------------------------------------------------------------------------

TEST_F(SignedReleaseTest, KeyInsideTheProgramFolderIsRefused) {
  MakePublisher();
  WriteFile(publisher_ + "/keys/release.pem", ReadFile(KeyFixture("test-key.pem")));
  const auto before = Snapshot(publisher_);
  for (const std::string& key : {publisher_ + "/keys/release.pem", std::string("keys/release.pem"),
                                 root_ + "/publisher/../publisher/keys/release.pem"}) {
    const ProcessResult r = RunPublisher("-mkrel", key);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Ошибка: Ключ подписи лежит в папке программы и попал бы в выпуск: " + key +
                         ". Перенесите его за пределы папки программы\n");
    EXPECT_TRUE(fs::is_empty(release_root_));
    EXPECT_TRUE(SameEntries(Snapshot(publisher_), before));
  }
}

// The key kept outside, but reachable from inside the program folder: through a symbolic
// link, a hard link, or simply copied there. Nothing is published, and the message names the
// file.
TEST_F(SignedReleaseTest, AKeyReachableFromTheProgramFolderIsNeverPublished) {
  struct Case {
    const char* label;
    std::function<void(const std::string& key, const std::string& at)> make;
    std::string why;
  };
  const Case cases[] = {
      {"symbolic link", [](const std::string& key, const std::string& at) { fs::create_symlink(key, at); },
       "это ключ подписи " + key_},
      {"hard link", [](const std::string& key, const std::string& at) { fs::create_hard_link(key, at); },
       "это ключ подписи " + key_},
      {"copy", [](const std::string& key, const std::string& at) { WriteFile(at, ReadFile(key)); },
       "в нём закрытый ключ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(publisher_);
    MakePublisher();
    const std::string inside = publisher_ + "/data/signing.pem";
    c.make(key_, inside);
    const ProcessResult r = RunPublisher("-mkrel", key_);
    EXPECT_NE(r.err.find("Релиз не создан: файл " + inside + " нельзя публиковать: " + c.why), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(release_root_));
  }
}

TEST_F(SignedReleaseTest, UnreadableKeyStopsTheReleaseBeforeAnyChange) {
  MakePublisher();
  const auto before = Snapshot(publisher_);
  for (const std::string& key : {root_ + "/keys/missing.pem", KeyFixture("encrypted-key.pem")}) {
    const ProcessResult r = RunPublisher("-mkrel", key);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(StartsWith(r.err, "Ошибка: Не удалось прочитать ключ подписи: " + key + " (")) << r.err;
    EXPECT_TRUE(fs::is_empty(release_root_));
    EXPECT_TRUE(SameEntries(Snapshot(publisher_), before));
  }
}

TEST_F(SignedReleaseTest, MkverSignsTheDescriptor) {
  MakePublisher();
  const ProcessResult r = RunPublisher("-mkver", key_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(Exists(publisher_ + "/VERSION.XML.sig"));
  EXPECT_TRUE(platform::VerifySignature(
      platform::DecodeBase64(ReadFile(KeyFixture("test-key.pub.b64"))),
      SignedMessage("VERSION.XML", ReadFile(publisher_ + "/VERSION.XML")),
      ReadFile(publisher_ + "/VERSION.XML.sig")));
  if (HaveOpenssl()) {
    EXPECT_TRUE(OpensslVerifies(publisher_ + "/VERSION.XML", "VERSION.XML"));
  }

  // Without the variable nothing is signed.
  fs::remove(publisher_ + "/VERSION.XML.sig");
  ASSERT_EQ(RunPublisher("-mkver", "").exit_code, 0);
  EXPECT_FALSE(Exists(publisher_ + "/VERSION.XML.sig"));
}

// --- The updater copy ---------------------------------------------------------------------

const std::string kQuestion =
    "Выполнить обновление: Модуль нуждается в обновлении. Выполнить его сейчас? [y/N] ";

class SignedSelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy is not installed";
    root_ = RealPath(sandbox_.path());
    server_root_ = root_ + "/srv";
    client_ = root_ + "/client";
    tmp_ = root_ + "/tmp";
    fs::create_directories(tmp_);
    client_exe_ = InstallUpdater(client_);
    ours_ = ReadFile(client_exe_);
    newer_ = BuildWithVersion("1.0.0.1", work_.path());
    ASSERT_FALSE(newer_.empty());
    // A release that announces the newer updater, signed by the publisher.
    WriteFile(server_root_ + "/VERSION.XML",
              "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>1.0.0.1</"
              "UPDATE_EXE_VERSION>\r\n\t<CURRENT_VERSION>2.5.0.17</CURRENT_VERSION>\r\n</ROOT>\r\n");
    SignAs(server_root_ + "/VERSION.XML", "VERSION.XML");
    WriteFile(server_root_ + "/UPDATENORV", newer_);
    SignAs(server_root_ + "/UPDATENORV", "UPDATENORV");
  }

  ProcessResult Run() {
    server_ = std::make_unique<FaultServer>(server_root_);
    WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + server_->Url("/") + "\r\nPublicKey=" +
                                            ReadFile(KeyFixture("test-key.pub.b64")) + "\r\n");
    RunOptions options = UpdaterOptions(client_, tmp_);
    options.env["PATH"] = sleep_.Path();
    return RunWithTerminal(client_exe_, {}, options, "y\n");
  }

  TempDir sandbox_, work_;
  FakeSleep sleep_;
  std::string root_, server_root_, client_, tmp_, client_exe_, ours_, newer_;
  std::unique_ptr<FaultServer> server_;
};

TEST_F(SignedSelfUpdateTest, SignedCopyReplacesTheUpdater) {
  const ProcessResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, kQuestion);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(client_exe_) == newer_; }))
      << "the updater was not replaced";
  EXPECT_TRUE(IsExecutableFile(client_exe_));
  // The restarted updater asks again (the old one asked once), finds itself current, and
  // is left to end.
  const auto descriptor_requests = [&] {
    const std::vector<std::string> requests = server_->Requests();
    return std::count(requests.begin(), requests.end(), "/VERSION.XML");
  };
  EXPECT_TRUE(WaitUntil([&] { return descriptor_requests() >= 2; }));
  EXPECT_TRUE(WaitUntil([&] { return !Exists(tmp_ + "/autoupdate.sh"); }));
}

TEST_F(SignedSelfUpdateTest, TamperedOrUnsignedCopyIsRefused) {
  const std::string url = "/UPDATENORV";
  for (const bool drop_signature : {false, true}) {
    // The announced version, but not the publisher's bytes.
    std::string tampered = newer_;
    tampered[tampered.size() / 2] ^= 1;
    WriteFile(server_root_ + "/UPDATENORV", tampered);
    if (drop_signature) fs::remove(server_root_ + "/UPDATENORV.sig");

    const ProcessResult r = Run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string address = server_->Url(url);
    const std::string why = drop_signature
                                ? "нет подписи " + address + ".sig, ответ сервера 404"
                                : "подпись " + address + ".sig не соответствует файлу и ключу PublicKey";
    EXPECT_EQ(r.err, kQuestion + "Ошибка: " + kRefused + address + " (" + why + ")\n");
    EXPECT_TRUE(ReadFile(client_exe_) == ours_);
    EXPECT_FALSE(Exists(tmp_ + "/autoupdate.sh"));
    EXPECT_FALSE(Exists(tmp_ + "/UPDATENORV"));
    EXPECT_TRUE(SameEntries(Snapshot(client_), {{"UpdateNorv", ours_},
                                                {"updconf.ini", ReadFile(client_ + "/updconf.ini")}}));
  }
}

}  // namespace
}  // namespace norv::test::e2e
