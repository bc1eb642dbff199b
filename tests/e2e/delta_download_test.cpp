// A changed large file is built from its old copy plus the parts of the new one that the old
// copy lacks, asked for by Range; the run log says so. Any trouble with the block index or
// the server (none, no ranges, a damaged, foreign or tampered index) costs the whole file,
// never a wrong one. Files below the index threshold are fetched as they always were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/block_index.h"
#include "e2e/interrupted_run.h"
#include "publisher/release_signer.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

namespace norv::test::e2e {
namespace {

using test::Noise;

constexpr size_t kSize = 6 << 20;
const std::string kBig = "data/big.bin";
const std::string kBigPath = "/" + kReleaseVersion + "/" + kBig;
const std::string kIndexPath = "/" + kReleaseVersion + ".blocks/" + kBig + ".blk";

const std::string& NewBig() {
  static const std::string bytes = Noise(kSize, 1);
  return bytes;
}

// Old copies of NewBig: one edit in the middle.
std::string Changed() { return std::string(NewBig()).replace(kSize / 2, 3000, Noise(3000, 2)); }
std::string WithoutInsertion() { return std::string(NewBig()).erase(kSize / 2 + 7, 1000); }
std::string WithDeleted() { return std::string(NewBig()).insert(kSize / 2 + 7, Noise(1000, 3)); }

std::string KeyFixture(const std::string& name) { return std::string(NORV_FIXTURES_DIR) + "/signature/" + name; }

class DeltaDownloadTest : public InterruptedRunTest {
 protected:
  // A release of `files` beside the usual two, signed with the test key when `sign`.
  void PublishFiles(const std::map<std::string, std::string>& files, bool sign = false) {
    new_files_ = {{"Tamrik.exe", MainAppBytes()}, {"data/added.txt", "new in this release\n"}};
    for (const auto& [name, bytes] : files) new_files_[name] = bytes;
    for (const auto& [name, bytes] : new_files_) WriteFile(publisher_ + "/" + name, bytes);
    const std::string exe = InstallUpdater(publisher_);
    RunOptions options = UpdaterRunOptions(publisher_, tmp_, state_);
    if (sign) {
      const std::string key = root_ + "/keys/key.pem";
      WriteFile(key, ReadFile(KeyFixture("test-key.pem")));
      options.env[kSigningKeyVariable] = key;
    }
    const ProcessResult r = test::Run(exe, {"-mkrel"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    new_files_[Utf8Of(PathOf(exe).filename())] = ReadFile(exe);
  }

  // A fresh client holding `old` beside the main application, checking signatures when `key`.
  void MakeClientWith(const std::string& url, const std::map<std::string, std::string>& old, bool key = false) {
    fs::remove_all(PathOf(client_));
    fs::create_directories(PathOf(client_));
    old_files_ = {{"Tamrik.exe", MainAppBytes()}};
    for (const auto& [name, bytes] : old) old_files_[name] = bytes;
    MakeClient(url);
    if (key)
      WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + url + "\r\nPublicKey=" +
                                              ReadFile(KeyFixture("test-key.pub.b64")) +
                                              "\r\n[excludes]\r\n1=updconf.ini\r\n");
  }

  std::string IndexFile() const { return release_ + kBlockFolderSuffix + "/" + kBig + kBlockIndexSuffix; }

  std::string Local(const std::string& name) const {
    std::string path = client_ + "/" + name;
    std::replace(path.begin(), path.end(), '/', platform::PathDelim());
    return path;
  }

  // Runs the update, which must end with the client holding the release exactly; the notes
  // of the run about kBig.
  std::vector<std::string> UpdateExactly() {
    const ProcessResult r = Update();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const LoggedRun run = LastRun();
    EXPECT_EQ(run.errors, std::vector<std::string>{});
    ExpectClientIsTheRelease();
    std::vector<std::string> notes;
    std::copy_if(run.notes.begin(), run.notes.end(), std::back_inserter(notes),
                 [&](const std::string& note) { return StartsWith(note, "Файл " + Local(kBig) + " "); });
    return notes;
  }

  // The bytes of kBig the server was asked for, a request without a range counting whole.
  static int64_t BytesAsked(const FaultServer& server, int* whole = nullptr, int* ranged = nullptr) {
    int64_t total = 0;
    const std::vector<std::string> all = server.Requests();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] != kBigPath) continue;
      const std::string range = server.RequestHeader(i, "Range");
      if (range.empty()) {
        total += kSize;
        if (whole) ++*whole;
        continue;
      }
      if (ranged) ++*ranged;
      long long first = 0, last = 0;
      EXPECT_EQ(std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last), 2) << range;
      total += last - first + 1;
    }
    return total;
  }

  std::string BuiltLine(int64_t from_server) const {
    const int64_t from_old = static_cast<int64_t>(kSize) - from_server;
    return "Файл " + Local(kBig) + " собран из прежней копии: " + std::to_string(from_old) +
           " байт взято из неё, " + std::to_string(from_server) + " байт загружено с сервера";
  }

  std::string WholeLine(const std::string& why) const { return "Файл " + Local(kBig) + " загружается целиком: " + why; }
};

