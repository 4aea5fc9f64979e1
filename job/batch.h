// Line 35 where each copy reaches the disk before it gets its earlier name: copies made
// durable a batch at a time.
//
// A sync of each copy costs a commit of the file system's journal and a flush of the disk's
// cache per picture. Instead the temporaries of a batch are filled without one, the file
// system that holds them is synced once, and then each temporary gets its earlier name, in
// listing order. A name therefore never shows bytes that are not on the disk, and a cut leaves
// at most one batch of temporaries, which the next run's cleanup removes. The lines of the
// pictures handled while a batch is open wait with it, so that every line still comes in
// listing order, and a progress line only once its picture is named.
//
// A batch ends at kBatchCopies copies, at kBatchBytes of pictures copied, kBatchTime after its
// first copy, at a picture that is not restored, before line 32 looks at a name the batch will
// give or take away, and after the last picture.
#pragma once
#include "job/job.h"

#include <chrono>
#include <cstdint>

namespace pelorim {

inline constexpr std::size_t kBatchCopies = 256;
inline constexpr std::uint64_t kBatchBytes = std::uint64_t{512} << 20;
inline constexpr std::chrono::milliseconds kBatchTime{1000};

// A filled temporary joins the batch, to get `earlier_path` once the batch is on the disk; from
// then on the batch removes it where it must. `leaving`, where it is not null, is a moved
// picture whose current name goes then. `size` counts towards the batch's bytes. True where the
// batch cannot tell the copy's names from others': the caller then ends it at once.
[[nodiscard]] bool join_batch(const JobContext& job, Borrowed temporary, Borrowed earlier_path,
                              Borrowed leaving, std::uint64_t size);

// Prints the line, or keeps it for the end of the batch where copies wait.
void say(const JobContext& job, Ref line);

// Line 32, before it looks at the earlier name `earlier` at `target`: ends the batch first
// where a copy of the batch will get that path or a move of it gives up that name.
void end_batch_before(const JobContext& job, Borrowed target, Borrowed earlier);

// Ends the batch where it is full or has waited long enough.
void end_batch_if_due(const JobContext& job);

// Makes the batch's copies durable, names them in order, takes away the current names of its
// moves and prints its lines. Where the sync fails, or naming a copy fails and the job does
// not go on past it, the copies before it are named and their lines printed, the rest of the
// batch is removed, and the failure goes on.
void end_batch(const JobContext& job);

// With a failure pending that ends the job: the batch ended as end_batch ends it, the failure
// pending still, unless the end fails too; its failure then takes the place of the first, as
// in a finally clause. After Ctrl-C the batch's temporaries are removed and its lines go
// unprinted: a second run copies those pictures.
void end_batch_on_failure(const JobContext& job) noexcept;

}  // namespace pelorim
