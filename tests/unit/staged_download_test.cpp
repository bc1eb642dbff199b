// The staged download: a target is replaced by one rename of a verified body, or not at
// all; the temporary file never outlives the call.
#include "common/manifest_names.h"
#include "client/staged_download.h"
#include "client/staged_leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using norv::FetchOutcome;
using norv::test::Md5Hex;
using norv::test::ReadFile;
using norv::test::TempDir;
using norv::test::WriteFile;

// A server in a box: answers with `status` and `body` in pieces, or fails after
// `fail_after` bytes as a broken connection would.
class FakeClient : public norv::http::HttpClient {
 public:
  // Get returns this value as it stands. A sink of this client gets no Start call, so the return
  // value is how the code under test learns the status.
  int status = 200;
  std::string body;
  // Compared at the start of each 1000-byte piece, so the cut falls on a multiple of 1000: 3000 of
  // 5000 bytes lets pieces 0, 1000 and 2000 through and throws at 3000. With npos the comparison
  // never holds and the body arrives whole.
  size_t fail_after = std::string::npos;
  std::function<void()> before_answer;  // runs inside Get, before the body

  int Get(const std::string&, norv::http::Sink& sink, const norv::http::ProgressFn& progress,
          const norv::http::RequestOptions&) override {
    if (before_answer) before_answer();
    const size_t piece = 1000;
    for (size_t at = 0; at < body.size(); at += piece) {
      if (at >= fail_after) throw norv::http::HttpError(norv::http::HttpErrorKind::kBroken, "Connection reset by peer");
      const size_t n = std::min(piece, body.size() - at);
      sink.Write(body.data() + at, n);
      if (progress) progress(static_cast<int64_t>(at + n), static_cast<int64_t>(body.size()));
    }
    return status;
  }
};

// `relative` below `dir`, with the system's own separators, as the updater builds paths.
std::string At(const TempDir& dir, std::string relative) {
  std::string path = dir.path() + "/" + relative;
  std::replace(path.begin(), path.end(), '/', norv::platform::PathDelim());
  return path;
}

// The entries of `dir`, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  // directory_iterator gives names in no set order, hence the sort that lets tests compare whole
  // lists. It does not descend: a subfolder counts as one name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs each row in a folder of its own with an old target in place, then checks both the target's
// bytes and the full listing, so a left-behind temporary file fails the row even when the target
// is right.
TEST(StagedDownload, ReplacesTheTargetOnlyWithAVerifiedBody) {
  const std::string old_bytes = "the old content\n";
  const std::string new_bytes(5000, 'n');
  struct Case {
    const char* label;
    int status;
    std::string md5;  // expected digest
    size_t fail_after;
    FetchOutcome outcome;  // when it returns
    bool throws;
  };
  // The 5000-byte body is the same in all rows, so status, digest or cut alone decides the result.
  // In the 404 row even the digest matches, and the status must still refuse the body. The outcome
  // of the row that throws is not compared with anything.
  const Case cases[] = {
      {"200, digest matches", 200, Md5Hex(new_bytes), std::string::npos, FetchOutcome::kReplaced, false},
      {"lower-case digest", 200, "", std::string::npos, FetchOutcome::kReplaced, false},
      {"no digest to check", 200, "", std::string::npos, FetchOutcome::kReplaced, false},
      {"404", 404, Md5Hex(new_bytes), std::string::npos, FetchOutcome::kBadStatus, false},
      {"500 without a digest", 500, "", std::string::npos, FetchOutcome::kBadStatus, false},
      {"wrong digest", 200, Md5Hex("something else"), std::string::npos, FetchOutcome::kWrongDigest, false},
      {"broken transfer", 200, Md5Hex(new_bytes), 3000, FetchOutcome::kBadStatus, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "file.bin", old_bytes);
    FakeClient client;
    client.status = c.status;
    client.body = new_bytes;
    client.fail_after = c.fail_after;
    std::string md5 = c.md5;
    // This row is found by its label and gets its digest here. If the label changed in the table
    // alone, the digest would stay empty and the row would repeat the one without a digest.
    if (std::string(c.label) == "lower-case digest") {
      md5 = Md5Hex(new_bytes);
      std::transform(md5.begin(), md5.end(), md5.begin(), ::tolower);
    }
    const norv::StagedFetch fetch{"http://x/file.bin", At(dir, "file.bin"), 5000, md5};
    if (c.throws) {
      EXPECT_THROW(norv::FetchStaged(client, fetch), norv::http::HttpError) << c.label;
    } else {
      const norv::FetchResult result = norv::FetchStaged(client, fetch);
      EXPECT_EQ(result.outcome, c.outcome) << c.label;
      EXPECT_EQ(result.status, c.status) << c.label;
    }
    const bool replaced = !c.throws && c.outcome == FetchOutcome::kReplaced;
    EXPECT_EQ(ReadFile(dir / "file.bin"), replaced ? new_bytes : old_bytes) << c.label;
    // Comparing the whole listing covers the thrown path too: after the broken transfer 3000 bytes
    // had been received, yet no second name may remain.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"file.bin"}) << c.label;
  }
}

