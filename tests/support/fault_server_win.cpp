// The fault server of the tests for Windows: the rules of tests/tools/fault_server.py served
// from this process on Winsock (under Wine the test program cannot start the Python server
// and talk to it). Same answers, same request log.
#include "support/fault_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/win_util.h"

namespace norv::test {

namespace {

// --- Rules ------------------------------------------------------------------------------

struct Rule {
  std::optional<int> status;
  std::optional<std::string> body, body_file, redirect;
  int delay_ms = 0;
  bool no_length = false;
  std::optional<size_t> reset_after, truncate_after, stall_after;
};

// Reads the rules object: {"path": {"key": value, ...}, ...} with string, number and
// boolean values.
class RulesParser {
 public:
  explicit RulesParser(const std::string& text) : text_(text) {}

  std::map<std::string, Rule> Parse() {
    std::map<std::string, Rule> rules;
    Expect('{');
    if (Peek() == '}') return ++pos_, rules;
    do {
      const std::string path = String();
      Expect(':');
      rules[path] = ParseRule();
    } while (Comma());
    Expect('}');
    return rules;
  }

 private:
  Rule ParseRule() {
    Rule rule;
    Expect('{');
    if (Peek() == '}') return ++pos_, rule;
    do {
      const std::string key = String();
      Expect(':');
      if (key == "status") rule.status = static_cast<int>(Number());
      else if (key == "body") rule.body = String();
      else if (key == "body_file") rule.body_file = String();
      else if (key == "redirect") rule.redirect = String();
      else if (key == "delay_ms") rule.delay_ms = static_cast<int>(Number());
      else if (key == "no_length") rule.no_length = Bool();
      else if (key == "reset_after") rule.reset_after = static_cast<size_t>(Number());
      else if (key == "truncate_after") rule.truncate_after = static_cast<size_t>(Number());
      else if (key == "stall_after") rule.stall_after = static_cast<size_t>(Number());
      else throw std::runtime_error("fault server: unknown rule key " + key);
    } while (Comma());
    Expect('}');
    return rule;
  }

