#include "job/earlier_name.h"

#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"
#include "runtime/print.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pelorim {

namespace {

// Read without following a link and without blocking, so that a link or a named pipe swapped
// in at the earlier name can neither lead the comparison elsewhere nor hang the job.
constexpr long kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
// A temporary is a new file of our own: never one that stands there, never through a link.
constexpr long kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr long kTemporaryMode = 0600;
constexpr long kBlockSize = 64 * 1024;
constexpr int kTemporaryTries = 5;  // a new random name after each name that was taken

bool contains(Borrowed text, Borrowed part) {
  return require_status(PySequence_Contains(text.get(), part.get())) == 1;
}

bool equals(Borrowed left, Borrowed right) {
  return require_status(PyObject_RichCompareBool(left.get(), right.get(), Py_EQ)) == 1;
}

Ref integer(long value) { return require(PyInt_FromLong(value)); }

// os.<function> and os.path.<function>, looked up afresh: the function a call of the job names.
Ref os_function(const JobContext& job, Borrowed function) {
  return attribute(load(job, job.names.os), function);
}

Ref path_function(const JobContext& job, Borrowed function) {
  return attribute(attribute(load(job, job.names.os), job.names.path), function);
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
  print_line(call(job, {attribute(format, names.format), add_one(job, load(job, names.i)),
                        load(job, names.num), load(job, names.name),
                        global_item(job, names.name_dict, names.name)}));
  return EarlierName::refused;
}

// The pending exception as an EnvironmentError, or null when it is another kind. It stays
// pending, normalised.
PyEnvironmentErrorObject* pending_environment_error() {
  if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) return nullptr;
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyErr_Restore(type, value, traceback);
  // A failed normalisation leaves its own exception in the place of the old one.
  if (value == nullptr ||
      !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_EnvironmentError))) {
    return nullptr;
  }
  return reinterpret_cast<PyEnvironmentErrorObject*>(value);
}

// The errno of the pending exception when it is an EnvironmentError that has one, else -1.
long pending_errno() {
  PyEnvironmentErrorObject* error = pending_environment_error();
  if (error == nullptr || error->myerrno == nullptr || !PyInt_Check(error->myerrno)) return -1;
  return PyInt_AS_LONG(error->myerrno);
}

// A failure on the side of the file that stands at the earlier name answers "not the
// picture": by now that file may be anything. Any other exception fails the statement.
bool answer_no_on_environment_error() {
  if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
  PyErr_Clear();
  return false;
}

// Fails with `error` (with that errno and its message) as the IOError of `path`, the error the
// plain job's copy gives when it cannot open the earlier name for writing.
[[noreturn]] void fail_as_opening(PyObject* error_number, PyObject* message, Borrowed path) {
  Ref converted = require(
      PyObject_CallFunctionObjArgs(PyExc_IOError, error_number, message, path.get(), nullptr));
  PyErr_SetObject(PyExc_IOError, converted.get());
  throw HostError();
}

// Fails with the pending exception; an OSError with an errno becomes that IOError of `path`.
[[noreturn]] void fail_for_earlier_path(Borrowed path) {
  PyEnvironmentErrorObject* error = pending_environment_error();
  if (error == nullptr || !PyErr_ExceptionMatches(PyExc_OSError) ||
      error->myerrno == nullptr || !PyInt_Check(error->myerrno)) {
    throw HostError();
  }
  Ref error_number = Ref::borrow(error->myerrno);
  Ref message = Ref::borrow(error->strerror != nullptr ? error->strerror : Py_None);
  PyErr_Clear();
  fail_as_opening(error_number.get(), message.get(), path);
}

[[noreturn]] void fail_as_existing(Borrowed path) {
  Ref error_number = integer(EEXIST);
  Ref message = require(PyString_FromString(std::strerror(EEXIST)));
  fail_as_opening(error_number.get(), message.get(), path);
}

