/*
 * Builds, writes and reads back the freshness statement. Times leave through FormatDateTime as
 * text, and ParseFreshness lets them in again only in that one fixed form.
 */
#include "common/freshness.h"

#include <memory>

#include "common/funcs.h"
#include "xml/xml_document.h"

namespace norv {
namespace {

bool IsUtcText(const std::string& text) {
  static const std::string form = "0000-00-00T00:00:00Z";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    // A "0" in the form stands for any digit; every other character must match exactly. Only the
    // shape is checked, not the calendar.
    if (form[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != form[i]) return false;
  }
  return true;
}

}  // namespace

Freshness FreshStatement(const std::string& version, int days, std::chrono::system_clock::time_point now) {
  // Both times come from the same `now`, so they lie exactly `days` times 24 hours apart.
  return {version, xml::FormatDateTime(now), xml::FormatDateTime(now + std::chrono::hours(24) * days)};
}

std::string FreshnessXml(const Freshness& statement) {
  auto doc = CreateXmlDoc("FRESHNESS");
  doc->Root()->NodeNew("CURRENT_VERSION")->SetValue(statement.version);
  doc->Root()->NodeNew("SIGNED")->SetValue(statement.signed_at);
  doc->Root()->NodeNew("EXPIRES")->SetValue(statement.expires);
  return doc->SaveToString();
}

std::optional<Freshness> ParseFreshness(const std::string& bytes) {
  auto doc = CreateXmlDoc();
  if (!doc->LoadFromString(bytes)) return std::nullopt;
  auto text = [&](const char* name) {
    const xml::XmlNode* node = doc->Root()->NodeByName(name);
    return node ? node->Value() : std::string();
  };
  Freshness statement{text("CURRENT_VERSION"), text("SIGNED"), text("EXPIRES")};
  // A missing element was read as empty text, which fails here too: the version by being empty,
  // the times by their length.
  if (statement.version.empty() || !IsUtcText(statement.signed_at) || !IsUtcText(statement.expires))
    return std::nullopt;
  return statement;
}

std::string UtcTextDaysAgo(int days, std::chrono::system_clock::time_point now) {
  return xml::FormatDateTime(now - std::chrono::hours(24) * days);
}

}  // namespace norv
