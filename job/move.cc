#include "job/move.h"

#include "job/copy.h"
#include "job/not_restored.h"
#include "job/os_calls.h"
#include "runtime/call.h"
#include "runtime/item.h"
#include "runtime/namespace.h"
#include "runtime/object.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace pelorim {

namespace {

constexpr long kFolderFlags = O_RDONLY | O_DIRECTORY;
// A file at an earlier name that the job did not write is opened only to reach the disk.
constexpr long kSyncFlags = O_RDONLY | O_NOFOLLOW;
// os.link's answers where the two names cannot be one file: the picture is copied instead.
constexpr long kCannotLink[] = {EXDEV, EPERM, EOPNOTSUPP, ENOSYS, EMLINK};

bool cannot_link(long error_number) {
  for (const long cannot : kCannotLink) {
    if (error_number == cannot) return true;
  }
  return false;
}

// A failure of the picture's restore, named for `path` as a copy names it: false when the job
// goes on past it.
[[nodiscard]] bool move_failed(const JobContext& job, FailedAt where, Borrowed path) {
  name_pending_error(path);
  return not_restored(job, where);
}

// os.lstat of the picture; null, with its exception pending, when it fails.
Ref picture_status(const JobContext& job, Borrowed picture) {
  return attempt(job, {os_function(job, job.names.lstat), picture});
}

bool is_regular(const JobContext& job, const Ref& status) {
  return S_ISREG(file_mode(job, status));
}

// The picture's two paths name two entries: a file system that ignores case may name one
// entry twice, and an entry with its own name in a folder reached by two paths is one entry.
bool two_entries(const JobContext& job) {
  const JobNames& names = job.names;
  if (!equals(load(job, names.name), global_item(job, names.name_dict, names.name))) {
    return true;
  }
  return !is_true(call(job, {path_function(job, names.samefile), load(job, names.from_dir),
                             load(job, names.to_dir)}));
}

void remove_current_name(const JobContext& job, Borrowed picture) {
  call(job, {os_function(job, job.names.unlink), picture});
}

// The file at `path` on the disk, its descriptor closed as a finally clause closes it.
void sync_file(const JobContext& job, Borrowed path) {
  const JobNames& names = job.names;
  Ref number = call(job, {os_function(job, names.open), path, integer(kSyncFlags)});
  if (!attempt(job, {os_function(job, names.fsync), number})) {
    SetAside pending;
    if (os_call_quietly(job, names.close, number)) pending.restore();
    throw HostError();
  }
  call(job, {os_function(job, names.close), number});
}

}  // namespace

bool same_file(const JobContext& job, const Ref& first, const Ref& second) {
  const JobNames& names = job.names;
  if (!equals(attribute(first, names.st_ino), attribute(second, names.st_ino))) return false;
  return equals(attribute(first, names.st_dev), attribute(second, names.st_dev));
}

bool has_two_names(const JobContext& job, const Ref& status) {
  Ref count = attribute(status, job.names.st_nlink);
  Ref two = integer(2);
  return compare(count, two, Py_GE);
}

PyObject* open_target_folder(const JobContext& job) {
  const JobNames& names = job.names;
  if (!job.run.target_folder) {
    job.run.target_folder =
        call(job, {os_function(job, names.open), load(job, names.to_dir), integer(kFolderFlags)});
  }
  return job.run.target_folder.get();
}

void sync_target_folder(const JobContext& job) {
  Ref folder = Ref::borrow(open_target_folder(job));
  call(job, {os_function(job, job.names.fsync), folder});
}

bool move_whole(const JobContext& job, Borrowed picture, Borrowed earlier_path) {
  const JobNames& names = job.names;
  {
    Ref status = picture_status(job, picture);
    if (!status) return move_failed(job, FailedAt::picture, picture);
    if (!is_regular(job, status)) {
      status.reset();
      return copy_whole(job, picture, earlier_path,
                        job.run.durable ? CopySync::batch : CopySync::none, nullptr);
    }
  }
  if (attempt(job, {os_function(job, names.link), picture, earlier_path})) {
    Ref current = call(job, {os_function(job, names.lstat), picture});
    Ref earlier = call(job, {os_function(job, names.lstat), earlier_path});
    if (same_file(job, current, earlier) && has_two_names(job, current)) {
      current.reset();
      earlier.reset();
      remove_current_name(job, picture);
    }
    return true;
  }
  if (!cannot_link(pending_errno())) return move_failed(job, FailedAt::earlier_name, earlier_path);
  PyErr_Clear();
  // Where copies wait in batches, the current name goes as the batch ends.
  if (job.run.durable) return copy_whole(job, picture, earlier_path, CopySync::batch, picture);
  if (!copy_whole(job, picture, earlier_path, CopySync::each, nullptr)) return false;
  sync_target_folder(job);
  remove_current_name(job, picture);
  return true;
}

void finish_move(const JobContext& job, Borrowed picture, Borrowed earlier_path) {
  const JobNames& names = job.names;
  Ref current = picture_status(job, picture);
  if (!current) fail_naming(picture);
  if (!is_regular(job, current)) return;
  Ref earlier = call(job, {os_function(job, names.lstat), earlier_path});
  if (!is_regular(job, earlier)) return;
  if (same_file(job, current, earlier)) {
    if (has_two_names(job, current) && two_entries(job)) {
      current.reset();
      earlier.reset();
      remove_current_name(job, picture);
    }
    return;
  }
  current.reset();
  earlier.reset();
  // A file of the picture's bytes that an earlier copy left, perhaps still in the cache.
  sync_file(job, earlier_path);
  sync_target_folder(job);
  remove_current_name(job, picture);
}

TargetFolder::~TargetFolder() {
  if (!job_.run.target_folder) return;
  Ref number = std::move(job_.run.target_folder);
  SetAside pending;
  if (os_call_quietly(job_, job_.names.close, number)) pending.restore();
}

void TargetFolder::close() {
  if (!job_.run.target_folder) return;
  Ref number = std::move(job_.run.target_folder);
  call(job_, {os_function(job_, job_.names.close), number});
}

}  // namespace pelorim
