// The kept server list over real HTTP: nginx serves the release root and answers a
// conditional request for an unchanged UPDATE.XML with 304, so that an up-to-date -update
// costs the server no list; a signed client still checks the signature of the kept copy.
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "e2e/e2e_support.h"
#include "publisher/release_signer.h"
#include "support/nginx_server.h"

namespace norv::test::e2e {
namespace {

std::string KeyFixture(const std::string& name) {
  return std::string(NORV_FIXTURES_DIR) + "/signature/" + name;
}

// The header fields of a kept list, and its bytes.
struct KeptFile {
  std::string header, bytes;
};

KeptFile ReadKept(const std::string& path) {
  const std::string whole = ReadFile(path);
  const size_t end = whole.find("\n\n");
  EXPECT_NE(end, std::string::npos);
  return {whole.substr(0, end + 2), whole.substr(end + 2)};
}

std::string Field(const std::string& header, const std::string& name) {
  const size_t at = header.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  const size_t begin = at + name.size() + 2;
  return header.substr(begin, header.find('\n', begin) - begin);
}

std::string WithField(std::string header, const std::string& name, const std::string& value) {
  const size_t begin = header.find("\n" + name + " ") + name.size() + 2;
  return header.replace(begin, header.find('\n', begin) - begin, value);
}

class KeptListTest : public ReleaseSandboxTest {
 protected:
  void SetUp() override {
    if (NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
    ReleaseSandboxTest::SetUp();
    state_ = root_ + "/state";
  }

  // A release of two files, signed with the test key when `signed_release`; a client of the
  // release before it, holding the public key when `signed_release`.
  void PublishAndMakeClient(bool signed_release) {
    WriteFile(publisher_ + "/readme.txt", "Tamrik 2.5\r\n");
    WriteFile(publisher_ + "/data/config.ini", "[main]\r\nlevel=5\r\n");
    WriteFile(publisher_ + "/Tamrik.exe", MainAppBytes());
    RunOptions publish = UpdaterOptions(publisher_, tmp_);
    if (signed_release) publish.env[kSigningKeyVariable] = KeyFixture("test-key.pem");
    ASSERT_EQ(test::Run(InstallUpdater(publisher_), {"-mkrel"}, publish).exit_code, 0);
    server_ = std::make_unique<NginxServer>(release_root_);

    client_exe_ = InstallUpdater(client_);
    std::string config = "[update]\r\nURL=" + server_->Url("/") + "\r\n";
    if (signed_release) config += "PublicKey=" + ReadFile(KeyFixture("test-key.pub.b64")) + "\r\n";
    WriteFile(client_ + "/updconf.ini", config + "[excludes]\r\n1=updconf.ini\r\n");
    WriteFile(client_ + "/readme.txt", "Tamrik 2.4\r\n");
  }

  // One -update with the test's state folder: its result, and the server's log lines of it.
  ProcessResult Update(std::vector<std::string>& requests) {
    const size_t before = Lines(server_->AccessLog()).size();
    const ProcessResult r = test::Run(client_exe_, {"-update"}, UpdaterRunOptions(client_, tmp_, state_));
    const std::vector<std::string> all = Lines(server_->AccessLog());
    requests.assign(all.begin() + static_cast<long>(before), all.end());
    return r;
  }

  // The one kept list in the state folder.
  std::string KeptPath() const {
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(state_ + "/UpdateNorv"))
      if (entry.path().extension() == ".kept") kept.push_back(entry.path().string());
    EXPECT_EQ(kept.size(), 1u);
    return kept.empty() ? "" : kept[0];
  }

  std::string RunLog() const { return ReadFile(state_ + "/UpdateNorv/UpdateNorv.log"); }

  std::string ListRequest(int status) const {
    return std::to_string(status) + " GET /" + kReleaseVersion + "/UPDATE.XML HTTP/1.1";
  }

