#include "publisher/block_indexes.h"

#include "common/block_index.h"
#include "common/etc_func.h"
#include "common/paths.h"
#include "platform/fs.h"

namespace norv {

int WriteBlockIndexes(const PublisherContext& context, const std::string& root, const std::string& version,
                      const std::vector<TFilesHashes>& files, const std::optional<ReleaseSigner>& signer) {
  const std::string version_folder = root + version + platform::PathDelim();
  int written = 0;
  for (const TFilesHashes& entry : files) {
    const std::string copy = version_folder + FromWireName(entry.Name);
    // A stat per file: releases of small files pay nothing more.
    const int64_t size = platform::FileSize(copy);
    if (size < kBlockIndexThreshold || size > kLargestIndexedFile) continue;
    const BlockIndex index = ComputeBlockIndex(copy, context.idle);
    // The copy is not what the manifest describes (changed meanwhile): clients would refuse it.
    if (index.FileDigest() != entry.Hash) continue;
    const std::string target = root + BlockIndexRootPath(version, entry.Name);
    // A folder of the installation named like the index (a folder "x.blk" beside a large
    // file "x") keeps its place; that file goes without an index.
    if (platform::DirectoryExists(target) || !ForceDirectories(ExtractFilePath(target))) continue;
    platform::WriteWholeFile(target, SerializeBlockIndex(index));
    if (signer) signer->Sign(target, BlockIndexReleasePath(version, entry.Name));
    ++written;
  }
  return written;
}

}  // namespace norv
