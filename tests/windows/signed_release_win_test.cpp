// Signed releases with the Windows build: UpdateNorv.exe -mkrel signs through CNG, and the
// client's three checks refuse what the publisher did not sign. The publisher and the
// descriptor's check (-getver) run as the real program; the manifest's and the updater
// copy's checks run the window's logic in this process, where a test can read its log and
// answer its question. The server is the tests' fault server on 127.0.0.1.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/etc_func.h"
#include "common/release_signature.h"
#include "publisher/release_signer.h"
#include "app/update_module.h"
#include "platform/signature.h"
#include "support/fault_server.h"
#include "support/recording_view.h"
#include "support/test_support.h"

namespace norv {
namespace {

namespace fs = std::filesystem;
using test::PathOf;
using test::ReadFile;
using test::ScopedCwd;
using test::TempDir;
using test::WriteFile;

const std::string kVersion = "2.5.0.17";  // FileVersion of version-pe32plus.exe
// Every refusal in these tests reads: this prefix, the file's address, then the reason in
// parentheses. The tests compare the whole line, so a change in the program's wording shows up
// here.
const std::string kRefused = "Файл не прошёл проверку подписи: ";

std::string Fixture(const std::string& name) {
  return std::string(NORV_FIXTURES_DIR) + "/signature/" + name;
}

// Files below `dir` by relative path ("\" between levels), with their bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  // Directories get no entry of their own, so two trees that differ in an empty folder compare
  // equal.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(PathOf(dir))) {
    if (!entry.is_regular_file()) continue;
    // u8string() has its own character type in C++20, hence the copy byte by byte: the keys are
    // UTF-8. fs::relative gives the native separator, so a nested file is found under
    // "data\config.ini".
    const std::u8string rel = fs::relative(entry.path(), PathOf(dir)).u8string();
    files[std::string(rel.begin(), rel.end())] = ReadFile(dir + "\\" + std::string(rel.begin(), rel.end()));
  }
  return files;
}

// stderr of the program, whose text mode writes CR LF.
std::string ErrText(const test::ProcessResult& r) {
  // With the CR gone, the expected texts can end in a plain "\n".
  std::string text;
  for (char c : r.err)
    if (c != '\r') text += c;
  return text;
}

// The signature covers the path inside the release together with the bytes, so `release_path` must
// be spelled as it was signed, with "/" between the levels. The same bytes checked under another
// path do not verify.
bool Verifies(const std::string& file, const std::string& release_path) {
  return platform::VerifySignature(platform::DecodeBase64(ReadFile(Fixture("test-key.pub.b64"))),
                                   SignedMessage(release_path, ReadFile(file)),
                                   ReadFile(file + ".sig"));
}

