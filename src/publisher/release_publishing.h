#pragma once
// -publish: the release root ..\RELESE\ copied to the server's folder (a local path or a
// mounted share) in an order that a client reading the folder meanwhile never notices. The
// new version's folder is complete before anything names it: each file goes in under a
// temporary name and is renamed into place, a folder's UPDATE.XML last; then the root's
// updater copy, FRESHNESS.XML, and VERSION.XML last of all. A version folder that a client
// may still be installing from is never removed.
#include <string>

#include "publisher/publisher_context.h"

namespace norv {

// Milliseconds to wait after each file put into place (tests watch the order by it).
inline constexpr const char* kPublishStepVariable = "UPDATENORV_PUBLISH_STEP_MS";
// What a copy is called while it is being written, beside the file it becomes.
inline constexpr const char* kPublishingSuffix = ".~nvpub";

enum class PublishResult {
  kPublished,     // the target now serves the release (or did already)
  kNoTarget,      // no target was named
  kNotPublished,  // nothing was written: no release root, no version, no target folder
  kFailed,        // a file could not be read, written or removed
};

// Copies the release root beside the program folder to `target`. With `prune`, version
// folders of the target older than both the new version and the one the target named
// before are removed (only folders whose name is a version). Tells its outcome in one line,
// on stdout when it published, on stderr when not, and to the context's log.
PublishResult PublishRelease(const PublisherContext& context, const std::string& target, bool prune);

}  // namespace norv
