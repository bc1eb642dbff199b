// A transfer cut part-way goes on where it was cut: within the run, after a pause, and in
// the next run from the part the last one kept. The file that arrives is always exact: a
// server that ignores ranges, a file that changed on the server, or a server that sends
// another part than the one asked for costs the whole file again, never a wrong one.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "client/download_pass.h"
#include "client/staged_download.h"
#include "common/manifest_names.h"
#include "e2e/interrupted_run.h"
#include "http/http_client.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

namespace norv::test::e2e {
namespace {

constexpr size_t kBigSize = 200000;
const std::string kBig = "files/f0.bin";
const std::string kBigPath = "/" + kReleaseVersion + "/" + kBig;
const std::string kEtag = R"("e1")";
// A file the installation lacks: fetched while the updater waits, by the head start.
const std::string kNew = "new/n.bin";
const std::string kNewPath = "/" + kReleaseVersion + "/" + kNew;

class ResumedDownloadTest : public InterruptedRunTest {
 protected:
  // Three files the client holds in an older form (kBig first), and kNew, which it lacks.
  void PublishBigFiles() { Publish(3, kBigSize, {{kNew, Pattern(kBigSize, 77)}}); }

  // The indexes of the requests for `path`, in order.
  static std::vector<size_t> RequestsFor(const FaultServer& server, const std::string& path) {
    std::vector<size_t> found;
    const std::vector<std::string> all = server.Requests();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == path) found.push_back(i);
    return found;
  }

  static std::vector<std::string> NotesStartingWith(const LoggedRun& run, const std::string& start) {
    std::vector<std::string> found;
    std::copy_if(run.notes.begin(), run.notes.end(), std::back_inserter(found),
                 [&](const std::string& note) { return StartsWith(note, start); });
    return found;
  }

  std::string Local(const std::string& name) const {
    std::string path = client_ + "/" + name;
    std::replace(path.begin(), path.end(), '/', platform::PathDelim());
    return path;
  }

  void ExpectUpdated(const ProcessResult& r) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const LoggedRun run = LastRun(r);
    EXPECT_EQ(run.errors, std::vector<std::string>{});
    ExpectClientIsTheRelease();
    EXPECT_EQ(PartialDownloads(client_), std::vector<std::string>{});
  }
};

// The server answers a range as asked, or the whole file when it will not: either way the
// second transfer asks for the rest, and the file arrives exact.
TEST_F(ResumedDownloadTest, ACutTransferIsAskedForItsRestWithinTheRun) {
  PublishBigFiles();
  const struct {
    const char* label;
    const char* more_rules;  // beside the cut of the first transfer
    bool resumed;
  } cases[] = {
      {"ranges answered", "", true},
      {"ranges ignored", R"(, "no_ranges": true)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FaultServer server(release_root_, "{\"" + kBigPath + R"(": {"truncate_after": 50000, "times": 1, "etag": ")" +
                                          R"(\"e1\"")" + c.more_rules + "}}");
    MakeClient(server.Url("/"));
    const ProcessResult r = Update();
    ExpectUpdated(r);
    const std::vector<size_t> asked = RequestsFor(server, kBigPath);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(server.RequestHeader(asked[0], "Range"), "");
    EXPECT_EQ(server.RequestHeader(asked[1], "Range"), "bytes=50000-");
    EXPECT_EQ(server.RequestHeader(asked[1], "If-Range"), kEtag);
    const LoggedRun run = LastRun();
    const std::vector<std::string> cuts = NotesStartingWith(run, "Соединение прервано при загрузке файла ");
    ASSERT_EQ(cuts.size(), 1u) << ::testing::PrintToString(run.notes);
    EXPECT_TRUE(StartsWith(cuts[0], "Соединение прервано при загрузке файла " + Local(kBig) +
                                        " (получено 50000 байт из 200000): повторная попытка через 0,5 с, "
                                        "с байта 50000 (соединение прервано"))
        << cuts[0];
    const std::vector<std::string> resumed = NotesStartingWith(run, "Файл " + Local(kBig) + " докачан");
    if (c.resumed)
      EXPECT_EQ(resumed, std::vector<std::string>{"Файл " + Local(kBig) +
                                                  " докачан: 50000 байт получено ранее, 150000 байт загружено сейчас"});
    else
      EXPECT_EQ(resumed, std::vector<std::string>{});
    fs::remove_all(PathOf(client_));
    fs::create_directories(PathOf(client_));
  }
}

