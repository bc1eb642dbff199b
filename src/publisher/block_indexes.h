#pragma once
// The block indexes of a release (common/block_index.h): one per large installation file,
// in the sibling folder "<version>.blocks" of the version folder, so that clients that know
// them fetch only the changed parts of such a file and the others never see them.
#include <optional>
#include <string>
#include <vector>

#include "common/funcs.h"
#include "publisher/publisher_context.h"
#include "publisher/release_signer.h"

namespace norv {

// Writes the index of every file of `files` of kBlockIndexThreshold bytes or more (up to
// kLargestIndexedFile), from its copy in the version folder, below `root`
// ("<version>.blocks\<name>.blk"), each signed when `signer` is given. A copy whose digest
// differs from the manifest's gets none. Returns how many it wrote. Throws
// platform::SystemError when one cannot be read, written or signed.
int WriteBlockIndexes(const PublisherContext& context, const std::string& root, const std::string& version,
                      const std::vector<TFilesHashes>& files, const std::optional<ReleaseSigner>& signer);

}  // namespace norv
