// The record of the cycles of names that moves within one folder undid, kept in that folder.
//
// A renaming that reused names in a cycle (a swap, a renumbering) leaves the folder, once
// undone, holding names that are current names of the rename file again: a run that read the
// folder by names alone would undo it once more. The record says, by the identity of each
// file, which picture stands under its earlier name, and which waits under a parking name, for
// the rename file of one digest. The identity is the file's inode number and its size, not its
// device: the record lies in the files' own folder, on their file system, whose device number
// may change from one mount to the next (another loop device, a card in another slot). The
// size keeps a file system that numbers its inodes afresh at each mount (FAT) from passing
// one picture off as another. It is written whole, on the disk, before
// the first picture of a cycle is parked, and stays when the run ends.
#pragma once
#include "job/job.h"

#include <vector>

namespace pelorim {

struct RecordEntry {
  Ref identity;  // "inode:size" of the picture's file, in decimal
  Ref earlier;   // its earlier name
  Ref parking;   // the parking name it waits under, or the empty string
};

struct UndoneRecord {
  // False where something stands at the record's name that is no record, or cannot be read:
  // nothing is written there, and no cycle is undone.
  bool usable = true;
  std::vector<RecordEntry> entries;  // of a record for this digest; else none
};

// The digest of the rename file's lines as line 17 read them: hex SHA-256 of their bytes in
// turn. Null where `lines` is not the host's own list of byte strings.
Ref lines_digest(const JobContext& job);

// "inode:size" of a stat result, in decimal.
Ref identity_of(const JobContext& job, const Ref& status);

// The record at `path`, read through os.open, os.read and os.close.
UndoneRecord read_record(const JobContext& job, Borrowed path, Borrowed digest);

// The record written whole in the target folder: a temporary filled, on the disk, given the
// record's name (replacing the record before it), and the folder's entry on the disk.
void write_record(const JobContext& job, Borrowed path, Borrowed digest,
                  const std::vector<RecordEntry>& entries);

}  // namespace pelorim