  std::string state_, client_exe_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(KeptListTest, UpToDateUpdateGets304ForTheListAndInstallsNothing) {
  PublishAndMakeClient(/*signed_release=*/false);
  std::vector<std::string> requests;
  const ProcessResult first = Update(requests);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(Lines(first.out).back(), kDone);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), ListRequest(200)), 1);
  const std::string kept = KeptPath();
  EXPECT_EQ(ReadKept(kept).bytes, ReadFile(release_ + "/UPDATE.XML"));
  EXPECT_FALSE(Field(ReadKept(kept).header, "etag").empty());

  const auto installed = Snapshot(client_);
  const ProcessResult again = Update(requests);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(Lines(again.out), UpToDateLines());  // the lines of every up-to-date run
  EXPECT_TRUE(SameEntries(Snapshot(client_), installed));
  // The list was asked for once, conditionally, and came as 304; no file was fetched.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), ListRequest(304)), 1) << ::testing::PrintToString(requests);
  for (const std::string& line : requests)
    EXPECT_TRUE(line.find("/VERSION.XML") != std::string::npos || line == ListRequest(304)) << line;
  EXPECT_NE(RunLog().find("Список файлов не изменился на сервере (304): взят сохранённый " + kept),
            std::string::npos);

  // The publisher changed the list: the whole of it again, kept in place of the old one.
  const std::string changed = ReadFile(release_ + "/UPDATE.XML") + "\r\n";
  WriteFile(release_ + "/UPDATE.XML", changed);
  const ProcessResult after_change = Update(requests);
  ASSERT_EQ(after_change.exit_code, 0) << after_change.err;
  EXPECT_EQ(Lines(after_change.out), UpToDateLines());
  EXPECT_EQ(std::count(requests.begin(), requests.end(), ListRequest(200)), 1) << ::testing::PrintToString(requests);
  EXPECT_EQ(ReadKept(kept).bytes, changed);
}

// A kept copy changed on the user's disk is never trusted: with its own digest left as it
// was, the store does not offer it (a plain request); with the digest made to match, the
// server's 304 leads to the publisher's signature, which refuses it, and the run asks for the
// whole list. Either way the run goes on from the server's signed list, and keeps that.
TEST_F(KeptListTest, SignedClientChecksTheKeptCopysSignature) {
  PublishAndMakeClient(/*signed_release=*/true);
  std::vector<std::string> requests;
  ASSERT_EQ(Update(requests).exit_code, 0);
  const std::string kept = KeptPath();
  const KeptFile genuine = ReadKept(kept);
  ASSERT_EQ(genuine.bytes, ReadFile(release_ + "/UPDATE.XML"));

  // The kept list now vouches for a readme of someone else's.
  std::string forged = genuine.bytes;
  const std::string md5 = Md5Hex("Tamrik 2.5\r\n");
  ASSERT_NE(forged.find(md5), std::string::npos);
  forged.replace(forged.find(md5), md5.size(), Md5Hex("evil\r\n"));
  const struct {
    const char* name;
    bool digest_matches;
  } cases[] = {{"digest left as it was", false}, {"digest made to match", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = genuine.header;
    if (c.digest_matches) header = WithField(header, "md5", AsciiToUpper(Md5Hex(forged)));
    WriteFile(kept, header + forged);
    WriteFile(client_ + "/readme.txt", "evil\r\n");

    const ProcessResult r = Update(requests);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out).back(), kDone) << r.out;
    EXPECT_EQ(ReadFile(client_ + "/readme.txt"), "Tamrik 2.5\r\n");  // from the signed list
    std::vector<std::string> list_requests;
    for (const std::string& line : requests)
      if (line.find("/UPDATE.XML ") != std::string::npos) list_requests.push_back(line);
    if (c.digest_matches)
      EXPECT_EQ(list_requests, (std::vector<std::string>{ListRequest(304), ListRequest(200)}));
    else
      EXPECT_EQ(list_requests, std::vector<std::string>{ListRequest(200)});
    EXPECT_EQ(ReadKept(kept).bytes, genuine.bytes);
  }
}

}  // namespace
}  // namespace norv::test::e2e
