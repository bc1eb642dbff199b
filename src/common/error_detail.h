#pragma once
// The system's or library's own words behind a failure (errno, WinHTTP, curl, OpenSSL): kept
// out of what the user reads, and written to the run log after the Russian sentence.
#include <exception>
#include <string>

namespace norv {

// "" when the exception carries none.
std::string ErrorDetail(const std::exception& e);
std::string ErrorDetail(const std::exception_ptr& error);

}  // namespace norv
