#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for the lifetime of one object, run by threads of the
// test program itself (POSIX sockets or Winsock: fault_server_posix.cpp / _win.cpp). It
// serves a folder like a plain web server (GET, exact bytes, Content-Length, keep-alive; no
// folder listings, nothing outside the folder) and, per path, the faults a real server will
// not produce on demand.
//
//   FaultServer server(dir.path(), R"({"/VERSION.XML": {"status": 500, "body": "oops"}})");
//   client->Get(server.Url("/VERSION.XML"), sink);
//   EXPECT_EQ(server.Count("/VERSION.XML"), 1);
//
// Rules: a JSON object whose keys are paths and whose values say how to answer them.
// A key matches the request target exactly as sent (query included) or its percent-decoded
// path (query removed); "*" applies to every path without a rule of its own (no merging).
//
// A request with "Range: bytes=a-b" (or "a-") for a body served 200 gets that part, 206 with
// its Content-Range, as a web server answers; with If-Range, only when it names the rule's
// etag or last_modified (otherwise the whole body, 200). The byte faults below then count
// the bytes of the part.
//
//   status          the status code; default 302 with "redirect", else 200 when there is
//                   a body, else 404 (body "Not found\n")
//   body            the body text instead of the file at the path
//   body_file       the body from this file under the folder instead
//   redirect        Location header (absolute or relative); "redirect": "/same/path" on
//                   its own path makes a loop
//   headers         {"Name": "value", ...} added to the answer
//   delay_ms        wait this long before answering (so that later requests finish first)
//   silent          true: read the request, then never answer (silence before headers)
//   no_length       true: no Content-Length, the body ends when the connection closes
//   length          the Content-Length to announce instead of the body's own: a longer
//                   one leaves the body short (then the connection closes), a shorter one
//                   sends the whole body anyway
//   reset_after     headers and N body bytes, then a TCP reset
//   truncate_after  headers with the full Content-Length and N body bytes, then a close
//   stall_after     headers and N body bytes, then nothing until the client hangs up
//                   (0: headers, then silence)
//   drip_ms         send the body one byte every N ms
//   drip_headers    true: with drip_ms, the header block is dripped too
//   endless         true: no Content-Length, and the body (or "x" when it is empty)
//                   repeated for ever
//   gzip            true: when the request's Accept-Encoding names gzip, the body is sent
//                   gzip-encoded with Content-Encoding: gzip (byte faults then count the
//                   encoded bytes)
//   etag            the ETag header of the answer; a request whose If-None-Match names
//                   it (or "*") is answered 304 Not Modified, with no body
//   last_modified   the Last-Modified header of the answer; a request without
//                   If-None-Match whose If-Modified-Since is this very text gets 304
//   no_ranges       true: Range is ignored, the whole body is sent (200)
//   content_range   the Content-Range header of a 206 instead of the true one (a server
//                   that sends another part than the one asked for)
//   times           N: the rule answers the first N requests for its path; later ones
//                   are served as if it had none but its etag, last_modified, no_ranges
//                   and content_range
//
// Top-level key "go_away_after": N (or GoAwayAfter(N)): the first N requests are answered,
// every later request and every later connection is reset without an answer.
#include <memory>
#include <string>
#include <vector>

namespace norv::test {

class FaultServer {
 public:
  // Serves `root`; `rules_json` is the text of the rules object (empty: no rules). Returns
  // once the server listens; throws std::runtime_error on a bad rule or when it cannot
  // listen.
  explicit FaultServer(const std::string& root, const std::string& rules_json = "");
  // Stops the server, whatever it is doing (a stalled answer included).
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path` (which should start with "/").
  std::string Url(const std::string& path = "/") const;

  // Adds rules (the same JSON object) for the requests to come; a path's new rule
  // replaces its old one.
  void SetRules(const std::string& rules_json);
  void GoAwayAfter(int requests);

  // Request targets in arrival order, exactly as the client sent them ("/a%20b.txt").
  std::vector<std::string> Requests() const;
  // Requests whose target or percent-decoded path (query removed) is `path`.
  int Count(const std::string& path) const;
  // The value of header `name` (any letter case) in request number `index` (0: the first),
  // empty when it had none.
  std::string RequestHeader(size_t index, const std::string& name) const;
  // TCP connections accepted so far.
  int Connections() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

// `bytes` as a gzip member (fixed Huffman codes, runs of equal bytes as matches), for tests
// that serve compressed files themselves.
std::string Gzip(const std::string& bytes);

}  // namespace norv::test