// A file fetched while the updater waits is continued by the run when that transfer was cut.
TEST_F(ResumedDownloadTest, TheRunGoesOnFromAFileFetchedAheadThatWasCut) {
  PublishBigFiles();
  FaultServer server(release_root_, "{\"" + kNewPath + R"(": {"truncate_after": 60000, "times": 1, "etag": ")" +
                                        R"(\"e1\""}})");
  MakeClient(server.Url("/"));
  const ProcessResult r = Update();
  ExpectUpdated(r);
  const std::vector<size_t> asked = RequestsFor(server, kNewPath);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(server.RequestHeader(asked[1], "Range"), "bytes=60000-");
  EXPECT_EQ(NotesStartingWith(LastRun(), "Файл " + Local(kNew) + " докачан"),
            std::vector<std::string>{"Файл " + Local(kNew) +
                                     " докачан: 60000 байт получено ранее, 140000 байт загружено сейчас"});
}

// A server that sends another part than the one asked for is asked for the whole file.
TEST_F(ResumedDownloadTest, APartOtherThanTheOneAskedForCostsTheWholeFileNeverAWrongOne) {
  PublishBigFiles();
  FaultServer server(release_root_, "{\"" + kBigPath + R"(": {"truncate_after": 50000, "times": 1, "etag": ")" +
                                        R"(\"e1\"", "content_range": "bytes 0-149999/200000"}})");
  MakeClient(server.Url("/"));
  const ProcessResult r = Update();
  ExpectUpdated(r);
  const std::vector<size_t> asked = RequestsFor(server, kBigPath);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(server.RequestHeader(asked[1], "Range"), "bytes=50000-");
  EXPECT_EQ(server.RequestHeader(asked[2], "Range"), "");  // the whole file
  const LoggedRun run = LastRun(r);
  const std::string refused =
      "Сервер прислал не ту часть файла " + Local(kBig) + ", что была запрошена: файл загружается целиком";
  EXPECT_NE(std::find_if(run.lines.begin(), run.lines.end(),
                         [&](const std::string& line) { return StartsWith(line, refused); }),
            run.lines.end())
      << ::testing::PrintToString(run.lines);
}

// A server that keeps cutting the file: the pass tries again as often as its schedule says,
// then ends with one error; the part that arrived stays for the next run, which goes on from
// it when the server has the same file, and starts again when it has another.
TEST_F(ResumedDownloadTest, TheNextRunGoesOnFromThePartTheLastOneKept) {
  PublishBigFiles();
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the file changed on the server" : "the same file");
    int64_t kept = 0;
    {
      FaultServer cutting(release_root_, "{\"" + kBigPath + R"(": {"truncate_after": 10000, "etag": "\"e1\""}})");
      MakeClient(cutting.Url("/"));
      const ProcessResult r = Update();
      ASSERT_EQ(r.exit_code, ScriptExitCode(3)) << r.err;
      const LoggedRun run = LastRun(r);
      EXPECT_EQ(run.errors.size(), 1u);
      const size_t retries = std::size(kCutRetryDelaysMs);
      EXPECT_EQ(NotesStartingWith(run, "Соединение прервано при загрузке файла ").size(), retries);
      EXPECT_EQ(RequestsFor(cutting, kBigPath).size(), retries + 1);
      ExpectClientIsTheOldRelease("after the cut run");
      const std::vector<std::string> parts = PartialDownloads(client_);
      ASSERT_EQ(parts.size(), 1u);
      kept = static_cast<int64_t>(ReadFile(parts[0]).size());
      EXPECT_EQ(kept, 10000 * static_cast<int64_t>(retries + 1));
      cutting.SetRules("{\"" + kBigPath + R"(": {"etag": ")" + (changed ? R"(\"e2\"")" : R"(\"e1\"")") + "}}");
      const ProcessResult again = Update();
      ExpectUpdated(again);
      const std::vector<size_t> asked = RequestsFor(cutting, kBigPath);
      ASSERT_EQ(asked.size(), retries + 2);
      EXPECT_EQ(cutting.RequestHeader(asked.back(), "Range"), "bytes=" + std::to_string(kept) + "-");
      const std::vector<std::string> resumed = NotesStartingWith(LastRun(), "Файл " + Local(kBig) + " докачан");
      EXPECT_EQ(resumed.size(), changed ? 0u : 1u) << ::testing::PrintToString(LastRun().notes);
    }
    fs::remove_all(PathOf(client_));
    fs::create_directories(PathOf(client_));
  }
}

