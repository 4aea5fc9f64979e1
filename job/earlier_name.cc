#include "job/earlier_name.h"

#include "job/batch.h"
#include "job/handling_order.h"
#include "job/not_restored.h"
#include "job/os_calls.h"

#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace pelorim {

namespace {

// Read without following a link and without blocking, so that a link or a named pipe swapped
// in at the earlier name can neither lead the comparison elsewhere nor hang the job.
constexpr long kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
constexpr long kBlockSize = 64 * 1024;

bool contains(Borrowed text, Borrowed part) {
  return require_status(PySequence_Contains(text.get(), part.get())) == 1;
}

// A name of an entry inside the target folder: not empty, not one of the folder entries "."
// and "..", no separator (which would make it a path), no NUL (which the host's file
// functions refuse with a TypeError). No file-system call is needed for it.
bool is_file_name(const JobContext& job, Borrowed earlier) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;
  if (equals(earlier, job.empty_string) || equals(earlier, texts.current_folder) ||
      equals(earlier, texts.parent_folder)) {
    return false;
  }
  if (contains(earlier, attribute(load(job, names.os), names.sep))) return false;
  Ref alternative = attribute(load(job, names.os), names.altsep);
  if (alternative.get() != Py_None && contains(earlier, alternative)) return false;
  return !contains(earlier, texts.nul);
}

// The picture's line with one of the refusing formats.
EarlierName refuse(const JobContext& job, const Ref& format) {
  const JobNames& names = job.names;
  say(job, call(job, {attribute(format, names.format), add_one(job, load(job, names.i)),
                      load(job, names.num), load(job, names.name),
                      global_item(job, names.name_dict, names.name)}));
  return EarlierName::refused;
}

// A failure on the side of the file that stands at the earlier name answers "not the
// picture": by now that file may be anything. Any other exception fails the statement.
bool answer_no_on_environment_error() {
  if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
  PyErr_Clear();
  return false;
}

// What the comparison of the picture with the file at its earlier name found: the picture's
// bytes there or not, or a failure that the job goes on past, its exception pending.
enum class Found { no, yes, failed };

// A failure of the comparison. Nothing is written there, so each EnvironmentError of it
// concerns the picture alone; any other ends the job.
Found comparison_failed(const JobContext& job) {
  if (!goes_on_past(job, FailedAt::picture)) throw HostError();
  return Found::failed;
}

Found found(bool same) { return same ? Found::yes : Found::no; }

// A descriptor that line 32 opened, closed on every path: by `close` on the way out, or, when
// a failure leaves first, as a finally clause closes it (a failing close replaces the
// pending exception).
class Descriptor {
 public:
  Descriptor(const JobContext& job, Ref number) : job_(job), number_(std::move(number)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (!number_) return;
    SetAside pending;
    if (os_call_quietly(job_, job_.names.close, number_)) pending.restore();
  }

  Borrowed number() const { return number_; }

  // False when the close failed, its exception pending.
  [[nodiscard]] bool close() {
    Ref number = std::move(number_);
    return static_cast<bool>(attempt(job_, {os_function(job_, job_.names.close), number}));
  }

 private:
  const JobContext& job_;
  Ref number_;
};

// Whether the stat result is that of a regular file.
bool is_regular(const JobContext& job, Ref&& status) {
  return S_ISREG(file_mode(job, std::move(status)));
}

Found same_size(const JobContext& job, Borrowed picture, Borrowed target) {
  const JobNames& names = job.names;
  Ref picture_status = attempt(job, {os_function(job, names.stat), picture});
  if (!picture_status) return comparison_failed(job);
  Ref picture_size = attribute(std::move(picture_status), names.st_size);
  Ref target_status = attempt(job, {os_function(job, names.stat), target});
  if (!target_status) return comparison_failed(job);
  Ref target_size = attribute(std::move(target_status), names.st_size);
  const bool same = equals(picture_size, target_size);
  picture_size.reset();  // a comparison drops its left operand first
  return found(same);
}

