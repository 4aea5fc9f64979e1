// A picture that is not restored while the job goes on: which failures of lines 32 to 37
// concern one picture alone, and the line that reports it.
//
// Where the environment asks the job to keep going, a picture that cannot be read, or whose
// earlier name the target file system cannot take, no longer ends the job. A failure of the
// target folder or the disk, or any exception that is no EnvironmentError, still does: it
// would fail every picture after it too.
#pragma once
#include "job/job.h"

namespace pelorim {

// Which side of a picture's restore a failing host call is on.
enum class FailedAt {
  picture,       // the picture: opening, reading, checking or closing it
  earlier_name,  // the earlier name itself, where the copy gets it
  copy,          // the temporary's bytes, written into the target folder
};

// With the failure's exception pending: whether the job goes on past it. It stays pending.
bool goes_on_past(const JobContext& job, FailedAt where);

// The failing host call's exception pending: false when the job goes on past it (the caller
// returns it, and the exception stays pending up to `report_not_restored`); else it throws.
[[nodiscard]] bool not_restored(const JobContext& job, FailedAt where);

// The side of an importer's copy that failed, its error not about the temporary: the picture
// when the error names the picture, or is shutil's refusal of a file that is no regular file
// (shutil.SpecialFileError, which names none); else the copy's. Asked only where the job keeps
// going, since it may run the host's code.
FailedAt importers_copy_side(const JobContext& job, Borrowed picture);

// Takes the pending exception, which `goes_on_past` let through, and prints the picture's
// line in the place of its progress line: the error's words, then the file it names. The
// batch of copies before it ends first (job/batch.h).
void report_not_restored(const JobContext& job);

// That line for a copy of a batch that could not be named: the picture's `i`, `num` and `name`
// as they were when it was copied.
Ref not_restored_line(const JobContext& job, Borrowed position, Borrowed total, Borrowed name);

}  // namespace pelorim
