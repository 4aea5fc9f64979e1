// Line 30's order where the job moves pictures within one folder. A renaming into a sequence
// reuses names: undoing a shift means freeing each earlier name before the picture that needs
// it takes it. Positions keep their listing numbers; only the order they are handled in
// changes.
#pragma once
#include "job/job.h"

namespace pelorim {

// The positions (the range that line 30 loops over) in the order the pictures are handled:
// as they come where the job copies, or moves into another folder; else each picture after
// the one that holds its earlier name now and moves away from it, along chains of names.
// A chain ends at a name that is free or held by anything else: a user's file, a picture that
// keeps its name, one handled already, or one of a cycle of names, which no move can free.
Ref handling_order(const JobContext& job, Ref positions);

}  // namespace pelorim
