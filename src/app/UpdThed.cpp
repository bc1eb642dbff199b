/*
 * Puts each long operation through the same steps: FDone goes false, a publisher or client
 * function does the work, its outcome is kept in a member, and FDone goes true. Publisher
 * operations get a context built from setup_, with isExluded passed in as a callback over the list
 * taken at construction. ClientGenXmlOptions prepares the options with which Gen_Xml shows its
 * hashing on a view.
 */
#include "app/UpdThed.h"

#include <memory>

#include "client/run_reporter.h"
#include "client/version_query.h"
#include "base/system_files.h"
#include "common/etc_func.h"
#include "config/updconf.h"
#include "http/http_client.h"
#include "platform/text.h"
#include "publisher/release_building.h"
#include "ui/update_view.h"

namespace {

// Counts UTF-8 characters (lead bytes).
size_t CharCount(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so "я.txt" counts 5 characters in 6 bytes.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last `chars` characters of `s` (all of `s` when it is not longer).
std::string TailChars(const std::string& s, size_t chars) {
  size_t pos = s.size();
  while (pos > 0 && chars > 0) {
    --pos;
    // Only a lead byte uses up a character, so the cut does not split one: the last character of
    // "ая" starts at byte 2 of 4.
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) --chars;
  }
  return s.substr(pos);
}

norv::WorkerSetup OwnFolder() {
  norv::WorkerSetup setup;
  setup.folder = norv::ProgramFolder();
  setup.exe = norv::ParamStr0();
  return setup;
}

}  // namespace

TUpdThed::TUpdThed() : TUpdThed(OwnFolder()) {}

TUpdThed::TUpdThed(norv::WorkerSetup setup)
    : setup_(std::move(setup)), FxmlDoc(CreateXmlDoc()), FEx(norv::ConfigExcludes()) {}

TUpdThed::~TUpdThed() {
  thread_.Terminate();
  thread_.WaitFor();
}

bool TUpdThed::isExluded(const std::string& fn) const {
  for (const std::string& entry : FEx) {
    // An empty entry would equal the empty tail of every name and exclude all files.
    if (entry.empty()) continue;
    const std::string tail = TailChars(fn, CharCount(entry));
    if (norv::platform::UpperCase(tail) == norv::platform::UpperCase(entry)) return true;
  }
  return false;
}

norv::PublisherContext TUpdThed::Publisher() const {
  // The callback holds this, so the context must not outlive the worker.
  return {setup_.folder, setup_.exe, setup_.idle, setup_.log,
          [this](const std::string& path) { return isExluded(path); }, setup_.allow_rollback};
}

void TUpdThed::Gen_Xml(const norv::GenXmlOptions& options) {
  FDone = false;
  // Emptied first, so that a throw from the generation leaves no hashes of an earlier run.
  FFilesHashes.clear();
  FFilesHashes = norv::GenerateManifest(Publisher(), options);
  FDone = true;
}

void TUpdThed::MakeVerFile() {
  FDone = false;
  succeeded_ = norv::MakeVersionDescriptor(Publisher());
  FDone = true;
}

void TUpdThed::MakeRelese() {
  FDone = false;
  succeeded_ = norv::BuildRelease(Publisher());
  FDone = true;
}

void TUpdThed::RenewFreshness() {
  FDone = false;
  succeeded_ = norv::RenewFreshness(Publisher());
  FDone = true;
}

void TUpdThed::Publish(const std::string& target, bool prune) {
  FDone = false;
  publish_result_ = norv::PublishRelease(Publisher(), target, prune);
  succeeded_ = publish_result_ == norv::PublishResult::kPublished;
  FDone = true;
}

void TUpdThed::GetActualVersion() {
  FCurrentVer.clear();
  FCurrentUpdExeVer.clear();
  server_ = {};
  FDone = false;
  std::unique_ptr<norv::http::HttpClient> own_client;
  norv::http::HttpClient* client = setup_.client;
  if (!client) {
    own_client = norv::http::CreateHttpClient();
    client = own_client.get();
  }
  try {
    const norv::ServerVersions versions =
        norv::QueryServerVersions(*client, setup_.update_url, setup_.keep_alive);
    FCurrentVer = versions.current;
    FCurrentUpdExeVer = versions.updater;
    server_ = versions;
  } catch (const norv::ServerUnreachable&) {
    // Set before the rethrow, as the operation is over; the versions cleared above stay empty.
    FDone = true;
    throw;
  }
  FDone = true;
}

norv::GenXmlOptions norv::ClientGenXmlOptions(norv::ui::UpdateView& view, const std::string& folder) {
  GenXmlOptions options;
  options.output = folder + kManifestFileName;  // where the run reads it
  options.use_digest_cache = true;
  // shown is the maximum last given to the bar; -1 makes the first report set it. With a total of
  // 500, reports of 100 and 200 set the maximum once and the position twice, and 500 resets both
  // to 0. The view is held by reference and must outlive the options.
  options.progress = [&view, shown = int64_t{-1}](int64_t hashed, int64_t total) mutable {
    using norv::ui::Bar;
    if (hashed >= total) {  // the analysis is over: the bar is the download pass's again
      view.SetProgressPosition(Bar::Total, 0);
      view.SetProgressMax(Bar::Total, shown = 0);
      return;
    }
    if (total != shown) view.SetProgressMax(Bar::Total, shown = total);
    view.SetProgressPosition(Bar::Total, hashed);
  };
  return options;
}
