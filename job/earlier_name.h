// A picture's earlier name in the target folder: what line 32 finds there.
//
// A restore only ever adds whole files. The rename file is outside input and the target folder
// may hold anything, the user's own files and an earlier run's copies included: a copy never
// leaves the folder, never writes through a link, never replaces what stands at its name, and
// never shows a partly written picture under an earlier name, however the run is cut.
#pragma once
#include "job/job.h"

namespace pelorim {

enum class EarlierName {
  free,      // nothing stands there: line 35 copies the picture
  restored,  // the picture itself, or a file of its bytes: line 35 has nothing to do
  refused,   // anything else: the refusing line is printed, and the picture is left
  // The record of a cycle undone shows the picture under its earlier name already, so its
  // current name is one of the names the undo gave back: nothing moves.
  kept,
  // The comparison with what stands there failed, and the job goes on past the failure
  // (job/not_restored.h): its exception is pending.
  not_restored,
};

// Line 32 for a picture the rename file knows: the first rule that applies decides, and each
// host call is made only when the calls before it left the answer open. A refused picture's
// line is printed here.
EarlierName check_earlier_name(const JobContext& job);

}  // namespace pelorim