TEST(StagedDownload, TheOldFileStaysWhileTheBodyArrivesAndWhenProgressAbandonsIt) {
  TempDir dir;
  WriteFile(dir / "app.dat", "old");
  FakeClient client;
  client.body = std::string(10000, 'x');
  int calls = 0;
  // FakeClient reports after each 1000-byte piece, so the calls come at 1000, 2000 and 3000 of
  // 10000 bytes, while FetchStaged is still at work.
  auto progress = [&](int64_t received, int64_t total) {
    EXPECT_EQ(total, 10000);
    // Mid-transfer: the target still holds its old bytes, the body sits beside it.
    EXPECT_EQ(ReadFile(dir / "app.dat"), "old");
    EXPECT_EQ(Entries(dir.path()).size(), 2u);
    // The third call throws at 3000 bytes, and the exception has to pass through Get and
    // FetchStaged to the caller. Were the transfer to go on regardless, the fourth call would
    // report 4000 and break the limit of 3001 below.
    if (++calls == 3) throw std::runtime_error("closed by the user");
    EXPECT_LT(received, 3001);
  };
  EXPECT_THROW(norv::FetchStaged(client, {"u", At(dir, "app.dat"), -1, ""}, progress),
               std::runtime_error);
  EXPECT_EQ(ReadFile(dir / "app.dat"), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"app.dat"});
}

TEST(StagedDownload, ANewFileAppearsOnlyComplete) {
  TempDir dir;
  FakeClient client;
  client.body = "fresh";
  // Zero breaks the connection before the first Write, so the target has received nothing when the
  // error comes.
  client.fail_after = 0;
  client.body = std::string(2500, 'f');
  EXPECT_THROW(norv::FetchStaged(client, {"u", At(dir, "new.txt"), 2500, ""}), norv::http::HttpError);
  // Neither the new name nor a temporary one may be left, since there was no old file to fall back
  // on. The same client then repeats the fetch unbroken.
  EXPECT_TRUE(Entries(dir.path()).empty());
  client.fail_after = std::string::npos;
  EXPECT_EQ(norv::FetchStaged(client, {"u", At(dir, "new.txt"), 2500, Md5Hex(client.body)}).outcome,
            FetchOutcome::kReplaced);
  EXPECT_EQ(ReadFile(dir / "new.txt"), client.body);
}

