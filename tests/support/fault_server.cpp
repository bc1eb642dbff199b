#include "support/fault_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "support/fault_server_socket.h"

namespace norv::test {

namespace {

// --- Rules ---------------------------------------------------------------------------------

struct Rule {
  std::optional<int> status;
  std::optional<std::string> body, body_file, redirect;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  bool silent = false;
  bool no_length = false;
  std::optional<long long> length;
  std::optional<size_t> reset_after, truncate_after, stall_after;
  int drip_ms = 0;
  bool drip_headers = false;
  bool endless = false;
  bool gzip = false;
  bool no_ranges = false;
  std::optional<std::string> content_range;  // sent with a 206 instead of the true one
  std::optional<std::string> etag, last_modified;
  std::optional<int> times;  // applies to this many requests, then the path is served plainly
};

// The top-level key "go_away_after" fills the counter and is therefore not usable as a path; any
// other key is looked up as a request target, a decoded path or "*".
struct Rules {
  std::map<std::string, Rule> by_path;
  std::optional<int> go_away_after;
};

// Reads the rules object: {"path": {"key": value, ...}, ...} with string, number, boolean
// and (for "headers") object values.
class RulesParser {
 public:
  // Keeps a reference, so the text must outlive the parser.
  explicit RulesParser(const std::string& text) : text_(text) {}

  Rules Parse() {
    Rules rules;
    Object([&](const std::string& key) {
      // Each callback must consume exactly the value that belongs to its key, because Object goes
      // straight on to look for a comma or the closing brace.
      if (key == "go_away_after") rules.go_away_after = static_cast<int>(Number());
      else rules.by_path[key] = ParseRule();
    });
    if (pos_ != text_.size() && Peek(true) != '\0') Fail("text after the rules");
    return rules;
  }

 private:
  Rule ParseRule() {
    Rule rule;
    Object([&](const std::string& key) {
      if (key == "status") rule.status = static_cast<int>(Number());
      else if (key == "body") rule.body = String();
      else if (key == "body_file") rule.body_file = String();
      else if (key == "redirect") rule.redirect = String();
      else if (key == "headers")
        Object([&](const std::string& name) { rule.headers.emplace_back(name, String()); });
      else if (key == "delay_ms") rule.delay_ms = static_cast<int>(Number());
      else if (key == "silent") rule.silent = Bool();
      else if (key == "no_length") rule.no_length = Bool();
      else if (key == "length") rule.length = Number();
      else if (key == "reset_after") rule.reset_after = static_cast<size_t>(Number());
      else if (key == "truncate_after") rule.truncate_after = static_cast<size_t>(Number());
      else if (key == "stall_after") rule.stall_after = static_cast<size_t>(Number());
      else if (key == "drip_ms") rule.drip_ms = static_cast<int>(Number());
      else if (key == "drip_headers") rule.drip_headers = Bool();
      else if (key == "endless") rule.endless = Bool();
      else if (key == "gzip") rule.gzip = Bool();
      else if (key == "no_ranges") rule.no_ranges = Bool();
      else if (key == "content_range") rule.content_range = String();
      else if (key == "etag") rule.etag = String();
      else if (key == "last_modified") rule.last_modified = String();
      else if (key == "times") rule.times = static_cast<int>(Number());
      else Fail("unknown rule key " + key);
    });
    return rule;
  }

