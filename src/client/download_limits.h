#pragma once
// How much a server may send. The descriptor holds two short version texts; the manifest
// of a large installation (a million files) stays well below its limit; a file of the
// installation may be exactly as long as its manifest entry says.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "http/http_client.h"

namespace norv {

inline constexpr int64_t kDescriptorSizeLimit = int64_t{64} << 10;   // VERSION.XML: 64 KiB
inline constexpr int64_t kManifestSizeLimit = int64_t{256} << 20;    // UPDATE.XML: 256 MiB

// An installation file is bounded by its SIZE. A list without one (a negative SIZE, which
// the publisher never writes) still gets a bound: 1 GiB, past any file such a hand-made
// list could mean, and far below what an endless body would write.
inline constexpr int64_t kUnknownSizeLimit = int64_t{1} << 30;
inline int64_t FileSizeLimit(int64_t size) { return size >= 0 ? size : kUnknownSizeLimit; }

// How long each of the two documents may take in all, however slowly a server drips them
// (the low-speed rule alone lets 1 KiB/s through). Generous: a large manifest over a slow
// line still arrives. UPDATENORV_DEADLINE shortens both, for tests.
inline constexpr int kDescriptorDeadlineSeconds = 120;
inline constexpr int kManifestDeadlineSeconds = 3600;

// A body longer than its limit. The transfer ends at the first byte past the limit. The
// message ("ответ сервера больше N байт") completes the run's closing line.
class BodyTooLarge : public std::runtime_error {
 public:
  explicit BodyTooLarge(int64_t limit);
  int64_t limit() const { return limit_; }

 private:
  int64_t limit_;
};

// Passes the body on to `next` until more than `limit` bytes arrive (a negative limit
// lets everything through), then throws BodyTooLarge before passing on a byte past it.
class BoundedSink : public http::Sink {
 public:
  // `already`: bytes of the body held from before (a transfer that goes on where it was cut).
  BoundedSink(http::Sink& next, int64_t limit, int64_t already = 0)
      : next_(next), limit_(limit), received_(already) {}
  void Write(const char* data, size_t size) override;
  int64_t received() const { return received_; }

 private:
  http::Sink& next_;
  const int64_t limit_;
  int64_t received_ = 0;
};

}  // namespace norv