// One temporary root holds the publisher's folder, the release root beside it, the client and the
// key. A test calls Publish() first, then Serve(), then MakeClient(), which needs the running
// server for the URL it writes, and UpdateInProcess() last.
class SignedReleaseWin : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_ = root_.path() + "\\publisher";
    release_root_ = root_.path() + "\\RELESE";
    release_ = release_root_ + "\\" + kVersion;
    client_ = root_.path() + "\\client";
    // The key lies outside the publisher's folder, because -mkrel refuses one that is inside it.
    key_ = root_.path() + "\\keys\\release.pem";
    WriteFile(key_, ReadFile(Fixture("test-key.pem")));
    fs::create_directories(PathOf(release_root_));
    WriteFile(publisher_ + "\\readme.txt", "Tamrik 2.5\r\n");
    WriteFile(publisher_ + "\\data\\config.ini", "[main]\r\nlevel=5\r\n");
    // The release folder is named after this program's file version, so the fixture and kVersion
    // have to change together.
    WriteFile(publisher_ + "\\Tamrik.exe", ReadFile(std::string(NORV_FIXTURES_DIR) + "/pe/version-pe32plus.exe"));
    test::InstallUpdater(publisher_, "UpdateNorv.exe");
  }

  // Runs the copy of the updater that lies in `folder`, with `folder` as its current directory:
  // the program is not told the paths of its configuration and output otherwise.
  test::ProcessResult RunIn(const std::string& folder, const std::vector<std::string>& args,
                            const std::string& signing_key = "") {
    test::RunOptions options;
    options.cwd = folder;
    // Errors go to stderr, where the tests read them, and no message box waits for somebody to
    // close it.
    options.env["UPDATENORV_NO_GUI_ERRORS"] = "1";
    // Without a key the variable is not added to the options at all, which differs from setting it
    // to an empty value.
    if (!signing_key.empty()) options.env[kSigningKeyVariable] = signing_key;
    options.timeout_seconds = 120;
    return test::Run(folder + "\\UpdateNorv.exe", args, options);
  }

  // The ASSERTs leave this function, not the test that called it: after a failed publication the
  // test goes on with the failure recorded.
  void Publish(bool sign = true) {
    const auto r = RunIn(publisher_, {"-mkrel"}, sign ? key_ : "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(test::Exists(release_ + "\\UPDATE.XML"));
  }

  void Serve() {
    server_ = std::make_unique<test::FaultServer>(release_root_);
  }

  // A stale installation that holds `public_key_file`'s key when given.
  void MakeClient(const std::string& public_key_file) {
    // The real program file is needed here too, since the release contains UpdateNorv.exe and the
    // update compares the client's folder with it.
    test::InstallUpdater(client_, "UpdateNorv.exe");
    std::string config = "[update]\r\nURL=" + server_->Url("/") + "\r\n";
    if (!public_key_file.empty()) config += "PublicKey=" + ReadFile(Fixture(public_key_file)) + "\r\n";
    // The exclusion keeps the configuration through an update, though the release has no such
    // file. stale.tmp has no exclusion and is not in the release either, so a finished update has
    // to remove it.
    WriteFile(client_ + "\\updconf.ini", config + "[excludes]\r\n1=updconf.ini\r\n");
    WriteFile(client_ + "\\readme.txt", "Tamrik 2.4\r\n");
    WriteFile(client_ + "\\stale.tmp", "left from 2.4\r\n");
  }

  // One synchronisation run of the window's logic in the client's folder.
  std::vector<std::string> UpdateInProcess() {
    // The window's logic runs inside the test program, so both the current directory and the
    // program path must point at the client, or it would work on the test program's own folder.
    ScopedCwd cwd(client_);
    norv::SetProgramPathForTesting(client_ + "\\UpdateNorv.exe");
    test::RecordingView view;
    {
      // The inner block destroys the window before the program path is reset and the log is handed
      // out.
      TupdFrm window(view, {});
      window.beginUpdate("");
    }
    norv::SetProgramPathForTesting("");
    return view.log;
  }

  std::string Url(const std::string& path) const { return server_->Url("/" + path); }

  TempDir root_;
  std::string publisher_, release_root_, release_, client_, key_;
  // Declared after root_, so it is destroyed first: the server is gone before the folder it serves
  // is deleted.
  std::unique_ptr<test::FaultServer> server_;
};

TEST_F(SignedReleaseWin, PublisherSignsWhatClientsActOn) {
  Publish();
  EXPECT_TRUE(Verifies(release_root_ + "\\VERSION.XML", "VERSION.XML"));
  // The manifest is signed with its version folder in the path. That is what lets a client refuse
  // the manifest of one version served as another's.
  EXPECT_TRUE(Verifies(release_ + "\\UPDATE.XML", kVersion + "/UPDATE.XML"));
  EXPECT_TRUE(Verifies(release_root_ + "\\UPDATENORV.EXE", "UPDATENORV.EXE"));
  EXPECT_FALSE(test::Exists(release_ + "\\readme.txt.sig"));
}

