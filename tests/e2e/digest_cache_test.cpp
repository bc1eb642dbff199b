// The update client's digest cache with the real updater against nginx: a file is taken by
// its recorded digest only while its size, times and identity are all unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/md5.h"
#include "e2e/e2e_support.h"
#include "support/nginx_server.h"

namespace norv::test::e2e {
namespace {

const std::string kReadme = "Tamrik 2.5, read me\r\n";

class DigestCacheRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
    root_ = RealPath(sandbox_.path());
    const std::string publisher = root_ + "/publisher";
    fs::create_directories(root_ + "/RELESE");
    fs::create_directories(root_ + "/tmp");
    server_ = std::make_unique<NginxServer>(root_ + "/RELESE");
    const std::string config = "[update]\r\nURL=" + server_->Url("/") + "\r\n[excludes]\r\n1=updconf.ini\r\n";
    WriteFile(publisher + "/readme.txt", kReadme);
    WriteFile(publisher + "/data/a.bin", std::string(5000, 'a'));
    WriteFile(publisher + "/Tamrik.exe", MainAppBytes());
    WriteFile(publisher + "/updconf.ini", config);
    const ProcessResult r = test::Run(InstallUpdater(publisher), {"-mkrel"},
                                      UpdaterOptions(publisher, root_ + "/tmp"));
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The client: the release itself, its own updater in place.
    client_ = root_ + "/client";
    fs::copy(root_ + "/RELESE/" + kReleaseVersion, client_, fs::copy_options::recursive);
    fs::remove(client_ + "/UPDATE.XML");
    fs::remove(client_ + "/UpdateNorv");
    exe_ = InstallUpdater(client_);
    WriteFile(client_ + "/updconf.ini", config);
    state_ = root_ + "/state";
  }

  ProcessResult Update(const std::map<std::string, std::string>& env = {}) {
    RunOptions options = UpdaterOptions(client_, root_ + "/tmp");
    options.env["XDG_STATE_HOME"] = state_;
    for (const auto& [k, v] : env) options.env[k] = v;
    options.unset_env.push_back("UPDATENORV_FULL_CHECK");
    return test::Run(exe_, {"-update"}, options);
  }

  // Runs once so that the cache holds every file, and checks that nothing was fetched.
  std::string FillCache() {
    const ProcessResult r = Update();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), UpToDateLines()) << r.out;
    std::string cache;
    for (const auto& e : fs::recursive_directory_iterator(state_))
      if (e.is_regular_file() && e.path().filename().string().rfind("digests-", 0) == 0)
        cache = e.path().string();
    EXPECT_NE(cache, "") << "no cache in the state folder";
    return cache;
  }

  // The cache with the digest of readme.txt replaced, its checksum made good again when
  // `checksum`: a cache that tells a wrong digest for an unchanged file.
  static void Doctor(const std::string& path, bool checksum) {
    std::string bytes = ReadFile(path);
    const size_t at = bytes.find(Md5Hex(kReadme));
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 32, std::string(32, '0'));
    if (checksum) {
      TMD5Context context;
      MD5Init(context);
      MD5Update(context, bytes.data(), bytes.size() - 16);
      TMD5Digest digest;
      MD5Final(digest, context);
      bytes.replace(bytes.size() - 16, 16, reinterpret_cast<const char*>(digest), 16);
    }
    WriteFile(path, bytes);
  }

  TempDir sandbox_;
  std::string root_, client_, exe_, state_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(DigestCacheRunTest, AnEditedOrReplacedFileIsHashedAgain) {
  const struct {
    const char* what;
    void (*change)(const std::string& path);
  } cases[] = {
      {"edited in place", [](const std::string& path) { WriteFile(path, std::string(5000, 'b')); }},
      {"replaced by a new file", [](const std::string& path) {
         WriteFile(path + ".new", std::string(5000, 'c'));
         fs::rename(path + ".new", path);
       }},
  };
  for (const auto& c : cases) {
    FillCache();
    const std::string path = client_ + "/data/a.bin";
    const auto mtime = fs::last_write_time(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.change(path);
    fs::last_write_time(path, mtime);  // size and modification time as recorded
    const ProcessResult r = Update();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(kDownloadingFile + "data\\a.bin"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(ReadFile(path), std::string(5000, 'a')) << c.what;
  }
}

TEST_F(DigestCacheRunTest, TheCacheIsTrustedOnlyWhenWholeAndNotOverridden) {
  const std::string cache = FillCache();
  EXPECT_FALSE(fs::exists(client_ + "/state"));
  EXPECT_EQ(LeftoverDownloads(client_).size(), 0u);

  // A sound cache that records a wrong digest for an unchanged file is believed: the proof
  // that unchanged files are not read.
  Doctor(cache, /*checksum=*/true);
  ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(kDownloadingFile + "readme.txt"), std::string::npos) << r.out;

  // UPDATENORV_FULL_CHECK=1 reads everything.
  FillCache();
  Doctor(cache, /*checksum=*/true);
  r = Update({{"UPDATENORV_FULL_CHECK", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), UpToDateLines()) << r.out;

  // A damaged cache is not believed.
  FillCache();
  Doctor(cache, /*checksum=*/false);
  r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out), UpToDateLines()) << r.out;
}

TEST_F(DigestCacheRunTest, NeverWrittenIntoTheProgramFolder) {
  state_ = client_ + "/state";  // XDG_STATE_HOME inside the program folder
  const auto before = Snapshot(client_);
  for (int run = 0; run < 2; ++run) {
    const ProcessResult r = Update();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), UpToDateLines()) << r.out;
  }
  EXPECT_FALSE(fs::exists(client_ + "/state"));
  EXPECT_TRUE(SameEntries(Snapshot(client_), before));
}

}  // namespace
}  // namespace norv::test::e2e

namespace norv::test::e2e {
namespace {

TEST_F(DigestCacheRunTest, PublisherToolsNeverUseIt) {
  for (const char* mode : {"-genxml", "-mkrel"}) {
    RunOptions options = UpdaterOptions(client_, root_ + "/tmp");
    options.env["XDG_STATE_HOME"] = state_;
    const ProcessResult r = test::Run(exe_, {mode}, options);
    // -mkrel has no main application to name a release here: it writes none (8).
    ASSERT_EQ(r.exit_code, std::string(mode) == "-mkrel" ? 8 : 0) << mode << r.err;
    // The state folder holds the run log; no digest may have been recorded beside it.
    if (!fs::exists(state_)) continue;
    for (const auto& e : fs::recursive_directory_iterator(state_))
      EXPECT_EQ(e.path().filename().string().rfind("digests-", 0), std::string::npos) << mode << " " << e.path();
  }
}

}  // namespace
}  // namespace norv::test::e2e