TEST(StagedDownload, TheTemporaryNameFitsBesideTheLongestName) {
  TempDir dir;
  // 125 Cyrillic letters: 250 bytes, close to what a folder entry may hold.
  std::string name;
  // Each letter is two bytes in UTF-8. With 250 bytes used, a temporary name built by adding more
  // than five bytes to this one would pass the 255-byte limit common to file systems.
  for (int i = 0; i < 125; ++i) name += "\xD0\xAF";
  WriteFile(dir / name, "old");
  FakeClient client;
  client.body = "new";
  std::vector<std::string> seen;
  // The listing is taken inside Get, before any of the body is sent, so the temporary file must
  // already exist when the request goes out.
  client.before_answer = [&] { seen = Entries(dir.path()); };
  EXPECT_EQ(norv::FetchStaged(client, {"u", At(dir, name), 3, Md5Hex("new")}).outcome,
            FetchOutcome::kReplaced);
  EXPECT_EQ(ReadFile(dir / name), "new");
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& entry : seen) {
    if (entry == name) continue;
    EXPECT_TRUE(norv::IsStagingFileName(entry)) << entry;
    // The bound is far below the 250 bytes of the target's name, so the temporary name cannot be
    // carrying that name within it.
    EXPECT_LE(entry.size(), 16u) << entry;
  }
}