const struct {
  const char* label;
  std::string (*old)();
} kEdits[] = {
    {"changed in the middle", Changed},
    {"bytes inserted", WithoutInsertion},
    {"bytes deleted", WithDeleted},
};

// Only the blocks around the edit travel, as ranges; the file is exact.
TEST_F(DeltaDownloadTest, AChangedLargeFileIsBuiltFromItsOldCopy) {
  PublishFiles({{kBig, NewBig()}});
  for (const auto& edit : kEdits) {
    SCOPED_TRACE(edit.label);
    FaultServer server(release_root_);
    MakeClientWith(server.Url("/"), {{kBig, edit.old()}});
    const std::vector<std::string> notes = UpdateExactly();
    int whole = 0, ranged = 0;
    const int64_t asked = BytesAsked(server, &whole, &ranged);
    EXPECT_EQ(whole, 0);
    EXPECT_GE(ranged, 1);
    EXPECT_LT(asked, static_cast<int64_t>(kSize / 20));
    EXPECT_EQ(notes, std::vector<std::string>{BuiltLine(asked)});
    EXPECT_EQ(server.Count(kIndexPath), 1);
  }
}

// Whatever goes wrong on the way to the blocks, the whole file comes, with the reason in the
// run log, and the requests for parts stay few.
TEST_F(DeltaDownloadTest, AnyTroubleCostsTheWholeFile) {
  PublishFiles({{kBig, NewBig()}});
  const std::string index = ReadFile(IndexFile());
  const std::string old_copy = root_ + "/old.bin";
  WriteFile(old_copy, Changed());
  const std::string foreign = SerializeBlockIndex(ComputeBlockIndex(old_copy));
  // The blocks of the new file's index in another order: the header still names the new
  // file, the blocks found build something else.
  std::string shuffled = index;
  std::swap_ranges(shuffled.begin() + kBlockIndexHeaderBytes, shuffled.begin() + kBlockIndexHeaderBytes + kBlockEntryBytes,
                   shuffled.begin() + kBlockIndexHeaderBytes + kBlockEntryBytes);
  const struct {
    const char* label;
    std::string index;  // served for the file ("" : none)
    std::string rules;
    std::string why;  // the start of the reason
  } cases[] = {
      {"an older release without indexes", "", "", "на сервере нет указателя блоков этого файла"},
      {"a server that ignores ranges", index, "{\"" + kBigPath + R"(": {"no_ranges": true}})",
       "сервер не отдаёт части файлов (сервер ответил на запрос байтов "},
      {"a damaged index", index.substr(0, index.size() - 5), "", "указатель блоков повреждён ("},
      {"the index of another file", foreign, "",
       "указатель блоков описывает другой файл, а не тот, что в списке сервера"},
      {"blocks that build another file", shuffled, "", "собранный файл не совпадает с контрольной суммой"},
      {"an endless index", index, "{\"" + kIndexPath + R"(": {"endless": true}})",
       "указатель блоков длиннее, чем может быть у такого файла"},
      {"an index the server refuses", index, "{\"" + kIndexPath + R"(": {"status": 403}})",
       "сервер ответил на запрос указателя блоков с кодом 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.index.empty())
      fs::remove(PathOf(IndexFile()));
    else
      WriteFile(IndexFile(), c.index);
    FaultServer server(release_root_, c.rules);
    MakeClientWith(server.Url("/"), {{kBig, Changed()}});
    const std::vector<std::string> notes = UpdateExactly();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(StartsWith(notes[0], WholeLine(c.why))) << notes[0];
    int whole = 0, ranged = 0;
    BytesAsked(server, &whole, &ranged);
    EXPECT_EQ(whole, 1);
    EXPECT_LE(ranged, 4);  // the parts in flight at most
    // The whole file is asked for after any part.
    const std::vector<std::string> all = server.Requests();
    const size_t last = static_cast<size_t>(std::find(all.rbegin(), all.rend(), kBigPath).base() - all.begin()) - 1;
    EXPECT_EQ(server.RequestHeader(last, "Range"), "");
  }
}

