#include "client/self_update.h"

#include "base/ascii.h"
#include "client/file_download.h"
#include "common/etc_func.h"
#include "common/release_layout.h"
#include "common/release_signature.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/self_replace.h"
#include "platform/temp_file.h"

namespace norv {
namespace {

// A name of this process alone for `name` in the shared temporary folder, its extension
// kept.
std::string UniqueTempPath(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  return platform::TempDirectory() + platform::PathDelim() + platform::UniqueTempName(stem, extension);
}

// Removes the downloaded copy unless the script has taken it over.
struct CopyRemoval {
  std::string path;
  ~CopyRemoval() {
    if (!path.empty()) platform::RemoveFile(path);
  }
};

void WriteScript(const std::string& script, const std::string& copy, const std::string& exe) {
  platform::OutputFile out(script, platform::OutputFile::Mode::kCreateNew);
  const std::string bytes = platform::SelfReplaceScript(copy, exe, script, platform::CurrentProcessId());
  out.Write(bytes.data(), bytes.size());
  out.Close();
}

}  // namespace

SelfUpdateResult StartSelfReplacement(RunReporter& reporter, http::HttpClient* client,
                                      const std::string& base, const std::string& exe,
                                      const std::string& announced) {
  const std::string name = AsciiToUpper(ExtractFileName(exe));  // capitals only for the address
  const std::string address = ServerFileAddress(base, name);
  // Names of this process alone in the shared temporary folder (whose path is not cut like
  // an expansion of "%tmp%"): what another user or another updater leaves there is never
  // used, and two updaters started together never meet.
  const std::string copy = UniqueTempPath(name);
  const std::string script = UniqueTempPath(platform::SelfReplaceScriptName());
  CopyRemoval remove_copy{copy};

  // Staged like the installation's files, and created exclusively.
  StagedFetch fetch;
  fetch.address = address;
  fetch.destination = copy;
  fetch.revalidate = true;  // replaced in place by every release: never a cache's old copy
  if (DownloadOneFile(reporter, client, fetch, exe).outcome != DownloadOutcome::kDone)
    return {SelfUpdateOutcome::kNotDownloaded, {}};
  const std::string problem = ReleaseSignatureProblem(address, UpdaterReleasePath(name), copy, client);
  if (!problem.empty()) return {SelfUpdateOutcome::kRefused, problem};
  // A file that is not the announced updater (an error page, a cut transfer) must never
  // replace the running one.
  if (announced.empty() || GetFileVersion(copy) != announced)
    return {SelfUpdateOutcome::kRefused, "Загруженный файл не является обновлением модуля: " + copy};
  platform::MakeExecutable(copy);
  WriteScript(script, copy, exe);
  platform::StartProgram(script, {}, ExtractFilePath(exe));
  remove_copy.path.clear();  // the script's to use now
  return {SelfUpdateOutcome::kStarted, {}};
}

}  // namespace norv
