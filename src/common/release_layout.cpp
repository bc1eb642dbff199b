/*
 * Composes addresses and release paths by joining strings. Addresses pass their names through
 * EncodeUrlPath, while release paths keep them raw, since those enter the signed message and not a
 * URL.
 */
#include "common/release_layout.h"

#include "base/system_files.h"
#include "common/manifest_names.h"

namespace norv {

// `base` is joined as it stands; without its final "/" the version would fuse with the last level.
std::string ReleaseFolderAddress(const std::string& base, const std::string& version) {
  return base + EncodeUrlPath(version) + "/";
}

std::string ReleaseFileAddress(const std::string& base, const std::string& version,
                               const std::string& wire_name) {
  return ReleaseFolderAddress(base, version) + EncodeUrlPath(wire_name);
}

std::string ReleaseManifestAddress(const std::string& base, const std::string& version) {
  return ReleaseFileAddress(base, version, kManifestFileName);
}

std::string ServerFileAddress(const std::string& base, const std::string& name) {
  return base + EncodeUrlPath(name);
}

std::string DescriptorReleasePath() { return kVersionDescriptorFileName; }

// The "/" also tells ReleaseSignatureProblem that the file lies below the root, so its signature
// is fetched without revalidation.
std::string ManifestReleasePath(const std::string& version) {
  return version + "/" + kManifestFileName;
}

std::string UpdaterReleasePath(const std::string& upper_case_name) { return upper_case_name; }

}  // namespace norv
