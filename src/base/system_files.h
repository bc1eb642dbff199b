#pragma once
// Names of the files that the system itself reads and writes. Every caller takes them from
// here, so that a name is spelt once.
namespace norv {

inline constexpr const char* kManifestFileName = "UPDATE.XML";          // update manifest
inline constexpr const char* kVersionDescriptorFileName = "VERSION.XML";  // version descriptor
inline constexpr const char* kConfigFileName = "updconf.ini";
inline constexpr const char* kIncludeVersionFileName = "INCLUDE_VERSION.txt";
inline constexpr const char* kVersionOutputFileName = "version";          // written by -getver
inline constexpr const char* kReleaseRootName = "RELESE";                 // beside the program folder
inline constexpr const char* kRunLogFileName = "UpdateNorv.log";          // in the user's state folder

}  // namespace norv
