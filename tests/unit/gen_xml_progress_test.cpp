// The hashing of a manifest run as the window's total bar shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/UpdThed.h"
#include "common/etc_func.h"
#include "support/recording_view.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(GenXmlProgress, ReportsBytesHashedOfTheTotal) {
  norv::test::TempDir root;
  const std::string program = root / "app";
  const std::vector<std::pair<std::string, size_t>> files = {
      {"UpdateNorv", 10}, {"big.bin", 3 << 20}, {"data/small.txt", 100}, {"data/empty", 0}};
  int64_t total = 0;
  for (const auto& [name, size] : files) {
    norv::test::WriteFile(program + "/" + name, std::string(size, 'x'));
    total += static_cast<int64_t>(size);
  }
  norv::SetProgramPathForTesting(fs::path(program + "/UpdateNorv").make_preferred().string());
  const fs::path old_cwd = fs::current_path();
  fs::current_path(program);

  std::vector<std::pair<int64_t, int64_t>> calls;
  norv::GenXmlOptions options;
  options.progress = [&](int64_t hashed, int64_t of) { calls.emplace_back(hashed, of); };
  TUpdThed worker;
  worker.Gen_Xml(options);
  fs::current_path(old_cwd);
  norv::SetProgramPathForTesting("");

  ASSERT_TRUE(worker.Done());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), std::make_pair(int64_t{0}, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, total);
    EXPECT_GE(calls[i].first, calls[i - 1].first) << "the bar went back";
  }
}

TEST(GenXmlProgress, TheClientShowsItOnTheTotalBarAndClearsItAfterwards) {
  norv::test::RecordingView view;
  const norv::GenXmlOptions options = norv::ClientGenXmlOptions(view, "/program/");
  EXPECT_TRUE(options.use_digest_cache);
  EXPECT_EQ(options.output, "/program/UPDATE.XML");  // never the current directory
  options.progress(0, 5000000000);  // beyond 32 bits
  options.progress(2500000000, 5000000000);
  options.progress(5000000000, 5000000000);
  const std::vector<std::string> expected = {
      "TotalProgress.max=5000000000", "TotalProgress.pos=0",         "TotalProgress.pos=2500000000",
      "TotalProgress.pos=0",          "TotalProgress.max=0"};
  EXPECT_EQ(view.events, expected);
}

}  // namespace