  // Calls `member` with each key, the read position being just after the colon. A trailing comma
  // fails, since another quoted key is then required.
  template <typename Member>
  void Object(Member member) {
    Expect('{');
    if (Peek() == '}') {
      ++pos_;
      return;
    }
    do {
      const std::string key = String();
      Expect(':');
      member(key);
    } while (Comma());
    Expect('}');
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("fault server rules: " + what + " at offset " + std::to_string(pos_));
  }
  char Peek(bool end_allowed = false) {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos)
      ++pos_;
    if (pos_ == text_.size()) {
      if (end_allowed) return '\0';
      Fail("rules end too early");
    }
    return text_[pos_];
  }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected ") + c);
    ++pos_;
  }
  bool Comma() {
    if (Peek() != ',') return false;
    ++pos_;
    return true;
  }
  // Matches the word as a prefix. In "truex" the "true" is taken and the "x" then makes the
  // enclosing Object fail.
  bool Bool() {
    for (const std::string_view word : {"true", "false"}) {
      if (Peek() == word[0] && text_.compare(pos_, word.size(), word) == 0) {
        pos_ += word.size();
        return word[0] == 't';
      }
    }
    Fail("expected true or false");
  }
  long long Number() {
    // Called for its side effects: it skips white space and fails at the end of the text.
    Peek();
    size_t used = 0;
    long long value = 0;
    try {
      // 24 characters hold any long long with its sign, so the rest of the text need not be
      // copied. Only the integer part is taken: "1.5" reads as 1, and the ".5" left over makes the
      // enclosing Object fail.
      value = std::stoll(text_.substr(pos_, 24), &used);
    } catch (const std::exception&) {
      Fail("expected a number");
    }
    pos_ += used;
    return value;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the string unclosed, which the Expect after the
      // loop reports.
      if (pos_ == text_.size()) break;
      c = text_[pos_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          for (int i = 0; i < 4 && pos_ < text_.size(); ++i) code = code * 16 + HexValue(text_[pos_++]);
          platform::AppendUtf8(out, code);
          break;
        }
        default: out += c; break;  // \" \\ \/
      }
    }
    Expect('"');
    return out;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

// Turns "%20" into the byte 2 * 16 + 0 = 32. An escape that is cut off or has a digit that is not
// hexadecimal stays as it was written, and so does "+".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Statuses without an entry still work in a rule; they go out with the placeholder text "Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// --- gzip ----------------------------------------------------------------------------------

class BitWriter {
 public:
  // `count` bits of `value`, lowest first (the order of deflate's extra bits).
  void Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // A Huffman code, highest bit first.
  void Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  // Fills the last byte up with zero bits and moves the buffer out, so the writer is finished
  // after this call.
  std::string Finish() {
    if (used_ > 0) out_ += static_cast<char>(current_);
    return std::move(out_);
  }

