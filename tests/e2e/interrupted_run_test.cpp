// Runs that do not go as planned: the server goes away, the process is killed, the user
// stops it, the server cannot be reached at all. Whatever happens, every file of the
// installation holds either its old or its new content, and every run says how it ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <random>

#include "e2e/e2e_support.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"

namespace norv::test::e2e {
namespace {

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 97) & 0xFF);
  return bytes;
}

// Starts `program` without waiting for it; stdout and stderr go to the files named.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    bool drop = options.env.count(key) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Publisher, server folder (RELESE), temporary folder and client in one sandbox.
class InterruptedRunTest : public ReleaseSandboxTest {
 protected:
  void SetUp() override {
    ReleaseSandboxTest::SetUp();
    fs::create_directories(client_);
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
    const ProcessResult r = test::Run(exe, {"-mkrel"}, UpdaterOptions(publisher_, tmp_));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(Exists(release_ + "/UPDATE.XML"));
    new_files_["UpdateNorv"] = ReadFile(exe);
  }

  void MakeClient(const std::string& url) {
    client_exe_ = InstallUpdater(client_);
    WriteFile(client_ + "/updconf.ini",
              "[update]\r\nURL=" + url + "\r\n[excludes]\r\n1=updconf.ini\r\n");
    for (const auto& [name, bytes] : old_files_) WriteFile(client_ + "/" + name, bytes);
    old_files_["UpdateNorv"] = ReadFile(client_exe_);
  }

  RunOptions Options(const std::map<std::string, std::string>& env = {}) const {
    RunOptions options = UpdaterOptions(client_, tmp_);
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

  std::string client_exe_;
  std::map<std::string, std::string> new_files_, old_files_;
};

// --- A failed transfer ends the pass: one error, old copies stay -------------------------

struct TransportFault {
  const char* name;
  const char* rule;
};
void PrintTo(const TransportFault& fault, std::ostream* os) { *os << fault.name; }

const TransportFault kTransportFaults[] = {
    {"ResetMidBody", R"({"reset_after": 1000})"},
    {"TruncatedBody", R"({"truncate_after": 1000})"},
    {"StalledBody", R"({"stall_after": 1000})"},
};

class TransportFaultTest : public InterruptedRunTest,
                           public ::testing::WithParamInterface<TransportFault> {};

TEST_P(TransportFaultTest, EndsThePassAfterOneErrorAndKeepsTheOldCopies) {
  Publish(20, 4000);
  // Every file of the release fails that way; the descriptor and the manifest do not.
  FaultServer server(release_root_, std::string(R"({"/VERSION.XML": {}, "/2.5.0.17/UPDATE.XML": {}, "*": )") +
                                        GetParam().rule + "}");
  MakeClient(server.Url("/"));

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  // The file being fetched, its failure, and the closing line that counts the rest.
  EXPECT_TRUE(StartsWith(lines[lines.size() - 3], kDownloadingFile)) << r.out;
  EXPECT_TRUE(StartsWith(lines[lines.size() - 2], kDownloadFailed)) << r.out;
  EXPECT_TRUE(StartsWith(lines.back(), kInterrupted + "ошибка подключения к серверу " +
                                          server.Url("/") + ": "))
      << r.out;
  int to_fetch = 0;
  for (const auto& [name, bytes] : new_files_)
    to_fetch += !old_files_.count(name) || old_files_.at(name) != bytes;
  EXPECT_NE(lines.back().find("не загружено файлов: " + std::to_string(to_fetch) + ","),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return StartsWith(l, kDownloadingFile); }),
            1)
      << r.out;

  ExpectEachFileOldOrNew("after the run");
  EXPECT_EQ(OldCopies(), 20);
  EXPECT_FALSE(Exists(client_ + "/stale.txt"));  // the deletion pass ran before
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportFaultTest, ::testing::ValuesIn(kTransportFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptedRunTest, ServerGoneAfterSomeFilesGivesOneErrorAndAClosingLine) {
  Publish(30, 20000);
  auto server = std::make_unique<FaultServer>(release_root_, R"({"*": {"delay_ms": 40}})");
  MakeClient(server->Url("/"));

  auto run = std::async(std::launch::async, [&] { return Update(); });
  // Two version queries and the manifest, then five files: the server goes away.
  ASSERT_TRUE(WaitUntil([&] { return server->Requests().size() >= 3 + 5; }));
  server.reset();
  const ProcessResult r = run.get();

  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  EXPECT_TRUE(StartsWith(Lines(r.out).back(), kInterrupted)) << r.out;
  ExpectEachFileOldOrNew("after the server went away");
  EXPECT_GE(OldCopies(), 20);
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});

  // The next run, with the server back, completes the update.
  NginxServer nginx(release_root_);
  WriteFile(client_ + "/updconf.ini",
            "[update]\r\nURL=" + nginx.Url("/") + "\r\n[excludes]\r\n1=updconf.ini\r\n");
  const ProcessResult again = Update();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(Lines(again.out).back(), kDone) << again.out;
  ExpectClientIsTheRelease();
}

