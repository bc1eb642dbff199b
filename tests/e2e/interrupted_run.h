#pragma once
// The sandbox of the interrupted-run cases: a release of many files that the client holds
// in an older form, and the checks that each file is its old or its new content.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/release_sandbox.h"
#include "support/test_support.h"

namespace norv::test::e2e {

inline std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 97) & 0xFF);
  return bytes;
}

// Publisher, server folder (RELESE), temporary folder and client in one sandbox.
class InterruptedRunTest : public ReleaseSandboxTest {
 protected:
  void SetUp() override {
    ReleaseSandboxTest::SetUp();
    fs::create_directories(PathOf(client_));
    state_ = root_ + platform::PathDelim() + "state";
  }

  // `count` files that the client has in an older form, and one it does not have yet.
  void Publish(int count, size_t size, const std::map<std::string, std::string>& extra = {}) {
    new_files_ = {{"Tamrik.exe", MainAppBytes()}, {"data/added.txt", "new in this release\n"}};
    old_files_ = {{"Tamrik.exe", MainAppBytes()}, {"stale.txt", "the server no longer has me\n"}};
    for (int i = 0; i < count; ++i) {
      const std::string name = "files/f" + std::to_string(i) + ".bin";
      new_files_[name] = Pattern(size + i, i);
      old_files_[name] = Pattern(size / 2 + i, i + 1000);
    }
    for (const auto& [name, bytes] : extra) new_files_[name] = bytes;
    for (const auto& [name, bytes] : new_files_) WriteFile(publisher_ + "/" + name, bytes);
    const std::string exe = InstallUpdater(publisher_);
    const ProcessResult r = test::Run(exe, {"-mkrel"}, UpdaterRunOptions(publisher_, tmp_, state_));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(Exists(release_ + "/UPDATE.XML"));
    new_files_[Utf8Of(PathOf(exe).filename())] = ReadFile(exe);
  }

  void MakeClient(const std::string& url) {
    client_exe_ = InstallUpdater(client_);
    WriteFile(client_ + "/updconf.ini",
              "[update]\r\nURL=" + url + "\r\n[excludes]\r\n1=updconf.ini\r\n");
    for (const auto& [name, bytes] : old_files_) WriteFile(client_ + "/" + name, bytes);
    old_files_[Utf8Of(PathOf(client_exe_).filename())] = ReadFile(client_exe_);
  }

  // The run log and the digest cache stay in the sandbox.
  RunOptions Options(const std::map<std::string, std::string>& env = {}) const {
    RunOptions options = UpdaterRunOptions(client_, tmp_, state_);
    for (const auto& [k, v] : env) options.env[k] = v;
    return options;
  }

  ProcessResult Update(const std::map<std::string, std::string>& env = {}) {
    return test::Run(client_exe_, {"-update"}, Options(env));
  }

  // Every file of the release is in the client with its old or its new content, never
  // missing (when it was there before) and never anything else.
  void ExpectEachFileOldOrNew(const std::string& when) {
    for (const auto& [name, bytes] : new_files_) {
      const std::string path = client_ + "/" + name;
      const auto old = old_files_.find(name);
      if (!Exists(path)) {
        EXPECT_TRUE(old == old_files_.end()) << when << ": " << name << " went missing";
        continue;
      }
      const std::string now = ReadFile(path);
      EXPECT_TRUE(now == bytes || (old != old_files_.end() && now == old->second))
          << when << ": " << name << " is neither old nor new (" << now.size() << " bytes)";
    }
  }

  // The client holds the release and nothing else but its own configuration.
  void ExpectClientIsTheRelease() {
    std::map<std::string, std::string> want = new_files_;
    want["updconf.ini"] = ReadFile(client_ + "/updconf.ini");
    EXPECT_TRUE(SameEntries(Files(client_), want));
    EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  }

  // The files the client still holds in their old form.
  int OldCopies() const {
    int n = 0;
    for (const auto& [name, bytes] : old_files_)
      if (new_files_.count(name) && new_files_.at(name) != bytes && Exists(client_ + "/" + name) &&
          ReadFile(client_ + "/" + name) == bytes)
        ++n;
    return n;
  }

  // The run log the client's runs write.
  std::string RunLogFile() const {
    const char sep = platform::PathDelim();
    return state_ + sep + "UpdateNorv" + sep + "UpdateNorv.log";
  }

  std::string state_, client_exe_;
  std::map<std::string, std::string> new_files_, old_files_;
};


}  // namespace norv::test::e2e
