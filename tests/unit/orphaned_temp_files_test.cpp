// A killed run's copies in the shared temporary folder are removed by a later run; nothing
// of a live process, nor anything else, is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/temp_file.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using norv::test::ScopedEnv;
using norv::test::TempDir;
using norv::test::WriteFile;

TEST(OrphanedTempFiles, OnlyTheCopiesOfAProcessThatIsGoneAreRemoved) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  ScopedEnv tmp_var("TMP", tmp.path());
  ScopedEnv temp_var("TEMP", tmp.path());
  const std::string gone = "2147483600";  // no process has so large an id
  const std::string alive = std::to_string(norv::platform::CurrentProcessId());
  const std::string hex = "0123456789abcdef";
  const std::set<std::string> orphans = {"UPDATE-" + gone + "-" + hex + ".XML", "VERSION-" + gone + "-" + hex + ".XML"};
  const std::set<std::string> kept = {
      "UPDATE-" + alive + "-" + hex + ".XML",   // this process's own
      "TAMRIK-" + gone + "-" + hex + ".EXE",    // another stem: the self-replacement's copy
      "UPDATE-" + gone + "-0123.XML",           // not a name of ours
      "UPDATE-x" + gone + "-" + hex + ".XML",
      "a user's file.txt",
  };
  for (const std::string& name : orphans) WriteFile(tmp / name, "left behind");
  for (const std::string& name : kept) WriteFile(tmp / name, "keep");

  EXPECT_EQ(norv::platform::RemoveOrphanedTempFiles({"UPDATE", "VERSION"}), 2);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
}

}  // namespace
