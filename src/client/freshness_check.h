#pragma once
// The client's side of FRESHNESS.XML (common/freshness.h), with the publisher's key: a
// statement older than the newest one this user has seen for the address means a server that
// serves an old descriptor; with MaxAge set, the statement must also be there, not expired,
// and not older than MaxAge days.
#include <optional>
#include <string>

#include "client/version_query.h"

namespace norv {

class ReleaseMemory;
namespace http {
class HttpClient;
}

// "" when the release may be taken (the statement's time is then remembered); otherwise
// why not, for the closing line. `base`: the server folder; `key`: PublicKey.
std::string FreshnessProblem(http::HttpClient& client, const std::string& base, const std::string& key,
                             const ServerVersions& server, const ReleaseMemory& memory,
                             std::optional<int> max_age_days);

}  // namespace norv
