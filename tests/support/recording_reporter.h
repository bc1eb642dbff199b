#pragma once
// The update engine's caller, for headless tests: records what the engine reports, lists
// the program folder for it, asks the server for its version, and can play a user who
// closes the window once a given log line has been written.
#include <memory>
#include <string>
#include <vector>

#include "client/run_reporter.h"
#include "client/version_query.h"
#include "http/http_client.h"
#include "publisher/manifest_generation.h"

namespace norv::test {

class RecordingReporter : public norv::RunReporter {
 public:
  // `folder`: the program folder, ending in the separator; `base`: the server folder.
  RecordingReporter(std::string folder, std::string base)
      : folder_(std::move(folder)), base_(std::move(base)), http_(norv::http::CreateHttpClient()) {}

  // The user closes the window once a line starting with `prefix` is logged ("" : at once).
  void CloseAfter(const std::string& prefix) {
    close_after_ = prefix;
    closing_ = prefix.empty();
  }

  void Log(const std::string& line) override {
    log.push_back(line);
    if (!close_after_.empty() && line.rfind(close_after_, 0) == 0) closing_ = true;
  }
  void SetBarMax(norv::RunBar bar, int64_t max) override {
    bars.push_back(Name(bar) + ".max=" + std::to_string(max));
  }
  void SetBarPosition(norv::RunBar bar, int64_t position) override {
    bars.push_back(Name(bar) + ".pos=" + std::to_string(position));
    if (bar == norv::RunBar::kTotal) total_pos = position;
  }
  void Progress(const norv::RunProgress& report) override { progress.push_back(report); }
  // As the real windows: the request is seen once messages have been handled.
  void KeepAlive() override {
    ++kept_alive;
    if (closing_) throw norv::RunCancelled();
  }
  void ConnectionError(const std::string& error) override { errors.push_back(error); }
  void Note(const std::string& line) override { notes.push_back(line); }
  void MakeLocalManifest(norv::ComparisonTable& local) override {
    norv::PublisherContext context;
    context.folder = folder_;
    context.exe = folder_ + "UpdateNorv";
    context.excluded = [](const std::string& path) {
      return path.size() >= 11 && path.compare(path.size() - 11, 11, "updconf.ini") == 0;
    };
    norv::GenXmlOptions options;
    options.use_digest_cache = use_digest_cache;
    options.take = [&local](const std::string& name, const std::string& digest, int64_t size) {
      local.Append(name, digest, size);
    };
    norv::GenerateManifest(context, options);
  }
  norv::ServerVersions ServerRelease() override {
    return norv::QueryServerVersions(*http_, base_, [this] { KeepAlive(); });
  }

  norv::http::HttpClient& http() { return *http_; }

  std::vector<std::string> log, bars, errors;
  std::vector<std::string> notes;  // for the run log alone
  bool use_digest_cache = false;    // as the real client: digests kept in the user's state folder
  std::vector<norv::RunProgress> progress;
  int64_t total_pos = 0;
  int kept_alive = 0;

 private:
  static std::string Name(norv::RunBar bar) {
    return bar == norv::RunBar::kTotal ? "TotalProgress" : "FileSPProgress";
  }

  std::string folder_, base_;
  std::unique_ptr<norv::http::HttpClient> http_;
  std::string close_after_;
  bool closing_ = false;
};

}  // namespace norv::test
