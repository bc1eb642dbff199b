#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "support/fault_server_socket.h"

namespace norv::test::net {

namespace {

bool StartWinsock() {
  // The static is initialised once, even when several threads arrive together, and its result is
  // remembered: after a failed start each later call returns false without trying again.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET S(Socket s) { return static_cast<SOCKET>(s); }

// Sockets are inheritable by default: a program the test starts meanwhile would hold the
// listener open after the server has gone, and connections to a server that is gone would
// wait for an answer instead of being refused.
SOCKET Private(SOCKET s) {
  // SetHandleInformation with the mask HANDLE_FLAG_INHERIT and value 0 clears that one flag and
  // leaves the others alone.
  if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

// A TCP socket, and in `addr` 127.0.0.1:`port` for it (port 0: any free port).
SOCKET LoopbackSocket(sockaddr_in& addr, int port) {
  // Winsock must be started before the first socket call. Listen and Connect both come through
  // here, so neither has to see to it.
  if (!StartWinsock()) return INVALID_SOCKET;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return Private(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

}  // namespace

Socket Listen(int& port, int backlog) {
  sockaddr_in addr;
  const SOCKET s = LoopbackSocket(addr, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  int len = sizeof addr;
  // The port is known only once bind has chosen it, hence getsockname last. On failure `port`
  // keeps the caller's value.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket Connect(int port) {
  sockaddr_in addr;
  const SOCKET s = LoopbackSocket(addr, port);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

int WaitReadable(Socket s, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(S(s), &readable);
  // timeval wants seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  // Winsock ignores the first argument of select, which on POSIX would be the highest descriptor
  // plus one.
  const int n = ::select(0, &readable, nullptr, nullptr, &wait);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

Socket Accept(Socket listener) {
  const SOCKET s = Private(::accept(S(listener), nullptr, nullptr));
  if (s == INVALID_SOCKET) return kNoSocket;
  const BOOL one = TRUE;  // dripped bytes leave one by one
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Socket>(s);
}

int Receive(Socket s, char* buffer, int size) {
  const int n = ::recv(S(s), buffer, size, 0);
  return n < 0 ? -1 : n;
}

int SendSome(Socket s, const char* data, size_t size) {
  // A blocking send that gives up after a while, in pieces: under Wine, a socket switched to
  // non-blocking whose buffer filled up was never told writable again, and a body of more
  // than the buffer (about 4 MiB on loopback) stopped there until the client gave up.
  const DWORD timeout_ms = 100;
  ::setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  const int n = ::send(S(s), data, static_cast<int>(std::min<size_t>(size, 64 << 10)), 0);
  if (n >= 0) return n;
  const int error = ::WSAGetLastError();
  return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK ? 0 : -1;
}

int WaitWritable(Socket s, int ms) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(S(s), &writable);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int n = ::select(0, nullptr, &writable, nullptr, &wait);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

void ShutdownSend(Socket s) { ::shutdown(S(s), SD_SEND); }

void Reset(Socket s) {
  // A linger time of zero turns the close below into an abort: unsent data is dropped and the peer
  // sees a reset.
  const linger abort{1, 0};
  ::setsockopt(S(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  ::closesocket(S(s));
}

void Close(Socket s) { ::closesocket(S(s)); }

}  // namespace norv::test::net
