#pragma once
// The servers the tests start as processes of their own (nginx, varnishd): started detached
// from the terminal with their output in a file, and dying with the test process. POSIX.
#include <chrono>
#include <string>
#include <vector>

namespace norv::test {

// Starts `args[0]` with `args`, stdin from /dev/null, stdout and stderr into `log_path`;
// the child gets SIGTERM when the test process dies. Returns its pid; throws when the fork
// fails.
int StartServerProcess(std::vector<std::string> args, const std::string& log_path);

// Whether something accepts connections on 127.0.0.1:`port`.
bool PortAccepts(int port);

// Waits up to `limit` for `pid` to end; true when it has been reaped.
bool WaitForExit(int pid, std::chrono::milliseconds limit);

}  // namespace norv::test