// A pending error about the temporary names the earlier name instead: that is the name the
// user knows, and the one the plain job's copy reports. Python 2.7 builds the message from
// the file name, so that changes with it.
void name_earlier_path(Borrowed temporary, Borrowed path) {
  PyEnvironmentErrorObject* error = pending_environment_error();
  if (error == nullptr || error->filename == nullptr) return;
  Ref named = Ref::borrow(error->filename);
  SetAside pending;
  const int same = PyObject_RichCompareBool(named.get(), temporary.get(), Py_EQ);
  if (same < 0) return;  // the comparison's own failure stands in its place
  if (same == 1) {
    Py_INCREF(path.get());
    PyObject* old = error->filename;
    error->filename = path.get();
    Py_DECREF(old);
  }
  pending.restore();
}

// os.<function>(argument) for clean-up code, which must not throw: whether it succeeded; on a
// failure its exception is pending.
bool os_call_quietly(const JobContext& job, Borrowed function, Borrowed argument) noexcept {
  PyObject* os = load_or_null(job, job.names.os);
  if (os == nullptr) return false;
  PyObject* callee = PyObject_GetAttr(os, function.get());
  Py_DECREF(os);
  if (callee == nullptr) return false;
  PyObject* result = PyObject_CallFunctionObjArgs(callee, argument.get(), nullptr);
  Py_DECREF(callee);
  Py_XDECREF(result);
  return result != nullptr;
}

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

  void close() {
    Ref number = std::move(number_);
    call(job_, {os_function(job_, job_.names.close), number});
  }

 private:
  const JobContext& job_;
  Ref number_;
};

// The temporary of a copy under way: removed when a failure leaves before it has been put in
// place, with the failure's exception set aside meanwhile (the removal's own failure is
// dropped).
class Temporary {
 public:
  Temporary(const JobContext& job, Ref path) : job_(job), path_(std::move(path)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!path_) return;
    SetAside pending;
    if (!os_call_quietly(job_, job_.names.unlink, path_)) PyErr_Clear();
    pending.restore();
  }

  Borrowed path() const { return path_; }
  // The picture is in place: a failure from here on leaves the temporary where it is.
  Ref kept() { return std::move(path_); }

 private:
  const JobContext& job_;
  Ref path_;
};

// Whether the stat result is that of a regular file.
bool is_regular(const JobContext& job, Ref&& status) {
  Ref mode = attribute(std::move(status), job.names.st_mode);
  const long bits = PyInt_AsLong(mode.get());
  if (bits == -1 && PyErr_Occurred()) throw HostError();
  return S_ISREG(bits);
}

bool same_size(const JobContext& job, Borrowed picture, Borrowed target) {
  const JobNames& names = job.names;
  Ref picture_size = attribute(call(job, {os_function(job, names.stat), picture}), names.st_size);
  Ref target_size = attribute(call(job, {os_function(job, names.stat), target}), names.st_size);
  const bool same = equals(picture_size, target_size);
  picture_size.reset();  // a comparison drops its left operand first
  return same;
}

// Both descriptors' files are regular and hold the same bytes, read block by block.
bool same_content(const JobContext& job, const Descriptor& source, const Descriptor& kept) {
  const JobNames& names = job.names;
  if (!is_regular(job, call(job, {os_function(job, names.fstat), source.number()}))) return false;
  Ref kept_status = attempt(job, {os_function(job, names.fstat), kept.number()});
  if (!kept_status) return answer_no_on_environment_error();
  if (!is_regular(job, std::move(kept_status))) return false;
  Ref size = integer(kBlockSize);
  for (;;) {
    Ref block = call(job, {os_function(job, names.read), source.number(), size});
    Ref other = attempt(job, {os_function(job, names.read), kept.number(), size});
    if (!other) return answer_no_on_environment_error();
    const bool differ = !equals(block, other);
    const bool ended = !differ && !is_true(block);
    block.reset();  // in the order they were read, as the names of a function go
    other.reset();
    if (differ) return false;
    if (ended) return true;
  }
}

