/*
 * Implements the fault server's socket calls on POSIX. Listen and Connect both get their address
 * from LoopbackSocket, so traffic stays on this machine. The sockets remain in blocking mode and
 * only SendSome avoids waiting, so a caller that gets 0 from it goes to WaitWritable and then
 * tries again. A signal that interrupts a wait or a transfer is not an error: the waits report
 * "not yet" and the transfers repeat the call.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/fault_server_socket.h"

namespace norv::test::net {

namespace {

// A TCP socket, and in `addr` 127.0.0.1:`port` for it (port 0: any free port).
int LoopbackSocket(sockaddr_in& addr, int port) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Close-on-exec keeps a program the test starts from inheriting the descriptor and holding the
  // port open after Close.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

Socket Listen(int& port, int backlog) {
  sockaddr_in addr;
  const int s = LoopbackSocket(addr, 0);
  if (s < 0) return kNoSocket;
  socklen_t len = sizeof addr;
  // Port 0 lets bind pick the port, so getsockname can tell the number only after bind has
  // succeeded.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return s;
}

Socket Connect(int port) {
  sockaddr_in addr;
  const int s = LoopbackSocket(addr, port);
  if (s < 0) return kNoSocket;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return kNoSocket;
  }
  return s;
}

int WaitReadable(Socket s, int ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  const int n = ::poll(&p, 1, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  // poll also counts a hang-up or a socket error as an event, so 1 can mean that the next Receive
  // returns 0 or -1.
  return n > 0 ? 1 : 0;
}

Socket Accept(Socket listener) {
  const int s = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return kNoSocket;
  const int one = 1;  // dripped bytes leave one by one
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

int Receive(Socket s, char* buffer, int size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buffer, static_cast<size_t>(size), 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

int SendSome(Socket s, const char* data, size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a client that has hung up would raise SIGPIPE, which by
    // default ends the whole test program. MSG_DONTWAIT applies to this one call.
    const ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int WaitWritable(Socket s, int ms) {
  pollfd p{static_cast<int>(s), POLLOUT, 0};
  const int n = ::poll(&p, 1, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

void ShutdownSend(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void Reset(Socket s) {
  // Linger switched on with a time of zero makes close drop unsent data and send a reset, so it
  // must be set before the close.
  const linger abort{1, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(static_cast<int>(s));
}

void Close(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace norv::test::net
