#include "client/version_query.h"

#include "base/system_files.h"
#include "client/download_limits.h"
#include "client/run_errors.h"
#include "common/funcs.h"
#include "common/manifest_names.h"
#include "common/release_signature.h"
#include "http/http_client.h"
#include "platform/temp_file.h"

namespace norv {
namespace {

class FileSink : public http::Sink {
 public:
  explicit FileSink(platform::OutputFile& file) : file_(file) {}
  void Write(const char* data, size_t size) override { file_.Write(data, size); }

 private:
  platform::OutputFile& file_;
};

ServerVersions ReadDescriptor(const std::string& path) {
  ServerVersions versions;
  if (auto doc = CreateXmlDoc("", path)) {
    auto text = [&](const char* name) {
      const xml::XmlNode* node = doc->Root()->NodeByName(name);
      return node ? node->Value() : std::string();
    };
    versions.current = text("CURRENT_VERSION");
    versions.updater = text("UPDATE_EXE_VERSION");
    versions.allow_rollback = text("ALLOW_ROLLBACK") == "1";
    int64_t size = -1;
    if (ParseManifestSize(text("MANIFEST_SIZE"), size) && size >= 0) versions.manifest_size = size;
  }
  return versions;
}

}  // namespace

ServerVersions QueryServerVersions(http::HttpClient& client, const std::string& base,
                                   const std::function<void()>& keep_alive) {
  const std::string url = ServerFileAddress(base, kVersionDescriptorFileName);
  // The shared temporary folder is anyone's: the descriptor lands in a file of this
  // process alone, created exclusively and removed after use (also when the query ends by
  // an exception), so nothing another user or another updater leaves there can block or
  // feed the query.
  platform::TempFile temp("VERSION", ".XML");
  int status = 0;
  bool complete = false;
  {
    FileSink file_sink(temp.file());
    BoundedSink sink(file_sink, kDescriptorSizeLimit);
    // A server that does not answer must not freeze the window meanwhile.
    auto progress = [&keep_alive](int64_t, int64_t) {
      if (keep_alive) keep_alive();
    };
    try {
      http::RequestOptions options;
      options.deadline_seconds = kDescriptorDeadlineSeconds;
      options.revalidate = true;  // the one file that changes in place: never a cache's old copy
      status = client.Get(url, sink, progress, options);
      temp.file().Close();
      complete = true;
    } catch (const BodyTooLarge&) {
      // Far too long for a descriptor: it announces nothing.
      ServerVersions none;
      none.problem = "файл длиннее " + std::to_string(kDescriptorSizeLimit / 1024) + " КБ";
      return none;
    } catch (const http::HttpError& e) {
      throw ServerUnreachable(e.what(), /*connection=*/true, e.detail());
    }
  }
  if (!complete || status != 200) {
    ServerVersions none;
    none.problem = "сервер ответил с кодом " + std::to_string(status);
    return none;
  }
  // No value of a descriptor is used before its signature is checked (when the publisher's
  // key is configured); one that fails ends the run like an unreachable server.
  const std::string problem = ReleaseSignatureProblem(url, DescriptorReleasePath(), temp.path(), &client);
  if (!problem.empty()) throw ServerUnreachable(problem, /*connection=*/false);
  ServerVersions versions = ReadDescriptor(temp.path());
  if (versions.current.empty()) versions.problem = "в нём нет CURRENT_VERSION";
  return versions;
}

}  // namespace norv
