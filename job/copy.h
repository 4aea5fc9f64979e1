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

// When the copy reaches the disk: whenever the system writes it back (none); before it gets
// its name, synced on its own (each); or with the job's batch of copies, which names it as it
// ends (batch, job/batch.h).
enum class CopySync { none, each, batch };

// Copies `picture` to `earlier_path`. A copy that joins the batch takes `leaving` with it: a
// moved picture whose current name goes once the copy is named, or null. A failure removes the
// temporary and reports what the copy would report about the earlier name's path (or, for a
// failure to read it, the picture's). False when the job goes on past the failure
// (job/not_restored.h): its exception is pending, and nothing of the copy is left.
[[nodiscard]] bool copy_whole(const JobContext& job, Borrowed picture, Borrowed earlier_path,
                              CopySync sync, Borrowed leaving);

// A temporary that was filled without a sync, on the disk by a descriptor opened again by
// name (the one that filled it may be an importer's copy's, or closed). A failure is reported
// as about `earlier_path`; false when the job goes on past it, its exception pending.
[[nodiscard]] bool sync_by_name(const JobContext& job, Borrowed temporary,
                                Borrowed earlier_path);

// Gives a filled temporary its earlier name, as a copy does, and removes the temporary where
// that fails. False when the job goes on past the failure, its exception pending.
[[nodiscard]] bool name_copy(const JobContext& job, Borrowed temporary, Borrowed earlier_path);

}  // namespace pelorim
