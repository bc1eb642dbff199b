#pragma once
// The publisher's tools: the version descriptor, and a release folder beside the program
// folder that mirrors the server folder. Each tells its outcome in one line: on stdout when
// it wrote what was asked, on stderr when it did not, and to the context's log.
#include "publisher/publisher_context.h"

namespace norv {

// VERSION.XML into the program folder (signed when a signing key is configured).
bool MakeVersionDescriptor(const PublisherContext& context);
// ..\RELESE\<version>\ with the manifest and the files, ..\RELESE\VERSION.XML and the
// updater copy. Throws SystemError when the signing key is refused or cannot be read.
bool BuildRelease(const PublisherContext& context);
// FRESHNESS.XML in ..\RELESE\ signed anew for the release VERSION.XML there names, holding
// UPDATENORV_EXPIRY_DAYS days (7 when unset): what a cron job runs to keep a release fresh.
bool RenewFreshness(const PublisherContext& context);

}  // namespace norv
