/*
 * Cuts off a response body that outgrows its byte limit, refusing whole the chunk that would cross
 * it.
 */
#include "client/download_limits.h"

namespace norv {

BodyTooLarge::BodyTooLarge(int64_t limit)
    : std::runtime_error("ответ сервера больше " + std::to_string(limit) + " байт"), limit_(limit) {}

void BoundedSink::Write(const char* data, size_t size) {
  // Subtracting avoids overflow in the sum.
  if (limit_ >= 0 && static_cast<int64_t>(size) > limit_ - received_) throw BodyTooLarge(limit_);
  received_ += static_cast<int64_t>(size);
  next_.Write(data, size);
}

}  // namespace norv
