#pragma once
// Between the client's rules (http_client.cpp) and the per-system files: one request, one
// hop, no policy. The transport connects, sends a GET with the given headers, hands the
// response up as it arrives and reports its own failures as HopFailure; everything else
// (redirects, time-outs other than connecting, limits, messages) is decided above it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http_client.h"

namespace norv::http {

// An address that passed the client's rules: absolute http(s), target percent-encoded.
struct Url {
  std::string text;    // scheme://authority/target, as handed to a library that takes URLs
  bool https = false;
  std::string host;    // without brackets for an IPv6 literal
  int port = 0;
  std::string target;  // path and query as sent, starting with '/'
};

// What a GET carries beside its address. Values here passed the client's rules (no CR or
// LF), so the transports put them in headers as they are.
struct HopRequest {
  bool revalidate = false;  // caches on the way are to answer afresh
  std::string if_none_match, if_modified_since;  // sent when not empty
  // "bytes=a-b" sent as Range, and If-Range, when not empty. With a range, no compressed
  // body is asked for.
  std::string range, if_range;
};

// The status and headers of a response, as far as the client uses them: raw values, or
// empty when the response had none.
struct HopResponse {
  int status = 0;
  std::string location;
  // The length of the decoded body when known (an encoded body's is unknown), else -1.
  int64_t content_length = -1;
  std::string etag, last_modified;
  std::string content_range;  // raw
  bool encoded = false;       // Content-Encoding other than identity
  // The response came as one stream of a connection that carries several (HTTP/2).
  bool multiplexed = false;
};

// Called on the thread of Perform. Whatever these throw ends the request and passes out
// of Perform unchanged.
class HopReceiver {
 public:
  virtual ~HopReceiver() = default;
  // The request went out, or a header line arrived: the server is alive.
  virtual void OnActivity() = 0;
  // Status and headers of the final response (interim 1xx ones are not reported).
  virtual void OnResponse(const HopResponse& response) = 0;
  // Decoded body bytes.
  virtual void OnBody(const char* data, size_t size) = 0;
  // Called at least every 250 ms while the request runs.
  virtual void OnTick() = 0;
};

// The common causes within a kind, where the transport can tell them apart; the client turns
// them into plain words.
enum class HopCause {
  kUnknown,
  kNameNotFound,    // the server's name is not known
  kRefused,         // the server refused the connection (nothing listens on the port)
  kUnreachable,     // no route to the server, or the network is down
  kCertificate,     // the server's certificate is not trusted or not for this name
  kNoTlsHandshake,  // no TLS handshake: often https:// to a port that speaks plain HTTP
};

// A failure of the transport itself: its kind, the library's or system's text, and the
// cause in common terms where known.
struct HopFailure {
  HttpErrorKind kind;
  std::string detail;
  HopCause cause = HopCause::kUnknown;
};

struct TransportOptions {
  int connect_timeout_seconds = 60;
  // A backstop for the system's own receive time-out; the client times stalls itself.
  int stall_timeout_seconds = 60;
  // Made by CreateTransportGroup of this backend; the transport shares its connections.
  std::shared_ptr<ConnectionGroup> group;
};

std::shared_ptr<ConnectionGroup> CreateTransportGroup(const TransportOptions& options);

class Transport {
 public:
  virtual ~Transport() = default;
  // One GET of `url` with the headers `request` asks for, redirects not followed. Throws
  // HopFailure on its own failures. Connections are kept for the next call where the
  // server allows.
  virtual void Perform(const Url& url, const HopRequest& request, HopReceiver& receiver) = 0;
};

std::unique_ptr<Transport> CreateTransport(const TransportOptions& options);

inline constexpr char kUserAgent[] = "UpdateNorv/1.0";
// What a request that must not be answered from a cache carries (Pragma for HTTP/1.0 caches).
inline constexpr char kRevalidateHeaders[][24] = {"Cache-Control: no-cache", "Pragma: no-cache"};
// How often the transports call OnTick at the latest.
inline constexpr int kTickMilliseconds = 250;

}  // namespace norv::http
