/*
 * Decides whether a release may be taken, by fetching the signed freshness statement from the
 * server folder and putting it through a chain of checks. The first check that fails returns its
 * text; an empty string means go on. The signature comes before parsing, so no field is used until
 * it holds. ReleaseMemory carries the newest signing time for each server folder from one run to
 * the next.
 */
#include "client/freshness_check.h"

#include "client/download_limits.h"
#include "client/release_memory.h"
#include "common/freshness.h"
#include "common/release_layout.h"
#include "common/release_signature.h"
#include "http/http_client.h"
#include "xml/xml_document.h"

namespace norv {
namespace {

class TextSink : public http::Sink {
 public:
  void Write(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

// The remembered time of the newest statement seen for `base`.
std::string StatementKey(const std::string& base) { return "signed " + base; }

}  // namespace

std::string FreshnessProblem(http::HttpClient& client, const std::string& base, const std::string& key,
                             const ServerVersions& server, const ReleaseMemory& memory,
                             std::optional<int> max_age_days) {
  const std::string address = ServerFileAddress(base, kFreshnessFileName);
  TextSink text;
  int status = 0;
  try {
    // Caps what a server can make this hold in memory, since TextSink itself appends without
    // limit.
    BoundedSink sink(text, kDescriptorSizeLimit);
    http::RequestOptions options;
    options.deadline_seconds = kDescriptorDeadlineSeconds;
    options.revalidate = true;  // changes in place, like the descriptor
    status = client.Get(address, sink, {}, options);
  } catch (const std::exception& e) {
    // Without MaxAge the statement is optional: a failed fetch lets the release through and leaves
    // the remembered time as it was.
    if (max_age_days) return "не получено подтверждение свежести выпуска " + address + " (" + e.what() + ")";
    return {};
  }
  // A server that publishes none works as before, unless this client asks for one.
  if (status != 200) {
    if (max_age_days)
      return "сервер не подтвердил свежесть выпуска: нет " + address + " (сервер ответил с кодом " +
             std::to_string(status) + "), а в updconf.ini задан MaxAge";
    return {};
  }
  const std::string signature = ReleaseSignatureProblem(key, address, kFreshnessFileName, text.text, client);
  if (!signature.empty()) return signature;
  const std::optional<Freshness> statement = ParseFreshness(text.text);
  if (!statement) return "подтверждение свежести выпуска " + address + " не читается";
  // The versions are compared as exact text, which ties the statement to the release on offer now.
  if (statement->version != server.current)
    return "подтверждение свежести " + address + " подписано для версии " + statement->version +
           ", а сервер предлагает версию " + server.current;
  const std::string newest = memory.Highest(StatementKey(base));
  // Times are compared as text, so they must share a form whose text order is time order. An equal
  // time passes: the same statement is normally met again on the next run.
  if (!newest.empty() && statement->signed_at < newest)
    return "сервер отдаёт устаревшее описание выпуска: " + address + " подписан " + statement->signed_at +
           ", а здесь уже видели подписанное " + newest;
  if (max_age_days) {
    const std::string now = xml::FormatDateTime(std::chrono::system_clock::now());
    if (statement->expires < now)
      return "срок подтверждения свежести выпуска истёк " + statement->expires + " (" + address +
             "): издатель давно не подписывал его заново";
    // A separate limit from `expires`: with MaxAge=7, a statement signed before UtcTextDaysAgo(7)
    // is refused even if its own term still runs.
    if (statement->signed_at < UtcTextDaysAgo(*max_age_days))
      return "подтверждение свежести выпуска " + address + " подписано " + statement->signed_at +
             ", раньше, чем MaxAge=" + std::to_string(*max_age_days) + " дней назад";
  }
  // Reached only after every check has passed, so a refused statement never moves the remembered
  // time.
  memory.Remember(StatementKey(base), statement->signed_at);
  return {};
}

}  // namespace norv
