// Line 35 where the job moves pictures: a picture gets its earlier name back and then loses its
// current one, and at no moment is it without a name that holds its bytes.
//
// A regular file gets its earlier name as a hard link, which takes no room and cannot replace
// anything. Where the folders are on different file systems or the file system has no hard
// links, the picture is copied whole instead, on the disk before its name. The current name
// goes only once the earlier name is another entry that holds the picture's bytes: after a
// link, one file with two names; after a copy, the copy and the target folder's entry on the
// disk. A picture that is a symbolic link is copied and keeps its name, since moving the link
// would break a relative one.
#pragma once
#include "job/job.h"

namespace pelorim {

// The earlier name was free. False when the job goes on past a failure (job/not_restored.h):
// its exception is pending, and the picture is under its current name.
[[nodiscard]] bool move_whole(const JobContext& job, Borrowed picture, Borrowed earlier_path);

// The earlier name already holds the picture, or a file of its bytes: a move that was cut, or
// an earlier copy. The current name goes by the same rules.
void finish_move(const JobContext& job, Borrowed picture, Borrowed earlier_path);

// Whether two stat results are of one file: the same inode on the same device.
bool same_file(const JobContext& job, const Ref& first, const Ref& second);

// Whether a stat result counts two names or more.
bool has_two_names(const JobContext& job, const Ref& status);

// The target folder's descriptor, opened by the first call and kept for the rest of the run.
PyObject* open_target_folder(const JobContext& job);

// The target folder's entries on the disk, through that descriptor.
void sync_target_folder(const JobContext& job);

// Closes the target folder's descriptor that a move opened, as the job ends; a failure that
// is pending meanwhile stays as it is unless the close fails too.
class TargetFolder {
 public:
  explicit TargetFolder(const JobContext& job) : job_(job) {}
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;
  ~TargetFolder();
  void close();

 private:
  const JobContext& job_;
};

}  // namespace pelorim
