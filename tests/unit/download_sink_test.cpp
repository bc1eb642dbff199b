#include "client/download_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/error.h"
#include "support/test_support.h"

namespace {

std::string Body(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST(DigestingFileSink, WritesAndDigestsEveryByteInOrderEveryWay) {
  // Inline; written and digested behind; written behind and digested on a third thread.
  using Digest = norv::DigestingFileSink::Digest;
  const struct {
    bool overlapped;
    Digest digest_on;
  } ways[] = {{false, Digest::kWithWriting}, {true, Digest::kWithWriting}, {true, Digest::kOwnThread}};
  for (const auto [overlapped, digest_on] : ways) {
    const int digest_here = static_cast<int>(digest_on);
    for (size_t size : {size_t{0}, size_t{3}, size_t{128} << 10, (size_t{3} << 20) + 17}) {
      norv::test::TempDir dir;
      const std::string body = Body(size);
      std::string digest;
      {
        norv::platform::OutputFile file(dir / "f");
        norv::DigestingFileSink sink(file, overlapped, digest_on);
        // Uneven pieces, as a network delivers them.
        for (size_t pos = 0, step = 1; pos < body.size(); pos += step, step = step * 3 % 70001 + 1)
          sink.Write(body.data() + pos, std::min(step, body.size() - pos));
        digest = sink.Finish();
        EXPECT_EQ(sink.Head(), body.substr(0, 4));
        file.Close();
      }
      EXPECT_EQ(digest, norv::test::Md5Hex(body)) << overlapped << digest_here << " " << size;
      EXPECT_EQ(norv::test::ReadFile(dir / "f"), body) << overlapped << digest_here << " " << size;
    }
  }
}

// A body that begins as a known stream: all of it written, its digest taken on from the
// checkpoint, whichever thread digests.
TEST(DigestingFileSink, DigestsOnFromACheckpointAndWritesEverything) {
  using Digest = norv::DigestingFileSink::Digest;
  const std::string body = Body((size_t{3} << 20) + 17);
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, body.data(), size_t{1} << 20);
  TMD5Checkpoint point;
  ASSERT_TRUE(MD5Checkpoint(context, point));
  for (const auto [overlapped, digest_on] : {std::pair{false, Digest::kWithWriting}, std::pair{true, Digest::kWithWriting},
                                              std::pair{true, Digest::kOwnThread}}) {
    norv::test::TempDir dir;
    std::string digest;
    {
      norv::platform::OutputFile file(dir / "f");
      norv::DigestingFileSink sink(file, overlapped, digest_on);
      sink.DigestFrom(point);
      for (size_t pos = 0, step = 1; pos < body.size(); pos += step, step = step * 3 % 70001 + 1)
        sink.Write(body.data() + pos, std::min(step, body.size() - pos));
      digest = sink.Finish();
      file.Close();
    }
    EXPECT_EQ(digest, norv::test::Md5Hex(body)) << overlapped << static_cast<int>(digest_on);
    EXPECT_TRUE(norv::test::ReadFile(dir / "f") == body);
  }
}

TEST(DigestingFileSink, AWriteErrorReachesTheReceiverEveryWay) {
  using Digest = norv::DigestingFileSink::Digest;
  for (const auto [overlapped, digest_on] : {std::pair{false, Digest::kWithWriting}, std::pair{true, Digest::kWithWriting},
                                              std::pair{true, Digest::kOwnThread}}) {
    norv::platform::OutputFile file("/dev/full");
    norv::DigestingFileSink sink(file, overlapped, digest_on);
    const std::string body = Body(size_t{2} << 20);
    EXPECT_THROW(
        {
          sink.Write(body.data(), body.size());
          sink.Finish();
        },
        norv::platform::SystemError)
        << overlapped << static_cast<int>(digest_on);
  }
}

TEST(DigestingFileSink, StoppingAfterAFailedTransferLeavesNoThreadBehind) {
  using Digest = norv::DigestingFileSink::Digest;
  for (Digest digest_on : {Digest::kWithWriting, Digest::kOwnThread}) {
    norv::test::TempDir dir;
    norv::platform::OutputFile file(dir / "f");
    norv::DigestingFileSink sink(file, true, digest_on);
    const std::string body = Body(size_t{1} << 20);
    sink.Write(body.data(), body.size());
    sink.Stop();  // must return even though bytes are queued
  }
  SUCCEED();
}

}  // namespace