TEST_F(SignedReleaseWin, KeyInsideTheProgramFolderIsRefused) {
  WriteFile(publisher_ + "\\keys\\release.pem", ReadFile(Fixture("test-key.pem")));
  const auto before = Files(publisher_);
  // Both spellings name the same file: the second is relative to the current directory, which is
  // the program folder, and differs in case, which Windows ignores. A plain comparison of path
  // texts would miss it.
  for (const std::string& key : {publisher_ + "\\keys\\release.pem", std::string("KEYS\\release.pem")}) {
    const auto r = RunIn(publisher_, {"-mkrel"}, key);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrText(r), "Ошибка: Ключ подписи лежит в папке программы и попал бы в выпуск: " + key +
                         ". Перенесите его за пределы папки программы\n");
    // The refusal comes before anything is written, neither into the release root nor into the
    // program folder.
    EXPECT_TRUE(fs::is_empty(PathOf(release_root_)));
    EXPECT_EQ(Files(publisher_), before);
  }
}

// The descriptor is checked before any value of it is used: -getver writes the version
// only from a descriptor that the publisher signed.
TEST_F(SignedReleaseWin, DescriptorCheckedBeforeItsVersionIsUsed) {
  Publish();
  Serve();
  // One message covers both a wrong key and changed bytes, as the check cannot tell them apart.
  // The tampered descriptor below expects it too.
  const std::string mismatch = "подпись " + Url("VERSION.XML") + ".sig не соответствует файлу и ключу PublicKey";
  const struct {
    const char* name;
    const char* public_key;
    bool drop_signature;
    std::string why;  // empty: accepted
  } kCases[] = {
      {"signed", "test-key.pub.b64", false, ""},
      {"no key on the client", "", false, ""},
      {"wrong key", "other-key.pub.b64", false, mismatch},
      {"missing signature", "test-key.pub.b64", true,
       "нет подписи " + Url("VERSION.XML") + ".sig, ответ сервера 404"},
  };
  for (const auto& c : kCases) {
    // Moved out of the served folder, the signature is answered with 404. It is moved back at the
    // end of the pass, because the tampered descriptor after the loop needs it: without it the
    // reason would be the missing signature and not the mismatch.
    if (c.drop_signature) fs::rename(PathOf(release_root_ + "\\VERSION.XML.sig"), PathOf(root_.path() + "\\kept.sig"));
    TempDir work;
    test::InstallUpdater(work.path(), "UpdateNorv.exe");
    // The address comes from the command line, so the configuration holds nothing but the key; a
    // case without a key gets no PublicKey line.
    std::string config = std::string("[update]\r\n") +
                         (*c.public_key ? "PublicKey=" + ReadFile(Fixture(c.public_key)) + "\r\n" : "");
    WriteFile(work.path() + "\\updconf.ini", config);
    const auto r = RunIn(work.path(), {"-getver", "/URL", server_->Url("/")});
    // A refusal also ends with exit code 0. What tells the two outcomes apart is stderr and
    // whether the "version" file was written.
    EXPECT_EQ(r.exit_code, 0) << c.name;
    if (c.why.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_EQ(ReadFile(work.path() + "\\version"), kVersion + "\r\n") << c.name;
    } else {
      EXPECT_EQ(ErrText(r), "Ошибка: " + kRefused + Url("VERSION.XML") + " (" + c.why + ")\n") << c.name;
      EXPECT_FALSE(test::Exists(work.path() + "\\version")) << c.name;
    }
    if (c.drop_signature) fs::rename(PathOf(root_.path() + "\\kept.sig"), PathOf(release_root_ + "\\VERSION.XML.sig"));
  }

  // A tampered descriptor, as the -update road meets it.
  WriteFile(release_root_ + "\\VERSION.XML", ReadFile(release_root_ + "\\VERSION.XML") + "\r\n");
  TempDir work;
  test::InstallUpdater(work.path(), "UpdateNorv.exe");
  WriteFile(work.path() + "\\updconf.ini", "[update]\r\nPublicKey=" + ReadFile(Fixture("test-key.pub.b64")) + "\r\n");
  const auto r = RunIn(work.path(), {"-getver", "/URL", server_->Url("/")});
  // The extra line break leaves the XML's content as it was, but the signature covers the bytes,
  // so the descriptor is still refused.
  EXPECT_EQ(ErrText(r), "Ошибка: " + kRefused + Url("VERSION.XML") + " (" + mismatch + ")\n");
}

