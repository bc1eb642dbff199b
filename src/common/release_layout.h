#pragma once
// Where a release's files lie on the server. The server folder (the update URL, ending in
// "/") holds VERSION.XML, the updater copy and one folder per version; a version folder
// mirrors the program folder and holds its UPDATE.XML. Every address of a release file is
// composed here, and so is every path that a signature binds.
#include <string>

namespace norv {

// "<base><version>/": the folder of one version, `version` percent-encoded.
std::string ReleaseFolderAddress(const std::string& base, const std::string& version);
// A file of that folder, by its manifest name ("\" between levels).
std::string ReleaseFileAddress(const std::string& base, const std::string& version,
                               const std::string& wire_name);
// The version's file list.
std::string ReleaseManifestAddress(const std::string& base, const std::string& version);
// A file of the server folder itself (the descriptor, the updater copy).
std::string ServerFileAddress(const std::string& base, const std::string& name);

// Paths in the release root (levels joined with "/") of the signed files.
std::string DescriptorReleasePath();                                 // "VERSION.XML"
std::string ManifestReleasePath(const std::string& version);         // "<version>/UPDATE.XML"
std::string UpdaterReleasePath(const std::string& upper_case_name);  // the copy's own name

}  // namespace norv