// Both descriptors' files are regular and hold the same bytes, read block by block.
Found same_content(const JobContext& job, const Descriptor& source, const Descriptor& kept) {
  const JobNames& names = job.names;
  Ref source_status = attempt(job, {os_function(job, names.fstat), source.number()});
  if (!source_status) return comparison_failed(job);
  if (!is_regular(job, std::move(source_status))) return Found::no;
  Ref kept_status = attempt(job, {os_function(job, names.fstat), kept.number()});
  if (!kept_status) return found(answer_no_on_environment_error());
  if (!is_regular(job, std::move(kept_status))) return Found::no;
  Ref size = integer(kBlockSize);
  for (;;) {
    Ref block = attempt(job, {os_function(job, names.read), source.number(), size});
    if (!block) return comparison_failed(job);
    Ref other = attempt(job, {os_function(job, names.read), kept.number(), size});
    if (!other) return found(answer_no_on_environment_error());
    const bool differ = !equals(block, other);
    const bool ended = !differ && !is_true(block);
    block.reset();  // in the order they were read, as the names of a function go
    other.reset();
    if (differ) return Found::no;
    if (ended) return Found::yes;
  }
}

// Whether the file at `target` holds the picture's bytes. A picture that cannot be opened or
// read fails the statement (or, where the job keeps going, the picture); a target that
// cannot, answers no.
Found same_bytes(const JobContext& job, Borrowed picture, Borrowed target) {
  const JobNames& names = job.names;
  Ref flags = integer(kReadFlags);
  Ref source_number = attempt(job, {os_function(job, names.open), picture, flags});
  if (!source_number) return comparison_failed(job);
  Descriptor source(job, std::move(source_number));
  Ref kept_number = attempt(job, {os_function(job, names.open), target, flags});
  if (!kept_number) {
    answer_no_on_environment_error();
    return source.close() ? Found::no : comparison_failed(job);
  }
  Descriptor kept(job, std::move(kept_number));
  const Found same = same_content(job, source, kept);
  if (same == Found::failed) return same;
  if (!kept.close() || !source.close()) return comparison_failed(job);
  return same;
}

}  // namespace

EarlierName check_earlier_name(const JobContext& job) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;
  if (is_kept(job)) return EarlierName::kept;
  Ref earlier = global_item(job, names.name_dict, names.name);
  if (!is_file_name(job, earlier)) return refuse(job, texts.not_file_name_format);

  Ref target = call(job, {path_function(job, names.join), load(job, names.to_dir), earlier});
  end_batch_before(job, target, earlier);
  // lexists, so that a dangling link counts as something standing there.
  if (!is_true(call(job, {path_function(job, names.lexists), target}))) return EarlierName::free;
  if (is_true(call(job, {path_function(job, names.islink), target}))) {
    return refuse(job, texts.not_plain_file_format);
  }
  if (!is_true(call(job, {path_function(job, names.isfile), target}))) {
    return refuse(job, texts.not_plain_file_format);
  }

  // A regular file: the picture itself (a restore into the source folder, a hard link to it)
  // or a copy of its bytes is the picture restored; anything else is not to be replaced.
  // A parked picture is compared under its parking name.
  PyObject* parked = parking_path(job);
  Ref picture = parked != nullptr ? Ref::borrow(parked)
                                  : call(job, {path_function(job, names.join),
                                               load(job, names.from_dir), load(job, names.name)});
  // Each answer is dropped once its truth is known, as the interpreter drops it.
  Ref same_file = attempt(job, {path_function(job, names.samefile), picture, target});
  if (!same_file) {
    comparison_failed(job);
    return EarlierName::not_restored;
  }
  Found same = is_true(same_file) ? Found::yes : Found::no;
  same_file.reset();
  if (same == Found::no) {
    same = same_size(job, picture, target);
    if (same == Found::yes) same = same_bytes(job, picture, target);
  }
  if (same == Found::failed) return EarlierName::not_restored;
  const EarlierName found = same == Found::yes ? EarlierName::restored
                                               : refuse(job, texts.another_file_format);
  // The paths go in the order they were made, as the names of a function go when it returns.
  earlier.reset();
  target.reset();
  return found;
}

}  // namespace pelorim