  char Peek() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ == text_.size()) throw std::runtime_error("fault server: rules end too early");
    return text_[pos_];
  }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error(std::string("fault server: expected ") + c + " in rules");
    ++pos_;
  }
  bool Comma() {
    if (Peek() != ',') return false;
    ++pos_;
    return true;
  }
  bool Bool() {
    for (const char* word : {"true", "false"}) {
      if (Peek() == word[0] && text_.compare(pos_, strlen(word), word) == 0) {
        pos_ += strlen(word);
        return word[0] == 't';
      }
    }
    throw std::runtime_error("fault server: expected true or false in rules");
  }
  long long Number() {
    Peek();
    size_t used = 0;
    const long long value = std::stoll(text_.substr(pos_), &used);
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
      if (pos_ == text_.size()) break;
      c = text_[pos_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const unsigned code = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          const std::wstring wide(1, static_cast<wchar_t>(code));
          out += platform::Narrow(wide);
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

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("fault server: WSAStartup failed");
}

bool SendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    const int n = ::send(s, data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// --- Server -------------------------------------------------------------------------------

class Server {
 public:
  Server(std::string root, std::map<std::string, Rule> rules)
      : root_(std::move(root)), rules_(std::move(rules)) {
    StartWinsock();
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (listener_ == INVALID_SOCKET || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("fault server: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    acceptor_.join();
    ::closesocket(listener_);
    for (std::thread& t : workers_) t.join();
  }

  int port() const { return port_; }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Waits until `s` can be read (or accepted from); false once the server stops. Polled,
  // since a socket closed by another thread does not wake a blocked call under Wine.
  bool WaitReadable(SOCKET s) {
    for (;;) {
      if (Stopping()) return false;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(s, &readable);
      timeval tick{0, 50 * 1000};
      const int n = ::select(0, &readable, nullptr, nullptr, &tick);
      if (n < 0) return false;
      if (n > 0) return true;
    }
  }

  int Receive(SOCKET s, char* buf, int size) {
    if (!WaitReadable(s)) return -1;
    return ::recv(s, buf, size, 0);
  }

  void AcceptLoop() {
    for (;;) {
      if (!WaitReadable(listener_)) return;
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      if (s == INVALID_SOCKET || stopping_) {
        if (s != INVALID_SOCKET) ::closesocket(s);
        return;
      }
      log_.push_back("CONN");
      workers_.emplace_back([this, s] {
        Serve(s);
        ::closesocket(s);
      });
    }
  }

  // Requests on one connection, kept alive until a rule or the client ends it.
  void Serve(SOCKET s) {
    std::string pending;
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        const int n = Receive(s, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
      }
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      std::istringstream line(head.substr(0, head.find("\r\n")));
      std::string method, target;
      line >> method >> target;
      if (!Answer(s, target)) return;
    }
  }

  const Rule* RuleFor(const std::string& target, const std::string& decoded) const {
    for (const std::string& key : {target, decoded, std::string("*")}) {
      auto it = rules_.find(key);
      if (it != rules_.end()) return &it->second;
    }
    return nullptr;
  }

  // The file at `relative` under the root; none outside it or for a folder.
  std::optional<std::string> ReadUnderRoot(std::string relative) const {
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    std::stringstream parts(relative);
    for (std::string part; std::getline(parts, part, '/');) {
      if (part == "..") return std::nullopt;
    }
    const std::filesystem::path path = std::filesystem::path(platform::Widen(root_ + "/" + relative));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // False when the connection is to end.
  bool Answer(SOCKET s, const std::string& target) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back("GET " + target);
    }
    const std::string decoded = PercentDecode(target.substr(0, target.find('?')));
    static const Rule kNoRule;
    const Rule* found = RuleFor(target, decoded);
    const Rule& rule = found ? *found : kNoRule;

    if (rule.delay_ms > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(rule.delay_ms), [this] { return stopping_; }))
        return false;
    }

    std::optional<std::string> body;
    if (rule.body) body = rule.body;
    else if (rule.body_file) body = ReadUnderRoot(*rule.body_file);
    else body = ReadUnderRoot(decoded);
    const int status = rule.status ? *rule.status : rule.redirect ? 302 : body ? 200 : 404;
    if (!body) body = status == 404 ? "Not found\n" : "";

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    head += "Server: FaultServer/1.0\r\nContent-Type: application/octet-stream\r\n";
    if (rule.redirect) head += "Location: " + *rule.redirect + "\r\n";
    if (rule.no_length) head += "Connection: close\r\n";
    else head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    head += "\r\n";
    if (!SendAll(s, head.data(), head.size())) return false;

    if (rule.reset_after) {
      SendAll(s, body->data(), std::min(*rule.reset_after, body->size()));
      const linger abort{1, 0};  // closing now sends a reset
      ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
      return false;
    }
    if (rule.truncate_after) {
      SendAll(s, body->data(), std::min(*rule.truncate_after, body->size()));
      ::shutdown(s, SD_SEND);
      return false;
    }
    if (rule.stall_after) {
      SendAll(s, body->data(), std::min(*rule.stall_after, body->size()));
      char buf[4096];
      while (Receive(s, buf, sizeof buf) > 0) {
      }
      return false;
    }
    if (!SendAll(s, body->data(), body->size())) return false;
    if (rule.no_length) {
      ::shutdown(s, SD_SEND);
      return false;
    }
    return true;
  }

  const std::string root_;
  const std::map<std::string, Rule> rules_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::string> log_;
};

// The running servers by port: the FaultServer object itself has no room for them.
std::mutex registry_mutex;
std::map<int, std::unique_ptr<Server>>& Registry() {
  static std::map<int, std::unique_ptr<Server>> servers;
  return servers;
}

}  // namespace

FaultServer::FaultServer(const std::string& root, const std::string& rules_json) {
  auto server = std::make_unique<Server>(
      root, rules_json.empty() ? std::map<std::string, Rule>{} : RulesParser(rules_json).Parse());
  port_ = server->port();
  std::lock_guard<std::mutex> lock(registry_mutex);
  Registry()[port_] = std::move(server);
}

FaultServer::~FaultServer() { Stop(); }

void FaultServer::Stop() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = Registry().find(port_);
    if (it == Registry().end()) return;
    server = std::move(it->second);
    Registry().erase(it);
  }
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FaultServer::LogLines() const {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = Registry().find(port_);
  return it == Registry().end() ? std::vector<std::string>{} : it->second->Log();
}

std::vector<std::string> FaultServer::Requests() const {
  std::vector<std::string> requests;
  for (const std::string& line : LogLines()) {
    if (line.rfind("GET ", 0) == 0) requests.push_back(line.substr(4));
  }
  return requests;
}

int FaultServer::Connections() const {
  int count = 0;
  for (const std::string& line : LogLines()) count += line == "CONN";
  return count;
}

}  // namespace norv::test
