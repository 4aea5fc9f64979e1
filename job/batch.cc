#include "job/batch.h"

#include "job/copy.h"
#include "job/move.h"
#include "job/not_restored.h"
#include "job/os_calls.h"
#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"
#include "runtime/print.h"


#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace pelorim {

namespace {

using Clock = std::chrono::steady_clock;

// The bytes of a plain byte string, by which the batch knows a path or a name; nothing for any
// other object, whose equality could run the importer's code.
std::optional<std::string> key_of(PyObject* text) {
  if (!PyString_CheckExact(text)) return std::nullopt;
  return std::string(PyString_AS_STRING(text), static_cast<std::size_t>(PyString_GET_SIZE(text)));
}

// Lets go of what the batch holds (a picture's name or line may be the importer's object, whose
// release runs its code) with a failure that may be pending set aside.
void release_quietly(CopyBatch& batch) noexcept {
  SetAside pending;
  { CopyBatch released = std::move(batch); }
  batch = CopyBatch();
  pending.restore();
}

// Removes what is left of the copies from `first` on. A failure may be pending: it is set
// aside meanwhile, and a failing removal is dropped.
void discard_copies(const JobContext& job, CopyBatch& ending, std::size_t first) noexcept {
  SetAside pending;
  for (std::size_t at = first; at < ending.copies.size(); ++at) {
    Ref temporary = std::move(ending.copies[at].temporary);
    if (temporary && !os_call_quietly(job, job.names.unlink, temporary)) PyErr_Clear();
  }
  pending.restore();
}

// The batch's bytes on the disk: the file system that holds the target folder synced once;
// where the system has no such sync, each temporary in turn. A failing sync names the target
// folder.
void sync_copies(const JobContext& job, const CopyBatch& ending) {
  Ref folder = Ref::borrow(open_target_folder(job));
  const long number = PyInt_AsLong(folder.get());
  if (number == -1 && PyErr_Occurred()) throw HostError();
  const int error_number = sync_file_system(static_cast<int>(number));
  if (error_number == 0) return;
  if (error_number != ENOSYS) {
    set_errno_error(error_number, load(job, job.names.to_dir));
    throw HostError();
  }
  for (const CopyBatch::Copy& copy : ending.copies) {
    // A failure here fails the batch, even one the job would go on past for a single copy.
    if (!sync_by_name(job, copy.temporary, copy.earlier_path)) throw HostError();
  }
}

// The copies before `named` have their earlier names: the current names of the moves among
// them go, once the folder's entries are on the disk, and the lines before `printed` are
// printed.
void finish_copies(const JobContext& job, CopyBatch& ending, std::size_t named,
                   std::size_t printed) {
  bool moved = false;
  for (std::size_t at = 0; at < named && !moved; ++at) moved = static_cast<bool>(ending.copies[at].leaving);
  if (moved) {
    sync_target_folder(job);
    for (std::size_t at = 0; at < named; ++at) {
      if (Ref leaving = std::move(ending.copies[at].leaving)) {
        call(job, {os_function(job, job.names.unlink), leaving});
      }
    }
  }
  for (std::size_t at = 0; at < printed; ++at) print_line(ending.lines[at]);
}

}  // namespace

bool join_batch(const JobContext& job, Borrowed temporary, Borrowed earlier_path,
                Borrowed leaving, std::uint64_t size) {
  const JobNames& names = job.names;
  CopyBatch& batch = job.run.batch;
  if (batch.copies.empty()) batch.started = Clock::now();
  batch.copies.push_back(CopyBatch::Copy{Ref::borrow(temporary.get()),
                                         Ref::borrow(earlier_path.get()),
                                         Ref::borrow(leaving.get()), load(job, names.i),
                                         load(job, names.num), load(job, names.name),
                                         batch.lines.size()});
  batch.bytes += size;
  std::optional<std::string> path = key_of(earlier_path.get());
  bool known = path.has_value();
  if (known) batch.earlier_paths.insert(std::move(*path));
  if (leaving.get() != nullptr && !job.run.in_place.order.empty()) {
    // Within one folder a later picture may take the name this move gives up.
    std::optional<std::string> name = key_of(batch.copies.back().name.get());
    known = known && name.has_value();
    if (name) batch.leaving_names.insert(std::move(*name));
  }
  return !known;
}

void say(const JobContext& job, Ref line) {
  CopyBatch& batch = job.run.batch;
  if (batch.copies.empty()) {
    print_line(line);
    return;
  }
  batch.lines.push_back(std::move(line));
}

void end_batch_before(const JobContext& job, Borrowed target, Borrowed earlier) {
  const CopyBatch& batch = job.run.batch;
  if (batch.copies.empty()) return;
  const std::optional<std::string> path = key_of(target.get());
  bool taken = !path || batch.earlier_paths.count(*path) != 0;
  if (!taken && !batch.leaving_names.empty()) {
    const std::optional<std::string> name = key_of(earlier.get());
    taken = !name || batch.leaving_names.count(*name) != 0;
  }
  if (taken) end_batch(job);
}

void end_batch_if_due(const JobContext& job) {
  const CopyBatch& batch = job.run.batch;
  if (batch.copies.empty()) return;
  if (batch.copies.size() >= kBatchCopies || batch.bytes >= kBatchBytes ||
      Clock::now() - batch.started >= kBatchTime) {
    end_batch(job);
  }
}

void end_batch(const JobContext& job) {
  // Taken out of the run first: the host calls below may run the importer's code, and
  // whatever it prints meanwhile is no line of this batch.
  CopyBatch ending = std::move(job.run.batch);
  job.run.batch = CopyBatch();
  std::size_t named = 0;
  try {
    if (!ending.copies.empty()) sync_copies(job, ending);
    for (; named < ending.copies.size(); ++named) {
      CopyBatch::Copy& copy = ending.copies[named];
      // Named or removed from here on, whatever comes.
      Ref temporary = std::move(copy.temporary);
      if (!name_copy(job, temporary, copy.earlier_path)) {
        copy.leaving = Ref();  // a move keeps its current name
        Ref text = not_restored_line(job, copy.position, copy.total, copy.name);
        // A picture whose progress line failed has none to replace.
        if (copy.line < ending.lines.size()) ending.lines[copy.line] = std::move(text);
      }
    }
  } catch (const HostError&) {
    discard_copies(job, ending, named);
    const std::size_t printed = named < ending.copies.size()
                                    ? std::min(ending.copies[named].line, ending.lines.size())
                                    : ending.lines.size();
    {
      SetAside pending;
      // The copies named before the failure are whole: their moves end and their lines come.
      try {
        finish_copies(job, ending, named, printed);
      } catch (const HostError&) {
        release_quietly(ending);
        throw;
      }
      pending.restore();
    }
    release_quietly(ending);
    throw;
  }
  finish_copies(job, ending, ending.copies.size(), ending.lines.size());
}

void end_batch_on_failure(const JobContext& job) noexcept {
  CopyBatch& batch = job.run.batch;
  if (batch.copies.empty() && batch.lines.empty()) return;
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    discard_copies(job, batch, 0);
    release_quietly(batch);
    return;
  }
  SetAside pending;
  try {
    end_batch(job);
    pending.restore();
  } catch (const HostError&) {
    // The end's own failure is the one that goes on.
  }
}

}  // namespace pelorim