// A signed release: an index that holds its signature is used, a tampered one is refused.
TEST_F(DeltaDownloadTest, ASignedReleaseRefusesATamperedIndex) {
  PublishFiles({{kBig, NewBig()}}, /*sign=*/true);
  ASSERT_TRUE(Exists(IndexFile() + ".sig"));
  FaultServer server(release_root_);
  {
    SCOPED_TRACE("signed as published");
    MakeClientWith(server.Url("/"), {{kBig, Changed()}}, /*key=*/true);
    const std::vector<std::string> notes = UpdateExactly();
    EXPECT_EQ(notes, std::vector<std::string>{BuiltLine(BytesAsked(server))});
  }
  {
    SCOPED_TRACE("tampered with");
    std::string index = ReadFile(IndexFile());
    index[kBlockIndexHeaderBytes] ^= 1;
    WriteFile(IndexFile(), index);
    FaultServer again(release_root_);
    MakeClientWith(again.Url("/"), {{kBig, Changed()}}, /*key=*/true);
    const std::vector<std::string> notes = UpdateExactly();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(StartsWith(notes[0], WholeLine("подпись указателя блоков не подтверждена ("))) << notes[0];
    int whole = 0, ranged = 0;
    BytesAsked(again, &whole, &ranged);
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(ranged, 0);
  }
}

// Below the threshold (the new file, or the old copy) no index is asked for, and the files
// come whole as before.
TEST_F(DeltaDownloadTest, SmallFilesAskForNoIndex) {
  PublishFiles({{"data/small.bin", Noise(3 << 20, 5)}, {kBig, NewBig()}, {"data/fresh.bin", Noise(kSize, 6)}});
  FaultServer server(release_root_);
  MakeClientWith(server.Url("/"), {{"data/small.bin", Noise(3 << 20, 7)}, {kBig, NewBig().substr(0, 1 << 20)}});
  const std::vector<std::string> notes = UpdateExactly();
  EXPECT_EQ(notes, std::vector<std::string>{});
  for (const std::string& target : server.Requests()) {
    EXPECT_EQ(target.find(kBlockFolderSuffix), std::string::npos) << target;
    EXPECT_EQ(target.find(kBlockIndexSuffix), std::string::npos) << target;
  }
  int whole = 0;
  BytesAsked(server, &whole);
  EXPECT_EQ(whole, 1);
}

// nginx answers the ranges; its own count of the bytes it sent for the file stays a small
// part of the file.
TEST_F(DeltaDownloadTest, NginxSendsOnlyTheChangedParts) {
  if (NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
  PublishFiles({{kBig, NewBig()}});
  for (const auto& edit : kEdits) {
    SCOPED_TRACE(edit.label);
    NginxOptions options;
    options.log_bytes_sent = true;
    NginxServer server(release_root_, options);
    MakeClientWith(server.Url("/"), {{kBig, edit.old()}});
    const std::vector<std::string> notes = UpdateExactly();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(StartsWith(notes[0], "Файл " + Local(kBig) + " собран из прежней копии: ")) << notes[0];
    int64_t sent = 0;
    int parts = 0;
    std::istringstream log(server.AccessLog());
    for (std::string line; std::getline(log, line);) {
      if (line.find(" " + kBigPath + " ") == std::string::npos) continue;
      EXPECT_TRUE(StartsWith(line, "206 ")) << line;
      ++parts;
      sent += std::stoll(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_GE(parts, 1);
    EXPECT_LT(sent, static_cast<int64_t>(kSize / 20));
  }
}

}  // namespace
}  // namespace norv::test::e2e
