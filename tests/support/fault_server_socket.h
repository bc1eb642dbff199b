#pragma once
// The few socket calls the fault server needs, over POSIX sockets or Winsock
// (fault_server_posix.cpp / fault_server_win.cpp).
#include <cstddef>
#include <cstdint>

namespace norv::test::net {

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 on a free port, which goes to `port`; kNoSocket on failure.
Socket Listen(int& port, int backlog = 128);
// A connection to 127.0.0.1:`port`; kNoSocket on failure.
Socket Connect(int port);
// Waits up to `ms` for `s` to be readable (or, for a listener, to have a connection):
// 1 ready, 0 not yet, -1 error.
int WaitReadable(Socket s, int ms);
Socket Accept(Socket listener);
// Bytes read (>0), 0 when the peer closed, -1 on an error.
int Receive(Socket s, char* buffer, int size);
// Sends what fits now without waiting: bytes sent, 0 when nothing fits, -1 on an error.
int SendSome(Socket s, const char* data, size_t size);
// Waits up to `ms` for room to send: 1 ready, 0 not yet, -1 error.
int WaitWritable(Socket s, int ms);
void ShutdownSend(Socket s);
// Closes with a TCP reset instead of an orderly close.
void Reset(Socket s);
void Close(Socket s);

}  // namespace norv::test::net
