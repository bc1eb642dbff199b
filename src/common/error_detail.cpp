/*
 * Picks the detail text by the exception's dynamic type; the exception_ptr form rethrows to reach
 * the object, and a null pointer or a non-std exception gives an empty string.
 */
#include "common/error_detail.h"

#include "http/http_client.h"
#include "platform/error.h"

namespace norv {

std::string ErrorDetail(const std::exception& e) {
  if (const auto* http = dynamic_cast<const http::HttpError*>(&e)) return http->detail();
  if (const auto* system = dynamic_cast<const platform::SystemError*>(&e)) return system->detail();
  return {};
}

std::string ErrorDetail(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return ErrorDetail(e);
  } catch (...) {
  }
  return {};
}

}  // namespace norv
