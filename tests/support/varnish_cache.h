#pragma once
// A real Varnish on 127.0.0.1 for the lifetime of one object, in front of an origin on
// another local port, with the VCL of varnish_cache.vcl: 200 and 404 kept for a day whatever
// the origin says, a request with "Cache-Control: no-cache" fetched afresh. It stands for a
// CDN or a reverse cache with aggressive defaults between the clients and the release root.
//
//   NginxServer origin(release_root);
//   VarnishCache cache(origin.port());
//   Run(exe, {"-getver", "/URL", cache.Url()});
//
// Its work folder (the compiled VCL, the shared memory log) is a folder of its own; the
// cache lives in memory and goes with the object.
#include <string>

#include "support/test_support.h"

namespace norv::test {

class VarnishCache {
 public:
  // Caches http://127.0.0.1:<origin_port>/. Returns once the port accepts connections;
  // throws std::runtime_error (with what varnishd printed) when it does not start.
  explicit VarnishCache(int origin_port);
  // Stops varnishd (SIGTERM, then SIGKILL should it linger) and waits for it.
  ~VarnishCache();
  VarnishCache(const VarnishCache&) = delete;
  VarnishCache& operator=(const VarnishCache&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which should start with "/").
  std::string Url(const std::string& path = "/") const;

 private:
  bool Start(int port);  // false when the port was taken meanwhile
  void Stop();
  std::string Output() const;

  TempDir work_;
  int pid_ = -1;
  int port_ = 0;
};

// Path of varnishd ("" when none is installed).
std::string VarnishExecutable();

// The VCL of the cache with the origin's port filled in.
std::string CacheVcl(int origin_port);

}  // namespace norv::test