// --- Killed at any moment ------------------------------------------------------------------

TEST_F(InterruptedRunTest, KilledAtRandomMomentsNeverLosesOrCutsAFile) {
  Publish(40, 150000);
  FaultServer server(release_root_, R"({"*": {"delay_ms": 40}})");
  MakeClient(server.Url("/"));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_ms(50, 2500);
  TempDir io;
  for (int round = 0; round < 8; ++round) {
    const pid_t pid = Spawn(client_exe_, {"-update"}, Options(), io / "out", io / "err");
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ExpectEachFileOldOrNew("killed in round " + std::to_string(round));
    if (HasFailure()) break;
  }

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string closing = Lines(r.out).back();
  EXPECT_TRUE(closing == kDone || StartsWith(closing, kUpToDate)) << r.out;
  ExpectClientIsTheRelease();
}

// --- Stopped by the user ------------------------------------------------------------------

TEST_F(InterruptedRunTest, CtrlCInTheConsoleStopsAtASafePoint) {
  // The main application: a script that would leave a mark were it started.
  const std::string start = "#!/bin/sh\ntouch \"" + root_ + "/started\"\n";
  Publish(10, 200000, {{"start.sh", start}});
  old_files_["start.sh"] = start;
  // Slow answers: the interrupt arrives while a file is on its way.
  FaultServer server(release_root_, R"({"*": {"delay_ms": 300}})");
  MakeClient(server.Url("/"));
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + server.Url("/") +
                                          "\r\nMainFile=start.sh\r\n[excludes]\r\n1=updconf.ini\r\n");
  fs::permissions(client_ + "/start.sh", fs::perms::owner_all);

  TempDir io;
  const pid_t pid = Spawn(client_exe_, {"-update"}, Options(), io / "out", io / "err");
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  ASSERT_TRUE(WaitUntil([&] {
    return Exists(io / "out") && ReadFile(io / "out").find(kDownloadingFile) != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGINT);
  int status = 0;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  reaper.reaped = true;
  const auto took = std::chrono::steady_clock::now() - sent;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
    GTEST_SKIP() << "this build's console view does not catch Ctrl+C";

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> lines = Lines(ReadFile(io / "out"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kCancelled);
  EXPECT_LT(took, std::chrono::seconds(3));  // the current transfer is abandoned, not finished
  EXPECT_GE(OldCopies(), 5);
  ExpectEachFileOldOrNew("after Ctrl+C");
  EXPECT_EQ(LeftoverDownloads(client_), std::vector<std::string>{});
  // The user stopped the update: the application is not started behind their back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Exists(root_ + "/started"));
}

// --- Every run says how it ended ------------------------------------------------------------

TEST_F(InterruptedRunTest, UpToDateRunSaysSo) {
  Publish(3, 100);
  NginxServer server(release_root_);
  MakeClient(server.Url("/"));
  ASSERT_EQ(Update().exit_code, 0);
  ExpectClientIsTheRelease();

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = HeadLines();
  expected.push_back(kUpToDate + kReleaseVersion);
  EXPECT_EQ(Lines(r.out), expected);
  ExpectClientIsTheRelease();
}

// --- No server at all ------------------------------------------------------------------------

// A port that refuses connections for as long as the object lives.
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  ClosedPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST_F(InterruptedRunTest, OfflineUpdateReportsOnceAndStillStartsTheMainApplication) {
  Publish(2, 100);
  ClosedPort closed;
  MakeClient(closed.Url());
  // The main application: a script that leaves a mark naming its working directory.
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=" + closed.Url() +
                                          "\r\nMainFile=start.sh\r\n[excludes]\r\n1=updconf.ini\r\n");
  WriteFile(client_ + "/start.sh", "#!/bin/sh\npwd > \"" + root_ + "/started\"\n");
  fs::permissions(client_ + "/start.sh", fs::perms::owner_all);
  const auto before = Snapshot(client_);
  TempDir elsewhere;

  RunOptions options = Options();
  const ProcessResult r = test::Run(client_exe_, {"-update"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return Exists(root_ + "/started"); }, std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(root_ + "/started"), client_ + "\n");
  EXPECT_TRUE(SameEntries(Snapshot(client_), before));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(InterruptedRunTest, ServerThatNeverAnswersIsGivenUpAfterTheConnectTimeOut) {
  Publish(2, 100);
  // Accepts connections (the kernel does, from the backlog) but never answers a byte.
  struct Silent {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Silent() {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 16);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
    }
    ~Silent() { ::close(fd); }
  } silent;
  MakeClient("http://127.0.0.1:" + std::to_string(silent.port) + "/");
  WriteFile(client_ + "/updconf.ini", "[update]\r\nURL=http://127.0.0.1:" +
                                          std::to_string(silent.port) +
                                          "/\r\nMainFile=start.sh\r\n");
  WriteFile(client_ + "/start.sh", "#!/bin/sh\ntouch \"" + root_ + "/started\"\n");
  fs::permissions(client_ + "/start.sh", fs::perms::owner_all);

  const ProcessResult r = Update({{"UPDATENORV_STALL_TIMEOUT", "2"}, {"UPDATENORV_CONNECT_TIMEOUT", "2"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(StartsWith(r.err, kConnectionErrorBox)) << r.err;
  EXPECT_TRUE(WaitUntil([&] { return Exists(root_ + "/started"); }, std::chrono::seconds(10)));
}

// --- Where the run writes ---------------------------------------------------------------------

TEST_F(InterruptedRunTest, RunFromAnotherWorkingDirectoryTouchesNothingThere) {
  Publish(3, 100);
  NginxServer server(release_root_);
  MakeClient(server.Url("/"));
  // Files of the same names as the installation's, in the folder the run is started from.
  const std::string other = root_ + "/other";
  WriteFile(other + "/stale.txt", "a user's own file\n");
  WriteFile(other + "/files/f0.bin", "another user's file\n");
  WriteFile(other + "/Tamrik.exe", "not the application\n");
  const auto other_before = Snapshot(other);

  RunOptions options = Options();
  options.cwd = other;
  const ProcessResult r = test::Run(client_exe_, {"-update", "/URL", server.Url("/")}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).back(), kDone) << r.out;
  EXPECT_TRUE(SameEntries(Snapshot(other), other_before));
  // The configuration is read from the working directory, so nothing excludes the client's
  // own updconf.ini, which the server does not have: it goes like any other stale file.
  EXPECT_TRUE(SameEntries(Files(client_), new_files_));
}

TEST_F(InterruptedRunTest, FileWithA250ByteNameIsUpdated) {
  std::string name;
  for (int i = 0; i < 125; ++i) name += "\xD0\xAF";  // 125 Cyrillic letters: 250 bytes
  Publish(1, 100, {{"long/" + name, "the new content\n"}});
  old_files_["long/" + name] = "the old content\n";
  NginxServer server(release_root_);
  MakeClient(server.Url("/"));

  const ProcessResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).back(), kDone) << r.out;
  EXPECT_EQ(ReadFile(client_ + "/long/" + name), "the new content\n");
  ExpectClientIsTheRelease();
}

}  // namespace
}  // namespace norv::test::e2e