TEST_F(SignedReleaseWin, SignedRoundTrip) {
  Publish();
  Serve();
  MakeClient("test-key.pub.b64");
  const std::vector<std::string> log = UpdateInProcess();
  // back() on an empty vector is undefined, so an empty log has to stop the test here.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Обновление завершено: установлена версия " + kVersion);
  // The client must end up with exactly the release's files, without the manifest and its
  // signature, plus its own configuration. The comparison of whole maps catches a leftover
  // stale.tmp, an old readme.txt and a missing file alike.
  std::map<std::string, std::string> want = Files(release_);
  want.erase("UPDATE.XML");
  want.erase("UPDATE.XML.sig");
  want["updconf.ini"] = ReadFile(client_ + "\\updconf.ini");
  EXPECT_EQ(Files(client_), want);
}

TEST_F(SignedReleaseWin, ManifestRefusedBeforeAnyChange) {
  Publish();
  // The lambdas capture nothing, so they convert to plain function pointers. In why_format "%S"
  // stands for the signature's address, which is known only once the case's server runs.
  const struct {
    const char* name;
    void (*tamper)(const std::string& root, const std::string& release);
    std::string failed_file, why_format;
  } kCases[] = {
      {"tampered", [](const std::string&, const std::string& release) {
         // One byte changed, the size kept (a longer list is cut at the size the signed
         // descriptor tells, before its signature is looked at).
         std::string text = ReadFile(release + "\\UPDATE.XML");
         // "<NAME>" is 6 characters long, so the replaced one is the first letter of the first
         // name in the list.
         text.replace(text.find("<NAME>") + 6, 1, "X");
         WriteFile(release + "\\UPDATE.XML", text);
       }, kVersion + "/UPDATE.XML", "подпись %S не соответствует файлу и ключу PublicKey"},
      {"missing signature", [](const std::string&, const std::string& release) {
         fs::remove(PathOf(release + "\\UPDATE.XML.sig"));
       }, kVersion + "/UPDATE.XML", "нет подписи %S, ответ сервера 404"},
      {"another version's", [](const std::string& root, const std::string& release) {
         // Validly signed for 2.5.0.17, served as 2.5.0.18 by a descriptor the publisher signed.
         fs::rename(PathOf(release), PathOf(root + "\\2.5.0.18"));
         std::string text = ReadFile(root + "\\VERSION.XML");
         text.replace(text.find("2.5.0.17"), 8, "2.5.0.18");
         WriteFile(root + "\\VERSION.XML", text);
         ReleaseSigner::FromFile(Fixture("test-key.pem")).Sign(root + "\\VERSION.XML", "VERSION.XML");
       }, "2.5.0.18/UPDATE.XML", "подпись %S не соответствует файлу и ключу PublicKey"},
  };
  for (const auto& c : kCases) {
    // Each case spoils its own copy of the release, so the published one stays whole for the next
    // case.
    TempDir copy;
    const std::string served = copy.path() + "\\RELESE";
    fs::copy(PathOf(release_root_), PathOf(served), fs::copy_options::recursive);
    c.tamper(served, served + "\\" + kVersion);
    server_ = std::make_unique<test::FaultServer>(served);
    // The client is made anew for each case, after the server, since its configuration holds that
    // server's address.
    fs::remove_all(PathOf(client_));
    MakeClient("test-key.pub.b64");
    const auto before = Files(client_);

    const std::vector<std::string> log = UpdateInProcess();
    std::string why = c.why_format;
    why.replace(why.find("%S"), 2, Url(c.failed_file) + ".sig");
    // The last two lines are read by index below, which needs at least two.
    ASSERT_GE(log.size(), 2u) << c.name;
    EXPECT_EQ(log[log.size() - 2], kRefused + Url(c.failed_file) + " (" + why + ")") << c.name;
    EXPECT_EQ(log.back(), "Обновление прервано: список файлов сервера " + Url(c.failed_file) + " не принят")
        << c.name;
    EXPECT_EQ(Files(client_), before) << c.name;
    // ".XML" also matches the ".XML.sig" requests. Any other request would mean that a file of the
    // release was fetched on the word of a refused manifest.
    for (const std::string& request : server_->Requests())
      EXPECT_TRUE(request.find(".XML") != std::string::npos) << c.name << ": " << request;
  }
}

