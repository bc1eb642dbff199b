/*
 * Starts a server by fork and execv and gives the caller two ways to watch it. One makes a single
 * connection attempt to a port, the other polls the process until it ends or a limit passes. A
 * failed exec is not thrown: the child then ends with status 127, which whoever reaps the pid
 * sees.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/fault_server_socket.h"

namespace norv::test {

int StartServerProcess(std::vector<std::string> args, const std::string& log_path) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(args[0] + ": fork failed");
  if (pid == 0) {
    // The server must not outlive a test that dies without running its destructors.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_in >= 0) ::dup2(null_in, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool PortAccepts(int port) {
  const net::Socket s = net::Connect(port);
  if (s == net::kNoSocket) return false;
  net::Close(s);
  return true;
}

bool WaitForExit(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for instance because the caller's own
    // waitpid has reaped it.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace norv::test