 private:
  void Bit(uint32_t bit) {
    // The first bit written takes the lowest place of the byte. Gzip's opening Bits(1, 1) and
    // Bits(1, 2) write 1, 1, 0 and leave current_ at 3.
    current_ |= bit << used_;
    if (++used_ == 8) {
      out_ += static_cast<char>(current_);
      current_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  uint32_t current_ = 0;
  int used_ = 0;
};

// Literal/length symbol in the fixed Huffman code.
void FixedSymbol(BitWriter& w, int symbol) {
  // The four ranges and their code lengths are set by deflate. For example "A" (65) becomes 0x30 +
  // 65 = 0x71 in 8 bits, and the end of block (256) becomes 0 in 7 bits.
  if (symbol < 144) w.Code(0x30 + symbol, 8);
  else if (symbol < 256) w.Code(0x190 + symbol - 144, 9);
  else if (symbol < 280) w.Code(symbol - 256, 7);
  else w.Code(0xC0 + symbol - 280, 8);
}

// A match of `length` (3..258) at distance 1.
void RepeatPrevious(BitWriter& w, int length) {
  static constexpr int kBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr int kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  // Searches down from the top for the largest base that fits, so 258 gets its own symbol 285 and
  // not 227 plus 31. Length 20 stops at base 19 (index 12): symbol 269, then the extra value 1 in
  // 2 bits. A length below 3 would run off the front of the table.
  int code = 28;
  while (kBase[code] > length) --code;
  FixedSymbol(w, 257 + code);
  w.Bits(static_cast<uint32_t>(length - kBase[code]), kExtra[code]);
  w.Code(0, 5);  // distance code 0: distance 1
}

uint32_t Crc32(const std::string& bytes) {
  // Built once on first use. Initialization of a local static is thread-safe, which matters
  // because several workers may compress at the same time.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : bytes) crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Lowest byte first, as the gzip trailer requires: 258 is written as 02 01 00 00.
void AppendLe32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// --- The server ----------------------------------------------------------------------------

struct Request {
  // `target` is kept exactly as the client sent it, query included; `path` is the part before "?"
  // with its percent escapes decoded.
  std::string target, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

}  // namespace

// Compresses by run lengths alone: a byte goes out as a literal, and repeats of it as matches at
// distance 1. For 260 equal bytes that is one literal, a match of 258 and one more literal; a
// remainder under 3 is too short for a match.
std::string Gzip(const std::string& bytes) {
  BitWriter w;
  w.Bits(1, 1);  // the final block
  w.Bits(1, 2);  // fixed Huffman codes
  for (size_t i = 0; i < bytes.size();) {
    FixedSymbol(w, static_cast<unsigned char>(bytes[i]));
    size_t run = 0;
    while (i + 1 + run < bytes.size() && bytes[i + 1 + run] == bytes[i]) ++run;
    i += 1;
    while (run >= 3) {
      const int length = static_cast<int>(std::min<size_t>(run, 258));
      RepeatPrevious(w, length);
      run -= static_cast<size_t>(length);
      i += static_cast<size_t>(length);
    }
    for (; run > 0; --run, ++i) FixedSymbol(w, static_cast<unsigned char>(bytes[i]));
  }
  FixedSymbol(w, 256);  // end of block
  // The length is given because the header contains zero bytes, at which a plain C string would
  // end.
  std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);
  out += w.Finish();
  // The trailer describes the uncompressed bytes: their checksum, then their size modulo 2^32.
  AppendLe32(out, Crc32(bytes));
  AppendLe32(out, static_cast<uint32_t>(bytes.size()));
  return out;
}

class FaultServer::Server {
 public:
  Server(std::string root, Rules rules) : root_(std::move(root)), rules_(std::move(rules)) {
    listener_ = net::Listen(port_);
    if (listener_ == net::kNoSocket) throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
    // Started in the constructor body, when all members exist. In the initializer list the thread
    // could run before mutex_ and wake_, which are declared after acceptor_, were constructed.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() {
    {
      // The flag changes under the lock so that a worker in Sleep cannot test it, miss the
      // notification and wait out its whole delay.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The acceptor must be gone before the listener it polls is closed and before workers_ is
    // walked, since it is the thread that adds to that list.
    acceptor_.join();
    net::Close(listener_);
    for (std::thread& t : workers_) t.join();
  }

  int port() const { return port_; }

  void AddRules(Rules more) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Merges: a path named again gets its new rule whole, with a fresh `times` count, and paths
    // that are not named keep theirs.
    for (auto& [path, rule] : more.by_path) rules_.by_path[path] = std::move(rule);
    if (more.go_away_after) rules_.go_away_after = more.go_away_after;
  }

  void GoAwayAfter(int requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.go_away_after = requests;
  }

  std::vector<Request> Log() const {
    // Returns a copy, so callers can walk the log without the lock while workers go on adding to
    // it.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  int Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

 private:
  bool Stopping() {
    // mutex_ is not recursive, so this and what calls it (WaitReadable, SendAll, Send) must not be
    // used while holding the lock. The same goes for Sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Sleeps `ms`; false when the server stops meanwhile.
  bool Sleep(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  // Waits until `s` can be read; false once the server stops. Polled, since a socket closed
  // by another thread does not wake a blocked call everywhere.
  bool WaitReadable(net::Socket s) {
    for (;;) {
      if (Stopping()) return false;
      const int n = net::WaitReadable(s, 50);
      if (n < 0) return false;
      if (n > 0) return true;
    }
  }

  // Needs the lock held. With go_away_after at 2, two requests are answered and the third is
  // reset, as are connections accepted from then on. A limit of 0 takes effect at once.
  bool GoneAway() const { return rules_.go_away_after && answered_ >= *rules_.go_away_after; }

  void AcceptLoop() {
    for (;;) {
      if (!WaitReadable(listener_)) return;
      const net::Socket s = net::Accept(listener_);
      // Held to the end of the pass: it covers the second look at stopping_, the connection count
      // and the addition to workers_.
      std::lock_guard<std::mutex> lock(mutex_);
      if (s == net::kNoSocket || stopping_) {
        if (s != net::kNoSocket) net::Close(s);
        return;
      }
      // Counted before the test below, so connections that are reset at once show up in
      // Connections() too.
      ++connections_;
      if (GoneAway()) {
        net::Reset(s);
        continue;
      }
      workers_.emplace_back([this, s] {
        // Serve returns false after a reset, which has already closed the socket. Closing again
        // could hit another connection that was given the same handle.
        if (Serve(s)) net::Close(s);
      });
    }
  }

  // Requests on one connection, kept alive until a rule or the client ends it. False when
  // the socket is already closed.
  bool Serve(net::Socket s) {
    // Bytes received past the end of one head stay here for the next round, so requests sent back
    // to back are answered in order. Requests are taken to have no body: what follows the blank
    // line is read as the next head.
    std::string pending;
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buffer[4096];
        if (!WaitReadable(s)) return true;
        const int n = net::Receive(s, buffer, sizeof buffer);
        if (n <= 0) return true;
        pending.append(buffer, static_cast<size_t>(n));
        // Not HTTP (a TLS hello, say): answered as a plain web server does.
        if (pending[0] < 'A' || pending[0] > 'Z') {
          const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
          SendAll(s, bad.data(), bad.size());
          net::ShutdownSend(s);
          return true;
        }
      }
      std::istringstream head(pending.substr(0, end));
      pending.erase(0, end + 4);
      Request request;
      std::string line, method;
      std::getline(head, line);
      std::istringstream(line) >> method >> request.target;
      while (std::getline(head, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a value of nothing but blanks the search gives npos, and erase then empties the
        // string.
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        request.headers.emplace_back(AsciiToLower(line.substr(0, colon)), value);
      }
      request.path = PercentDecode(request.target.substr(0, request.target.find('?')));
      Rule rule;
      {
        // Logging, counting and choosing the rule happen under one lock, so parallel connections
        // cannot share a `times` slot or slip past go_away_after. A request that gets reset is
        // still logged.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (GoneAway()) {
          net::Reset(s);
          return false;
        }
        ++answered_;
        // A copy, so rules set during a slow answer do not change it halfway.
        rule = RuleFor(request);
      }
      switch (Answer(s, request, rule)) {
        case Next::kKeepAlive: break;
        case Next::kClose: return true;
        case Next::kClosed: return false;
      }
    }
  }

  // Called under the lock that counts the answers.
  Rule RuleFor(const Request& request) {
    // The most specific key wins: for "/a%20b?x=1" that text itself is tried, then "/a b", then
    // "*".
    for (const std::string& key : {request.target, request.path, std::string("*")}) {
      const auto it = rules_.by_path.find(key);
      if (it == rules_.by_path.end()) continue;
      // With `times` at 2 the counter goes 2, 1 and the third request finds 0. A used-up rule
      // still ends the search, so "*" is not tried; its `body` is gone too, and the request is
      // answered from the folder.
      if (it->second.times && (*it->second.times)-- <= 0) {
        // What the file is stays: only the faults were for the first requests.
        Rule plain;
        plain.etag = it->second.etag;
        plain.last_modified = it->second.last_modified;
        plain.no_ranges = it->second.no_ranges;
        plain.content_range = it->second.content_range;
        return plain;
      }
      return it->second;
    }
    return {};
  }

  // The file at `relative` under the root; none outside it or for a folder.
  std::optional<std::string> ReadUnderRoot(std::string relative) const {
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    std::stringstream parts(relative);
    for (std::string part; std::getline(parts, part, '/');)
      if (part == ".." || part.find('\\') != std::string::npos || part.find(':') != std::string::npos)
        return std::nullopt;
    const std::string path = root_ + "/" + relative;
    if (relative.empty() || !platform::FileExists(path)) return std::nullopt;
    try {
      return platform::ReadWholeFile(path);
    } catch (const std::exception&) {
      // A failed read counts as a missing file, which Answer turns into a 404 unless the rule sets
      // a status or redirect. An exception leaving the worker would end the whole program.
      return std::nullopt;
    }
  }

  // Sends all of it; false on an error or once the server stops, whatever the client
  // does meanwhile (it may never read again).
  bool SendAll(net::Socket s, const char* data, size_t size) {
    while (size > 0) {
      if (Stopping()) return false;
      const int sent = net::SendSome(s, data, size);
      if (sent < 0) return false;
      // Nothing could be sent just now. The wait is short so that the loop comes back to check for
      // a stop even if the client has ceased reading.
      if (sent == 0) {
        if (net::WaitWritable(s, 50) < 0) return false;
        continue;
      }
      data += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  // Sends `size` bytes, one every `drip_ms` when that is set.
  bool Send(net::Socket s, const char* data, size_t size, int drip_ms) {
    if (drip_ms <= 0) return SendAll(s, data, size);
    for (size_t i = 0; i < size; ++i)
      if (!SendAll(s, data + i, 1) || !Sleep(drip_ms)) return false;
    return true;
  }

  // Reads (and drops) until the client hangs up or the server stops.
  void WaitForHangUp(net::Socket s) {
    // Requests that arrive during this wait are dropped without being logged or counted.
    char buffer[4096];
    while (WaitReadable(s) && net::Receive(s, buffer, sizeof buffer) > 0) {
    }
  }

  // Tells Serve who owns the socket afterwards: with kClose the worker still has to close it, with
  // kClosed a reset already did.
  enum class Next { kKeepAlive, kClose, kClosed };

  // As a web server answers conditional requests: If-None-Match decides when it is there
  // (one of its tags, or "*"), else If-Modified-Since when it names the same time (compared
  // as text).
  static bool NotModified(const Request& request, const Rule& rule) {
    std::optional<std::string> none_match, modified_since;
    for (const auto& [name, value] : request.headers) {
      if (name == "if-none-match") none_match = value;
      if (name == "if-modified-since") modified_since = value;
    }
    if (none_match) {
      // If-None-Match without an ETag in the rule means a full answer, even for "*", and
      // If-Modified-Since is not consulted.
      if (!rule.etag) return false;
      std::stringstream tags(*none_match);
      for (std::string tag; std::getline(tags, tag, ',');) {
        tag.erase(0, tag.find_first_not_of(" \t"));
        // For an empty piece the search gives npos, and npos + 1 wraps to 0, which erases nothing.
        tag.erase(tag.find_last_not_of(" \t") + 1);
        if (tag == "*" || tag == *rule.etag) return true;
      }
      return false;
    }
    return modified_since && rule.last_modified && *modified_since == *rule.last_modified;
  }

  // The part a "Range: bytes=a-b" (or "a-") asks of a body of `size` bytes, when the answer
  // is to be that part: If-Range, when sent, names the rule's ETag or Last-Modified.
  static std::optional<std::pair<size_t, size_t>> AskedPart(const Request& request, const Rule& rule, size_t size) {
    std::optional<std::string> range, if_range;
    for (const auto& [name, value] : request.headers) {
      if (name == "range") range = value;
      if (name == "if-range") if_range = value;
    }
    if (!range || rule.no_ranges || range->rfind("bytes=", 0) != 0) return std::nullopt;
    if (if_range && *if_range != rule.etag.value_or("") && *if_range != rule.last_modified.value_or(""))
      return std::nullopt;
    const std::string spec = range->substr(6);
    const size_t dash = spec.find('-');
    // Suffix ranges such as "-500" and lists of ranges are not handled as parts; the client gets
    // the whole body with a 200.
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
    const size_t first = std::stoull(spec.substr(0, dash));
    // For an empty body size - 1 wraps to a huge number, but the next check refuses every range
    // then, as `first` is at least 0.
    size_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
    if (first >= size || last < first) return std::nullopt;
    // "bytes=4-20" of 10 bytes becomes 4 to 9, both ends included, so 6 bytes are sent as "bytes
    // 4-9/10".
    return std::make_pair(first, std::min(last, size - 1));
  }

  Next Answer(net::Socket s, const Request& request, const Rule& rule) {
    if (rule.delay_ms > 0 && !Sleep(rule.delay_ms)) return Next::kClose;
    if (rule.silent) {
      WaitForHangUp(s);
      return Next::kClose;
    }

    // Comes after the delay and the silence but before everything else, so a rule's status, body
    // and transfer faults have no effect on a 304.
    if (NotModified(request, rule)) {
      std::string head = "HTTP/1.1 304 Not Modified\r\nServer: FaultServer/1.0\r\n";
      if (rule.etag) head += "ETag: " + *rule.etag + "\r\n";
      if (rule.last_modified) head += "Last-Modified: " + *rule.last_modified + "\r\n";
      head += "\r\n";
      return SendAll(s, head.data(), head.size()) ? Next::kKeepAlive : Next::kClose;
    }
    std::optional<std::string> body;
    if (rule.body) body = rule.body;
    else if (rule.body_file) body = ReadUnderRoot(*rule.body_file);
    else body = ReadUnderRoot(request.path);
    // An explicit status comes first, then 302 for a redirect, then whether a body was found. A
    // status of 500 for a missing file therefore goes out with an empty body.
    int status = rule.status ? *rule.status : rule.redirect ? 302 : body ? 200 : 404;
    if (!body) body = status == 404 ? "Not found\n" : "";
    bool gzip = false;
    if (rule.gzip) {
      for (const auto& [name, value] : request.headers)
        if (name == "accept-encoding" && AsciiToLower(value).find("gzip") != std::string::npos) gzip = true;
      if (gzip) body = Gzip(*body);
    }
    std::string content_range;
    // Ranges count bytes of the plain body, so compressed answers and other statuses are sent
    // whole.
    if (status == 200 && !gzip) {
      if (const auto part = AskedPart(request, rule, body->size())) {
        content_range = "bytes " + std::to_string(part->first) + "-" + std::to_string(part->second) + "/" +
                        std::to_string(body->size());
        body = body->substr(part->first, part->second - part->first + 1);
        status = 206;
        // Replaces the header text alone; the bytes and the Content-Length remain those of the
        // true part.
        if (rule.content_range) content_range = *rule.content_range;
      }
    }

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    head += "Server: FaultServer/1.0\r\nContent-Type: application/octet-stream\r\n";
    if (rule.redirect) head += "Location: " + *rule.redirect + "\r\n";
    if (gzip) head += "Content-Encoding: gzip\r\n";
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    if (rule.etag) head += "ETag: " + *rule.etag + "\r\n";
    if (rule.last_modified) head += "Last-Modified: " + *rule.last_modified + "\r\n";
    for (const auto& [name, value] : rule.headers) head += name + ": " + value + "\r\n";
    // Without a Content-Length the end of the connection is what ends the body, so these answers
    // cannot keep it alive. `length` has no effect here.
    const bool close_ends_body = rule.no_length || rule.endless;
    if (close_ends_body) head += "Connection: close\r\n";
    else head += "Content-Length: " + std::to_string(rule.length ? *rule.length : static_cast<long long>(body->size())) + "\r\n";
    head += "\r\n";
    if (!Send(s, head.data(), head.size(), rule.drip_headers ? rule.drip_ms : 0)) return Next::kClose;

    // Clamped to the body, so a fault set past its end strikes after the last byte. The head has
    // already announced the full length: with truncate_after at 10 and a body of 100, the client
    // is promised 100 bytes and gets 10.
    const auto prefix = [&](size_t n) { return Send(s, body->data(), std::min(n, body->size()), rule.drip_ms); };
    // If a rule sets several of these faults, the first in this order decides: reset, truncate,
    // stall, endless.
    if (rule.reset_after) {
      prefix(*rule.reset_after);
      net::Reset(s);
      return Next::kClosed;
    }
    if (rule.truncate_after) {
      prefix(*rule.truncate_after);
      net::ShutdownSend(s);
      return Next::kClose;
    }
    if (rule.stall_after) {
      if (prefix(*rule.stall_after)) WaitForHangUp(s);
      return Next::kClose;
    }
    if (rule.endless) {
      std::string chunk = body->empty() ? std::string("x") : *body;
      while (rule.drip_ms <= 0 && chunk.size() < 64 * 1024) chunk += chunk;
      while (!Stopping() && Send(s, chunk.data(), chunk.size(), rule.drip_ms)) {
      }
      return Next::kClose;
    }
    if (!prefix(body->size())) return Next::kClose;
    if (close_ends_body) {
      net::ShutdownSend(s);
      return Next::kClose;
    }
    // An announced length that differs from the body leaves the connection unusable.
    if (rule.length && *rule.length != static_cast<long long>(body->size())) {
      net::ShutdownSend(s);
      return Next::kClose;
    }
    return Next::kKeepAlive;
  }

  const std::string root_;
  net::Socket listener_ = net::kNoSocket;
  int port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, rules_, answered_, connections_, requests_ and, while the acceptor runs,
  // workers_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Rules rules_;
  // Not reset by new rules: a limit set later counts the requests already answered.
  int answered_ = 0;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// The rules are parsed before the server is built, so malformed text throws before any socket or
// thread exists.
FaultServer::FaultServer(const std::string& root, const std::string& rules_json)
    : server_(std::make_unique<Server>(root, rules_json.empty() ? Rules{} : RulesParser(rules_json).Parse())) {}

// Defaulted here and not in the class, because unique_ptr needs the complete Server type to
// destroy it.
FaultServer::~FaultServer() = default;

int FaultServer::port() const { return server_->port(); }

std::string FaultServer::Url(const std::string& path) const {
  // The path is appended as given, so it must begin with "/" and already carry its percent
  // escapes.
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Parsing finishes before anything is changed; text that fails to parse throws and leaves the
// current rules in place.
void FaultServer::SetRules(const std::string& rules_json) { server_->AddRules(RulesParser(rules_json).Parse()); }

void FaultServer::GoAwayAfter(int requests) { server_->GoAwayAfter(requests); }

std::vector<std::string> FaultServer::Requests() const {
  std::vector<std::string> targets;
  for (const Request& r : server_->Log()) targets.push_back(r.target);
  return targets;
}

int FaultServer::Count(const std::string& path) const {
  int n = 0;
  // A request counts once if either form matches, so "/a" also counts "/a?x=1", while "/a?x=1"
  // leaves out a plain "/a".
  for (const Request& r : server_->Log()) n += r.target == path || r.path == path;
  return n;
}

std::string FaultServer::RequestHeader(size_t index, const std::string& name) const {
  const std::vector<Request> log = server_->Log();
  // An index past the log and a header that was not sent both give an empty string, the same as a
  // header sent empty. Of repeated headers the first is returned.
  if (index >= log.size()) return {};
  for (const auto& [key, value] : log[index].headers)
    if (key == AsciiToLower(name)) return value;
  return {};
}

int FaultServer::Connections() const { return server_->Connections(); }

}  // namespace norv::test