// The updater copy is checked before anything is done with it; a refused copy is removed.
TEST_F(SignedReleaseWin, UpdaterCopyRefusedBeforeReplacement) {
  TempDir server_root, tmp;
  const std::string descriptor =
      "<?xml version=\"1.0\"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>9.9.9.9</UPDATE_EXE_VERSION>\r\n"
      "\t<CURRENT_VERSION>2.5.0.17</CURRENT_VERSION>\r\n</ROOT>\r\n";
  WriteFile(server_root.path() + "\\VERSION.XML", descriptor);
  const auto signer = ReleaseSigner::FromFile(Fixture("test-key.pem"));
  signer.Sign(server_root.path() + "\\VERSION.XML", "VERSION.XML");
  WriteFile(server_root.path() + "\\UPDATENORV.EXE", "the publisher's bytes");
  signer.Sign(server_root.path() + "\\UPDATENORV.EXE", "UPDATENORV.EXE");
  // The file is overwritten after signing, so the .sig beside it belongs to the earlier bytes. The
  // descriptor keeps a valid signature, and the check of the copy is the one that fails.
  WriteFile(server_root.path() + "\\UPDATENORV.EXE", "the attacker's bytes");
  server_ = std::make_unique<test::FaultServer>(server_root.path());
  test::InstallUpdater(client_, "UpdateNorv.exe");
  WriteFile(client_ + "\\updconf.ini", "[update]\r\nURL=" + server_->Url("/") + "\r\nPublicKey=" +
                                           ReadFile(Fixture("test-key.pub.b64")) + "\r\n");
  const std::string ours = ReadFile(client_ + "\\UpdateNorv.exe");

  // The temporary folder is the test's own and starts empty, so anything left in it at the end
  // came from the updater.
  test::ScopedEnv tmp_env("TMP", tmp.path());
  test::RecordingView view;
  {
    ScopedCwd cwd(client_);
    norv::SetProgramPathForTesting(client_ + "\\UpdateNorv.exe");
    TupdFrm window(view, {});
    window.AutoUpdate();
    norv::SetProgramPathForTesting("");
  }
  const std::string address = Url("UPDATENORV.EXE");
  // Comparing the whole list also shows that the refusal is reported once and that no other error
  // follows it.
  EXPECT_EQ(view.errors, std::vector<std::string>{"Ошибка: " + kRefused + address + " (подпись " +
                                                  address + ".sig не соответствует файлу и ключу PublicKey)"});
  // Quitting would be the step that lets a script replace the running program; after a refusal the
  // updater stays, with its file unchanged.
  EXPECT_FALSE(view.quit_requested);
  EXPECT_EQ(ReadFile(client_ + "\\UpdateNorv.exe"), ours);
  EXPECT_TRUE(fs::is_empty(PathOf(tmp.path()))) << "no copy and no autoupdate.bat stay behind";
}

}  // namespace
}  // namespace norv
