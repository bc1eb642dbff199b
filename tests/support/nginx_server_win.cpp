// The Windows test program has no nginx to start: the cases that want one skip, as they do
// on a machine without it.
#include "support/nginx_server.h"

#include <stdexcept>

namespace norv::test {

std::string NginxExecutable() { return {}; }

NginxServer::NginxServer(const std::string&, const NginxOptions& options) : options_(options) {
  throw std::runtime_error("nginx is not run by the Windows tests");
}

NginxServer::~NginxServer() = default;

std::string NginxServer::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string NginxServer::AccessLog() const { return {}; }

}  // namespace norv::test