// Whether the file at `target` holds the picture's bytes. A picture that cannot be opened or
// read fails the statement; a target that cannot, answers no.
bool same_bytes(const JobContext& job, Borrowed picture, Borrowed target) {
  const JobNames& names = job.names;
  Ref flags = integer(kReadFlags);
  Descriptor source(job, call(job, {os_function(job, names.open), picture, flags}));
  Ref kept_number = attempt(job, {os_function(job, names.open), target, flags});
  if (!kept_number) {
    answer_no_on_environment_error();
    source.close();
    return false;
  }
  Descriptor kept(job, std::move(kept_number));
  const bool same = same_content(job, source, kept);
  kept.close();
  source.close();
  return same;
}

// ".pelorim-" and 16 random hex digits: a name no other copy picks, and one that never ends in
// .jpg, so that no later run selects a temporary as a picture.
Ref temporary_name(const JobContext& job) {
  unsigned long long part;
  if (getrandom(&part, sizeof part, 0) != static_cast<ssize_t>(sizeof part)) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw HostError();
  }
  char name[32];
  std::snprintf(name, sizeof name, "%s%016llx",
                PyString_AS_STRING(job.texts.temporary_prefix.get()), part);
  return require(PyString_FromString(name));
}

// Gives the copied temporary the earlier name, which must still be free: a hard link cannot
// replace anything. Without hard links, a rename after one more look.
void put_in_place(const JobContext& job, Temporary& temporary, Borrowed earlier_path) {
  const JobNames& names = job.names;
  if (attempt(job, {os_function(job, names.link), temporary.path(), earlier_path})) {
    Ref kept = temporary.kept();
    call(job, {os_function(job, names.unlink), kept});
    return;
  }
  const long error_number = pending_errno();
  if (error_number != EPERM && error_number != EOPNOTSUPP && error_number != ENOSYS) {
    fail_for_earlier_path(earlier_path);
  }
  PyErr_Clear();
  if (is_true(call(job, {path_function(job, names.lexists), earlier_path}))) {
    fail_as_existing(earlier_path);
  }
  if (!attempt(job, {os_function(job, names.rename), temporary.path(), earlier_path})) {
    fail_for_earlier_path(earlier_path);
  }
  temporary.kept();
}

}  // namespace

EarlierName check_earlier_name(const JobContext& job) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;
  Ref earlier = global_item(job, names.name_dict, names.name);
  if (!is_file_name(job, earlier)) return refuse(job, texts.not_file_name_format);

  Ref target = call(job, {path_function(job, names.join), load(job, names.to_dir), earlier});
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
  Ref picture =
      call(job, {path_function(job, names.join), load(job, names.from_dir), load(job, names.name)});
  // Each answer is dropped once its truth is known, as the interpreter drops it.
  const bool same_file = is_true(call(job, {path_function(job, names.samefile), picture, target}));
  const EarlierName found =
      same_file || (same_size(job, picture, target) && same_bytes(job, picture, target))
          ? EarlierName::restored
          : refuse(job, texts.another_file_format);
  // The paths go in the order they were made, as the names of a function go when it returns.
  earlier.reset();
  target.reset();
  return found;
}

void copy_whole(const JobContext& job) {
  const JobNames& names = job.names;
  Ref picture = load(job, names.from_jpg);
  Ref earlier_path = load(job, names.to_jpg);

  Ref made;
  Ref descriptor;
  {
    Ref flags = integer(kTemporaryFlags);
    Ref mode = integer(kTemporaryMode);
    for (int tries = 1;; ++tries) {
      made = call(job, {path_function(job, names.join), load(job, names.to_dir),
                        temporary_name(job)});
      descriptor = attempt(job, {os_function(job, names.open), made, flags, mode});
      if (descriptor) break;
      if (tries == kTemporaryTries || pending_errno() != EEXIST) {
        fail_for_earlier_path(earlier_path);
      }
      PyErr_Clear();
    }
  }
  Temporary temporary(job, std::move(made));
  if (!attempt(job, {os_function(job, names.close), descriptor})) {
    fail_for_earlier_path(earlier_path);
  }

  if (!attempt(job, {attribute(load(job, names.shutil), names.copy), picture, temporary.path()})) {
    name_earlier_path(temporary.path(), earlier_path);
    throw HostError();
  }
  put_in_place(job, temporary, earlier_path);
}

}  // namespace pelorim
