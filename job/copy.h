// Line 35: a picture copied under its free earlier name, whole or not at all.
//
// The copy fills a new temporary of the target folder, which then gets the earlier name by a
// hard link (by a rename where the file system has none) and loses its own, so that a name
// never shows a partly written picture and never replaces what appeared there meanwhile.
// When `shutil.copy` is the host's own shutil.copy or shutil.copy2, the job fills the
// temporary itself, through the descriptor that made it: a clone where the file system can
// share the picture's blocks, else the bytes block by block. Any other `shutil.copy` (an
// importer's own) is called with the temporary's name, as the statement calls it.
#pragma once
#include "job/job.h"

namespace pelorim {

// Copies `picture` to `earlier_path`; `durable`, the copy reaches the disk before it gets its
// name. A failure removes the temporary and reports what the copy would report about the
// earlier name's path (or, for a failure to read it, the picture's). False when the job goes
// on past the failure (job/not_restored.h): its exception is pending, and nothing of the copy
// is left.
[[nodiscard]] bool copy_whole(const JobContext& job, Borrowed picture, Borrowed earlier_path,
                              bool durable);

}  // namespace pelorim
