#pragma once
// UPDATE.XML of the program folder: every file with its relative name, digest and size,
// and every folder, less what the exclusion list leaves out. The publisher writes it for a
// release; the update client writes it to describe the installation it compares.
#include <cstdint>
#include <functional>
#include <vector>

#include "common/funcs.h"
#include "publisher/publisher_context.h"

namespace norv {

// What the update client adds to a manifest run: recorded digests for files that have not
// changed since they were hashed, and the progress of the hashing. The publisher tools
// (-genxml, -mkrel, the admin buttons) leave both out and hash everything.
struct GenXmlOptions {
  bool use_digest_cache = false;
  std::function<void(int64_t hashed, int64_t total)> progress;  // bytes read of bytes to read
  // Where the manifest goes; "" : UPDATE.XML in the current directory.
  std::string output;
  // Set, no manifest is written: each file it would list comes here instead, in its order,
  // with the name, digest and size it would carry (the update client's own listing, which
  // nobody reads from the disk).
  std::function<void(const std::string& name, const std::string& digest, int64_t size)> take;
};

// Writes UPDATE.XML of `context.folder` (into options.output) and returns the files it
// lists, in its order; with `take`, hands them over instead and returns none.
std::vector<TFilesHashes> GenerateManifest(const PublisherContext& context,
                                           const GenXmlOptions& options = {});

}  // namespace norv