// A run killed in the middle of a large file: the part and its record on the disk say what
// the last checkpoint trusted, and the next run goes on from there.
TEST_F(ResumedDownloadTest, ARunKilledInTheMiddleOfALargeFileLeavesMostOfItToTheNext) {
  const std::string huge = "files/huge.bin";
  const std::string huge_path = "/" + kReleaseVersion + "/" + huge;
  const size_t size = size_t{40} << 20;
  Publish(1, 1000, {{huge, Pattern(size, 5)}});
  FaultServer server(release_root_, "{\"" + huge_path + R"(": {"stall_after": 37748736, "etag": "\"k1\""}})");
  MakeClient(server.Url("/"));
  int64_t trusted = 0;
  {
    ChildProcess child(client_exe_, {"-update"}, Options());
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& entry : fs::directory_iterator(PathOf(client_))) {
        const std::string name = Utf8Of(entry.path().filename());
        if (!IsPartialRecordName(name)) continue;
        if (const std::optional<PartialBody> part = ReadPartialRecord(Utf8Of(entry.path())))
          trusted = part->length;
      }
      return trusted > 0;
    })) << child.Err();
    child.Kill();
  }
  EXPECT_GE(trusted, int64_t{32} << 20);
  ExpectClientIsTheOldRelease("after the kill");
  server.SetRules("{\"" + huge_path + R"(": {"etag": "\"k1\""}})");
  const ProcessResult r = Update();
  ExpectUpdated(r);
  const std::vector<size_t> asked = RequestsFor(server, huge_path);
  ASSERT_EQ(asked.size(), 2u);
  const std::string range = server.RequestHeader(asked[1], "Range");
  ASSERT_TRUE(StartsWith(range, "bytes=")) << range;
  const int64_t from = std::stoll(range.substr(6));
  EXPECT_GE(from, trusted);
  EXPECT_EQ(NotesStartingWith(LastRun(), "Файл " + Local(huge) + " докачан"),
            std::vector<std::string>{"Файл " + Local(huge) + " докачан: " + std::to_string(from) +
                                     " байт получено ранее, " + std::to_string(static_cast<int64_t>(size) - from) +
                                     " байт загружено сейчас"});
}

// nginx answers the range of a part that a killed run left with its record: only the rest
// crosses the wire.
TEST_F(ResumedDownloadTest, NginxSendsOnlyTheRestOfAPartLeftBehind) {
  PublishBigFiles();
  if (NginxExecutable().empty()) GTEST_SKIP() << "nginx is not installed";
  NginxOptions options;
  options.log_bytes_sent = true;
  NginxServer nginx(release_root_, options);
  MakeClient(nginx.Url("/"));
  const std::string address = nginx.Url(kBigPath);
  // nginx's own validators, as the cut transfer would have kept them.
  http::ResponseValidators validators;
  {
    struct Drop : http::Sink {
      void Write(const char*, size_t) override {}
    } drop;
    http::RequestOptions ask;
    ask.validators_out = &validators;
    ASSERT_EQ(http::CreateHttpClient()->Get(address, drop, {}, ask), 200);
  }
  ASSERT_FALSE(validators.etag.empty());
  const std::string body = new_files_.at(kBig);
  const int64_t held = 120000;
  WriteFile(client_ + "/" + StagingFileName(7), body.substr(0, held));
  PartialBody part;
  part.address = address;
  part.md5 = Md5Hex(body);
  part.size = static_cast<int64_t>(body.size());
  part.validators = validators;
  part.length = held;
  WriteFile(client_ + "/" + PartialRecordName(StagingFileName(7)), PartialRecordText(part));

  const ProcessResult r = Update();
  ExpectUpdated(r);
  const std::vector<std::string> resumed = NotesStartingWith(LastRun(), "Файл " + Local(kBig) + " докачан");
  EXPECT_EQ(resumed, std::vector<std::string>{"Файл " + Local(kBig) + " докачан: 120000 байт получено ранее, 80000 байт загружено сейчас"});
  // "206 GET /2.5.0.17/files/f0.bin HTTP/1.1 <bytes sent>": the rest and its headers.
  const std::string log = nginx.AccessLog();
  const size_t line = log.find("206 GET " + kBigPath);
  ASSERT_NE(line, std::string::npos) << log;
  const std::string entry = log.substr(line, log.find('\n', line) - line);
  const int64_t sent = std::stoll(entry.substr(entry.rfind(' ') + 1));
  EXPECT_GT(sent, static_cast<int64_t>(kBigSize) - held);
  EXPECT_LT(sent, static_cast<int64_t>(kBigSize) - held + 2000) << entry;
}

}  // namespace
}  // namespace norv::test::e2e
