#pragma once
// The publisher's signed statement that a release is still the current one, published beside
// VERSION.XML as FRESHNESS.XML (and signed like it): which release, when it was signed, and
// until when it holds. A client that checks it notices a server that keeps serving an old
// descriptor (a "freeze"), or one older than what it has already seen.
#include <chrono>
#include <optional>
#include <string>

namespace norv {

inline constexpr const char* kFreshnessFileName = "FRESHNESS.XML";
// Days a statement holds when the publisher names none (UPDATENORV_EXPIRY_DAYS).
inline constexpr int kDefaultExpiryDays = 7;

struct Freshness {
  std::string version;  // CURRENT_VERSION of the descriptor it goes with
  std::string signed_at, expires;  // UTC, "YYYY-MM-DDTHH:MM:SSZ": they compare as text
};

// A statement signed now, holding `days` days.
Freshness FreshStatement(const std::string& version, int days,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::string FreshnessXml(const Freshness& statement);
// nullopt for anything but a statement with all three values of the right form.
std::optional<Freshness> ParseFreshness(const std::string& bytes);
// `now` less `days` days, in the statement's form.
std::string UtcTextDaysAgo(int days, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace norv