TEST(StagedDownload, ALocalFailureLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  FakeClient client;
  client.body = "x";
  // No such folder: the temporary file cannot be created, nothing is asked of the server.
  bool asked = false;
  // The flag is set if the request gets as far as Get. It has to stay false, which fixes the
  // order: create the temporary file first, then ask the server.
  client.before_answer = [&] { asked = true; };
  EXPECT_THROW(norv::FetchStaged(client, {"u", At(dir, "missing/f.txt"), 1, ""}),
               norv::platform::SystemError);
  EXPECT_FALSE(asked);
  // A folder stands where the file would go: the rename fails, the temporary file goes.
  fs::create_directories(dir / "taken/inner");
  // Here the one-byte body does arrive, and the failure comes at the last step. The folder holds
  // "inner", so it is not empty and a file cannot be renamed over it.
  EXPECT_THROW(norv::FetchStaged(client, {"u", At(dir, "taken"), 1, ""}), norv::platform::SystemError);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(StagedDownload, ProgramsStayRunnable) {
  TempDir dir;
  FakeClient client;
  // The name "tool" has no extension, so its leading ELF bytes are what mark it as a program. The
  // literal is split after \x7F because the hex escape would otherwise take the E as another
  // digit, and the length 6 counts 7F, E, L, F, 02 and 01.
  for (const auto& [name, body, runnable] :
       {std::tuple<std::string, std::string, bool>{"run.sh", "#!/bin/sh\necho\n", true},
        {"tool", std::string("\x7F" "ELF\x02\x01", 6), true},
        {"notes.txt", "plain text\n", false}}) {
    client.body = body;
    ASSERT_EQ(norv::FetchStaged(client, {"u", At(dir, name), -1, ""}).outcome, FetchOutcome::kReplaced);
    // The execute bit is checked where paths use '/', since Windows keeps no such permission bit
    // for a file.
    if (norv::platform::PathDelim() == '/')
      EXPECT_EQ((fs::status(dir / name).permissions() & fs::perms::owner_exec) != fs::perms::none,
                runnable)
          << name;
  }
}

// A server in a box that answers ranges as a web server does (206 from the asked byte, when
// If-Range names its ETag), and may cut the body after `fail_after` bytes.
class RangeClient : public norv::http::HttpClient {
 public:
  std::string body, etag = "\"v1\"";
  // Counts bytes sent in the current answer, not the position in the file, and is compared every
  // 700 bytes. A resumed answer therefore gets the full allowance again.
  size_t fail_after = std::string::npos;
  std::function<void()> before_cut;  // runs where the body is cut, before the error
  // Holds the options of the latest request; the next Get overwrites them, so a test must look
  // between transfers.
  norv::http::RequestOptions asked;

  int Get(const std::string&, norv::http::Sink& sink, const norv::http::ProgressFn&,
          const norv::http::RequestOptions& options) override {
    asked = options;
    norv::http::ResponseStart start;
    start.status = 200;
    start.validators.etag = etag;
    size_t from = 0;
    // A range is honoured when If-Range equals the current ETag. Otherwise the answer is 200 with
    // the whole body from byte 0, and the sink has to drop what it held.
    if (options.range_first >= 0 && options.if_range == etag) {
      from = static_cast<size_t>(options.range_first);
      start.status = 206;
      // First byte, last byte inclusive, and full size: resuming 10000 bytes at 2800 gives 2800,
      // 9999, 10000.
      start.range = {options.range_first, static_cast<int64_t>(body.size()) - 1, static_cast<int64_t>(body.size())};
    }
    // Start comes before the first Write, so the sink knows whether the bytes continue its part or
    // begin the file anew.
    sink.Start(start);
    // Both counters step together but start apart. Resuming at 2800 with fail_after 1400 writes
    // the pieces at 2800 and 3500, then cuts at sent 1400, which is byte 4200 of the file.
    for (size_t at = from, sent = 0; at < body.size(); at += 700, sent += 700) {
      if (sent >= fail_after) {
        if (before_cut) before_cut();
        throw norv::http::HttpError(norv::http::HttpErrorKind::kBroken, "cut");
      }
      sink.Write(body.data() + at, std::min<size_t>(700, body.size() - at));
    }
    return start.status;
  }
};

TEST(StagedDownload, ACutTransferKeepsItsPartAndTheNextAsksOnlyForTheRest) {
  TempDir dir;
  RangeClient server;
  // The pattern repeats every 251 bytes, and none of the cut positions 700 bytes apart used here
  // is a multiple of that, so a part joined at the wrong place would not match the body.
  for (int i = 0; i < 10000; ++i) server.body += static_cast<char>(i * 31 % 251);
  norv::StagedFetch fetch{"http://h/f.bin", At(dir, "f.bin"), 10000, Md5Hex(server.body)};
  fetch.resumable = true;
  // One transfer in the order the staged file needs: AskForRest fills the range from what is held,
  // Get feeds the file as its sink, then Finish judges the status and body. On a broken connection
  // Cut runs before the error is passed on, so that the part is kept.
  const auto transfer = [&](norv::StagedFile& staged) {
    norv::http::RequestOptions options;
    staged.AskForRest(options);
    try {
      return staged.Finish(server.Get(fetch.address, staged, {}, options));
    } catch (const norv::http::HttpError&) {
      staged.Cut();
      throw;
    }
  };
  {
    // The block ends this object's life before the folder is listed, so what is found afterwards
    // is what a later run would find.
    norv::StagedFile staged(fetch);
    server.fail_after = 2800;
    EXPECT_THROW(transfer(staged), norv::http::HttpError);
    EXPECT_EQ(server.asked.range_first, -1);
    EXPECT_EQ(staged.Held(), 2800);
    // A second cut goes on from the first.
    server.fail_after = 1400;
    EXPECT_THROW(transfer(staged), norv::http::HttpError);
    EXPECT_EQ(server.asked.range_first, 2800);
    EXPECT_EQ(server.asked.if_range, "\"v1\"");
    EXPECT_EQ(staged.Held(), 4200);
  }
  // The part outlives the object, with its record; no verified body is made of it.
  const std::vector<std::string> entries = Entries(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(norv::IsStagingFileName(entries[0]));
  // The record's name is the part's name with a suffix, so in the sorted list the part comes first
  // and its record second.
  EXPECT_EQ(entries[1], norv::PartialRecordName(entries[0]));
  EXPECT_TRUE(norv::IsRunFileName(entries[1]));
  EXPECT_TRUE(ReadFile(dir / entries[0]) == server.body.substr(0, 4200));
  const std::string root = dir.path() + norv::platform::PathDelim();
  norv::StagedLeftovers leftovers = norv::StagedLeftovers::Collect(root);
  EXPECT_FALSE(leftovers.Take(Md5Hex(server.body), 10000));
  // The digest is right but the size is one byte off, and that is enough to refuse the part. The
  // next call, with both right, gets it.
  EXPECT_FALSE(leftovers.TakePartial(Md5Hex(server.body), 9999));
  std::optional<norv::PartialBody> part = leftovers.TakePartial(Md5Hex(server.body), 10000);
  ASSERT_TRUE(part);
  EXPECT_EQ(leftovers.RemoveRest(), 0);  // wanted: it stays
  EXPECT_EQ(Entries(dir.path()).size(), 2u);

  // The next run: the rest arrives, the whole file is checked and put in place.
  server.fail_after = std::string::npos;
  norv::StagedFile staged(fetch);
  // Adopt has to precede the transfer, because AskForRest takes the start of the range from the
  // bytes held: 4200 here.
  staged.Adopt(*part);
  ASSERT_EQ(transfer(staged), FetchOutcome::kReplaced);
  EXPECT_EQ(server.asked.range_first, 4200);
  EXPECT_EQ(staged.Resumed(), 4200);
  staged.Commit();
  EXPECT_TRUE(ReadFile(dir / "f.bin") == server.body);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f.bin"});
}

// A run killed in the middle of a large file: the record on the disk already trusts most of
// what arrived, and the part holds at least those bytes as they were sent.
TEST(StagedDownload, ALargeBodyOnItsWayIsRecordedAsItGoes) {
  TempDir dir;
  RangeClient server;
  server.body.resize(size_t{40} << 20);
  // Marks the first byte of each 4096-byte block with the block's number, modulo 256. The pattern
  // repeats after 1 MiB, so a smaller shift by whole blocks shows up in the comparison.
  for (size_t i = 0; i < server.body.size(); i += 4096) server.body[i] = static_cast<char>(i / 4096);
  norv::StagedFetch fetch{"http://h/big.bin", At(dir, "big.bin"), static_cast<int64_t>(server.body.size()),
                          Md5Hex(server.body)};
  fetch.resumable = true;
  norv::StagedFile staged(fetch);
  server.fail_after = (size_t{36} << 20) + 700;
  std::optional<norv::PartialBody> on_disk;
  std::string part;
  // Reads the disk at the moment of the cut, before the error leaves Get and with no Cut call
  // made. The record seen is therefore one written while the body was arriving, as a killed
  // process would leave it.
  server.before_cut = [&] {
    for (const std::string& name : Entries(dir.path())) {
      if (!norv::IsPartialRecordName(name)) continue;
      on_disk = norv::ReadPartialRecord(dir / name);
      // Dropping the five characters of the record's suffix gives the name of the part it
      // describes.
      part = ReadFile(dir / name.substr(0, name.size() - 5));
    }
  };
  norv::http::RequestOptions options;
  staged.AskForRest(options);
  EXPECT_THROW(server.Get(fetch.address, staged, {}, options), norv::http::HttpError);
  ASSERT_TRUE(on_disk);
  // About 36 MiB had been sent, so the record may lag by some 4 MiB at most. The part itself may
  // be longer than the record says, which is why the comparison below stops at the recorded
  // length.
  EXPECT_GE(on_disk->length, int64_t{32} << 20);
  EXPECT_LE(on_disk->length, static_cast<int64_t>(server.fail_after));
  ASSERT_GE(part.size(), static_cast<size_t>(on_disk->length));
  EXPECT_TRUE(part.compare(0, static_cast<size_t>(on_disk->length), server.body, 0,
                           static_cast<size_t>(on_disk->length)) == 0);
  EXPECT_EQ(on_disk->address, fetch.address);
  EXPECT_EQ(on_disk->validators.etag, server.etag);
}

TEST(StagedDownload, APartIsNeverContinuedAcrossAChangeOrWithoutAValidator) {
  struct Case {
    const char* label;
    std::string etag_then, etag_now;
    bool kept;          // the cut kept a part
    int64_t asked_from;  // the second transfer's range
  };
  // A weak ETag cannot serve in If-Range under HTTP, so that part is kept but the next request
  // still asks for the whole file. With no validator at all, the cut leaves nothing on the disk.
  const Case cases[] = {
      {"no validator", "", "", false, -1},
      {"changed on the server", "\"v1\"", "\"v2\"", true, 2100},  // asked, answered whole
      {"weak ETag", "W/\"v1\"", "W/\"v1\"", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    RangeClient server;
    // All bytes are equal, so a wrongly continued part would still pass the digest. The range
    // asked for and Resumed() are what tell a fresh start from a continued one.
    server.body = std::string(5000, 'b');
    server.etag = c.etag_then;
    norv::StagedFetch fetch{"http://h/f.bin", At(dir, "f.bin"), 5000, Md5Hex(server.body)};
    fetch.resumable = true;
    norv::StagedFile staged(fetch);
    server.fail_after = 2100;
    norv::http::RequestOptions options;
    staged.AskForRest(options);
    EXPECT_THROW(server.Get(fetch.address, staged, {}, options), norv::http::HttpError);
    EXPECT_EQ(staged.Cut(), c.kept);
    EXPECT_EQ(Entries(dir.path()).size(), c.kept ? 2u : 0u);
    server.etag = c.etag_now;
    server.fail_after = std::string::npos;
    // The options object still carries the first request's values; AskForRest must leave it right
    // for the second, with -1 where no range may be asked.
    staged.AskForRest(options);
    EXPECT_EQ(options.range_first, c.asked_from);
    ASSERT_EQ(staged.Finish(server.Get(fetch.address, staged, {}, options)), FetchOutcome::kReplaced);
    // In the changed row bytes from 2100 were asked for, but the new ETag brought a 200 with the
    // full body, so none of the old part counts.
    EXPECT_EQ(staged.Resumed(), 0);
    staged.Commit();
    EXPECT_EQ(ReadFile(dir / "f.bin"), server.body);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f.bin"});
  }
}

TEST(StagingLeftovers, OnlyTemporaryDownloadNamesAreRemovedAtEveryLevel) {
  struct Case {
    const char* name;
    bool staging;
  };
  // A match is ".~nv" in lower case followed by digits up to the end, with nothing before it:
  // ".~nv42" passes, while a missing number, a letter or an extension does not.
  const Case names[] = {
      {".~nv1", true},       {".~nv42", true},        {".~nv", false},
      {".~nv1.txt", false},  {"~nv1", false},         {".~NV1", false},
      {"a.~nv1", false},     {".~nvx", false},        {".~file.download", false},
  };
  for (const Case& c : names) EXPECT_EQ(norv::IsStagingFileName(c.name), c.staging) << c.name;

  TempDir dir;
  // On a file system that ignores letter case ".~NV1" is the same file as ".~nv1".
  std::vector<Case> files(names, names + std::size(names));
  // The name is wrapped in std::string because comparing two const char pointers would compare
  // addresses, not text.
  files.erase(std::remove_if(files.begin(), files.end(), [](const Case& c) { return std::string(c.name) == ".~NV1"; }), files.end());
  for (const Case& c : files) {
    WriteFile(dir / c.name, "x");
    WriteFile(dir / (std::string("sub/deeper/") + c.name), "x");
  }
  // Two of the names are temporary ones and each lies in two folders, the root and sub/deeper,
  // hence 4 removed.
  EXPECT_EQ(norv::StagedLeftovers::Collect(dir.path() + norv::platform::PathDelim()).RemoveRest(), 4);
  for (const Case& c : files) {
    EXPECT_EQ(norv::test::Exists(dir / c.name), !c.staging) << c.name;
    EXPECT_EQ(norv::test::Exists(dir / (std::string("sub/deeper/") + c.name)), !c.staging) << c.name;
  }
}

}  // namespace
