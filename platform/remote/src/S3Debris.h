#pragma once
// What killed writers of an S3 image leave behind, removed by the next writer of that image:
// multipart uploads they started, data objects they completed under their own names whose header
// never went up, and their local staging folders. Nothing else: only names this writer's naming
// gives (see S3Upload), and only of writers that are gone.
#include "S3Multipart.h"

#include <string>
#include <vector>

namespace plexo::detail {

// Marks the staging folder `folder` as that of a write of `header` by this process, so that a
// later writer of the same image can tell it from a living writer's.
void markStagingFolder(const std::string& folder, const std::string& header);

// Removes the debris of dead writers of `header` (s3://bucket/key, the key decoded): staging
// folders in the temporary folder whose process is gone, and uploads and objects in the bucket
// with the names a writer of that header gives its data (`stem.<8 hex digits>...`, and for
// uploads also the names of `plainNames`) but not `keep`, that saw no request for longer than
// PLEXO_S3_ABANDONED_AFTER seconds (by default an hour: a writer that still runs sends parts
// well within that). Failures are logged, never thrown: the write itself is done.
void removeDebris(const S3Multipart& multipart, const std::string& header, const std::vector<std::string>& plainNames,
                  const std::vector<std::string>& keep);

} // namespace plexo::detail
