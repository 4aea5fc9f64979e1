// Line 30's order where the job moves pictures within one folder. A renaming into a sequence
// reuses names: undoing a shift means freeing each earlier name before the picture that needs
// it takes it, and undoing a swap or a renumbering, a cycle of names, means parking one
// picture of the cycle under a name of its own first. Positions keep their listing numbers;
// only the order they are handled in changes.
#pragma once
#include "job/job.h"

namespace pelorim {

// The positions (the range that line 30 loops over) in the order the pictures are handled:
// as they come where the job copies, or moves into another folder; else each picture after
// the one that holds its earlier name now and moves away from it, along chains of names. A
// chain ends at a name that is free or held by anything else: a user's file, a picture that
// keeps its name, one handled already. A chain that comes back to a picture of its own is a
// cycle: its plan is written down in the folder's record (job/undone_record.h), one of its
// pictures parked, and the rest follow it as along a chain; the parked one comes last. A
// picture the record shows under its earlier name keeps it.
Ref handling_order(const JobContext& job, Ref positions);

// Line 32's step of the loop: which position the loop is at, for what line 30 planned of it.
void enter_step(const JobContext& job);

// Whether the record shows the picture at hand under its earlier name already: it is there,
// and nothing moves.
bool is_kept(const JobContext& job);

// The path of the parking name the picture at hand waits under, or null.
PyObject* parking_path(const JobContext& job);

// As the job ends: each picture that an earlier run left parked goes to its earlier name where
// that is free, or loses the parking name where its earlier name holds it already.
void settle_parked(const JobContext& job);

}  // namespace pelorim
