#include "job/copy.h"

#include "job/batch.h"
#include "job/not_restored.h"
#include "job/os_calls.h"
#include "runtime/call.h"
#include "runtime/loops.h"
#include "runtime/namespace.h"
#include "runtime/object.h"

#include <fcntl.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace pelorim {

namespace {

// A temporary is a new file of our own: never one that stands there, never through a link.
constexpr long kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr long kTemporaryMode = 0600;
constexpr int kTemporaryTries = 5;  // a new random name after each name that was taken
// The picture is opened as shutil.copy opens it, a link followed, but a named pipe must not
// block the job before its kind is known.
constexpr long kPictureFlags = O_RDONLY | O_NONBLOCK;
// A temporary that an importer's copy filled is opened again only to reach the disk.
constexpr long kSyncFlags = O_RDONLY | O_NOFOLLOW;
constexpr long kBlockSize = 64 * 1024;  // larger blocks cost a fresh allocation per read
constexpr long kPermissionBits = 07777;
// FICLONE: share the blocks of another file. Its number differs between architectures, so it
// comes from the system's header; a system without one never clones.
#ifdef FICLONE
constexpr bool kCanClone = true;
constexpr long kCloneRequest = FICLONE;
#else
constexpr bool kCanClone = false;
constexpr long kCloneRequest = 0;
#endif
// A file system's answers that it cannot clone this file here: the bytes are copied instead.
constexpr long kCannotClone[] = {EXDEV, EOPNOTSUPP, ENOTTY, EINVAL, ENOSYS};

// Whether the copy keeps the picture's times too.
enum class HostCopy { none, copy, copy2 };

// Which of the host's own copies `copier` is: a Python function of the shutil module that
// line 3 imported, named copy or copy2. Reads the function's own fields and runs no code.
HostCopy host_copy(const JobContext& job, PyObject* copier) {
  if (!job.run.shutil_globals || !PyFunction_Check(copier)) return HostCopy::none;
  auto* function = reinterpret_cast<PyFunctionObject*>(copier);
  if (function->func_globals != job.run.shutil_globals.get()) return HostCopy::none;
  PyObject* name = function->func_name;
  if (name == nullptr || !PyString_Check(name)) return HostCopy::none;
  if (_PyString_Eq(name, job.names.copy.get())) return HostCopy::copy;
  if (_PyString_Eq(name, job.names.copy2.get())) return HostCopy::copy2;
  return HostCopy::none;
}

// What the copy has made, undone when a failure leaves before the copy is done with it: the
// temporary removed (os.unlink of its path), a descriptor closed (os.close of its number). The
// failure's exception is set aside meanwhile, and the undoing's own failure is dropped.
class Undone {
 public:
  Undone(const JobContext& job, Borrowed undo, Ref made)
      : job_(job), undo_(undo), made_(std::move(made)) {}
  Undone(const Undone&) = delete;
  Undone& operator=(const Undone&) = delete;
  ~Undone() {
    if (!made_) return;
    SetAside pending;
    if (!os_call_quietly(job_, undo_, made_)) PyErr_Clear();
    pending.restore();
  }

  Borrowed get() const { return made_; }
  // Done with: a failure from here on leaves it as it is.
  Ref kept() { return std::move(made_); }

 private:
  const JobContext& job_;
  Borrowed undo_;
  Ref made_;
};

// The temporary, removed on a failure until it has been put in place.
struct Temporary : Undone {
  Temporary(const JobContext& job, Ref path) : Undone(job, job.names.unlink, std::move(path)) {}
  Borrowed path() const { return get(); }
};

// A descriptor of the copy, closed on a failure until `close` closes it.
struct OpenFile : Undone {
  OpenFile(const JobContext& job, Ref number) : Undone(job, job.names.close, std::move(number)) {}
  Borrowed number() const { return get(); }
};

// A failing host call of the copy at `where`, its error reported as about `path`: false when
// the job goes on past it, else it throws.
[[nodiscard]] bool copy_failed(const JobContext& job, FailedAt where, Borrowed path) {
  name_pending_error(path);
  return not_restored(job, where);
}

// Closes the descriptor; a failing close is reported as about `path`, and the descriptor is
// gone either way.
[[nodiscard]] bool close_naming(const JobContext& job, OpenFile& file, FailedAt where,
                                Borrowed path) {
  Ref number = file.kept();
  if (!attempt(job, {os_function(job, job.names.close), number})) {
    return copy_failed(job, where, path);
  }
  return true;
}

// ".pelorim-" and 16 random hex digits: a name no other copy picks, and one that never ends in
// .jpg, so that no later run selects a temporary as a picture.
Ref temporary_name(const JobContext& job) { return random_name(job.texts.temporary_prefix); }

struct MadeTemporary {
  Ref path;
  Ref descriptor;
};

// A new temporary in the target folder, open for writing.
MadeTemporary make_temporary(const JobContext& job, Borrowed earlier_path) {
  const JobNames& names = job.names;
  Ref flags = integer(kTemporaryFlags);
  Ref mode = integer(kTemporaryMode);
  for (int tries = 1;; ++tries) {
    Ref made =
        call(job, {path_function(job, names.join), load(job, names.to_dir), temporary_name(job)});
    Ref descriptor = attempt(job, {os_function(job, names.open), made, flags, mode});
    if (descriptor) return MadeTemporary{std::move(made), std::move(descriptor)};
    if (tries == kTemporaryTries || pending_errno() != EEXIST) fail_naming(earlier_path);
    PyErr_Clear();
  }
}

// Raises `shutil.SpecialFileError` with the format's text about the picture, as shutil
// raises it for a file it will not copy: it is left pending.
void raise_special(const JobContext& job, const Ref& format, Borrowed picture) {
  Ref kind = attribute(load(job, job.names.shutil), job.names.SpecialFileError);
  Ref arguments = require(PyTuple_Pack(1, picture.get()));
  Ref message = require(PyString_Format(format.get(), arguments.get()));
  arguments.reset();
  Ref error = call(job, {std::move(kind), message});
  if (!PyExceptionInstance_Check(error.get())) {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be old-style classes or derived from BaseException, not %s",
                 Py_TYPE(error.get())->tp_name);
    throw HostError();
  }
  PyErr_SetObject(PyExceptionInstance_Class(error.get()), error.get());
}

// The host's fcntl module, imported at the first clone the job asks for; None where the host
// has none.
PyObject* host_fcntl(const JobContext& job) {
  if (!job.run.fcntl) {
    Ref module = Ref::steal(import_or_null(job, job.names.fcntl));
    if (!module) {
      if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw HostError();
      PyErr_Clear();
      module = Ref::borrow(Py_None);
    }
    job.run.fcntl = std::move(module);
  }
  return job.run.fcntl.get();
}

// Asks the file system to let the temporary share the picture's blocks: whether it did.
bool clone(const JobContext& job, const OpenFile& copy, const OpenFile& source,
           Borrowed earlier_path) {
  if (!kCanClone) return false;
  PyObject* fcntl = host_fcntl(job);
  if (fcntl == Py_None) return false;
  Ref request = integer(kCloneRequest);
  if (attempt(job, {attribute(fcntl, job.names.ioctl), copy.number(), request, source.number()})) {
    return true;
  }
  const long error_number = pending_errno();
  for (const long cannot : kCannotClone) {
    if (error_number == cannot) {
      PyErr_Clear();
      return false;
    }
  }
  fail_naming(earlier_path);
}

// Writes all of the block, going on with the rest after a short write.
[[nodiscard]] bool write_all(const JobContext& job, const OpenFile& copy, Ref block,
                             Borrowed earlier_path) {
  for (;;) {
    Ref written = attempt(job, {os_function(job, job.names.write), copy.number(), block});
    if (!written) return copy_failed(job, FailedAt::copy, earlier_path);
    const Py_ssize_t count = PyNumber_AsSsize_t(written.get(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw HostError();
    written.reset();
    if (count >= require_status(PyObject_Size(block.get()))) return true;
    block = require(PySequence_GetSlice(block.get(), count, PY_SSIZE_T_MAX));
  }
}

// The picture's bytes, block by block, until a read gives none. Ctrl-C stops a large picture
// between two blocks.
[[nodiscard]] bool copy_blocks(const JobContext& job, const OpenFile& copy,
                               const OpenFile& source, Borrowed picture, Borrowed earlier_path) {
  Ref size = integer(kBlockSize);
  for (;;) {
    answer_signals();
    Ref block = attempt(job, {os_function(job, job.names.read), source.number(), size});
    if (!block) return copy_failed(job, FailedAt::picture, picture);
    if (!is_true(block)) return true;
    if (!write_all(job, copy, std::move(block), earlier_path)) return false;
  }
}

// The size of a stat result where it is a plain number, else nothing: only a batch's bound
// counts it.
std::uint64_t size_of(const JobContext& job, const Ref& status) {
  Ref size = attribute(status, job.names.st_size);
  if (PyInt_CheckExact(size.get())) return static_cast<std::uint64_t>(std::max(0L, PyInt_AS_LONG(size.get())));
  if (PyLong_CheckExact(size.get())) {
    const unsigned long long value = PyLong_AsUnsignedLongLongMask(size.get());
    if (PyErr_Occurred()) throw HostError();
    return value;
  }
  return 0;
}

// Fills the temporary through its own descriptor, as shutil.copy (or copy2, `keep_times`)
// would fill it by name: the bytes, then the permission bits (and the times), and with
// `sync` each, the bytes on the disk. Closes both descriptors. For a batch, `size` is the
// picture's.
[[nodiscard]] bool fill_temporary(const JobContext& job, const Temporary& temporary,
                                  OpenFile& copy, Borrowed picture, Borrowed earlier_path,
                                  bool keep_times, CopySync sync, std::uint64_t& size) {
  const JobNames& names = job.names;
  Ref source_number = attempt(job, {os_function(job, names.open), picture, integer(kPictureFlags)});
  if (!source_number) return copy_failed(job, FailedAt::picture, picture);
  OpenFile source(job, std::move(source_number));
  Ref status = attempt(job, {os_function(job, names.fstat), source.number()});
  if (!status) return copy_failed(job, FailedAt::picture, picture);
  const long mode = file_mode(job, status);
  // Refused before a byte is written, as shutil.copy refuses them: a device would be copied
  // until the disk is full.
  if (S_ISDIR(mode)) {
    set_errno_error(EISDIR, picture);
    return not_restored(job, FailedAt::picture);
  }
  if (!S_ISREG(mode)) {
    const Ref& format =
        S_ISFIFO(mode) ? job.texts.named_pipe_format : job.texts.not_regular_format;
    raise_special(job, format, picture);
    return not_restored(job, FailedAt::picture);
  }
  if (sync == CopySync::batch) size = size_of(job, status);

  if (!clone(job, copy, source, earlier_path) &&
      !copy_blocks(job, copy, source, picture, earlier_path)) {
    return false;
  }
  if (!attempt(job, {os_function(job, names.fchmod), copy.number(),
                     integer(mode & kPermissionBits)})) {
    fail_naming(earlier_path);
  }
  if (keep_times) {
    // Python 2.7 sets times by name only; the name is still our own temporary.
    Ref times = require(PyTuple_New(2));
    PyTuple_SET_ITEM(times.get(), 0, attribute(status, names.access_time).release());
    PyTuple_SET_ITEM(times.get(), 1, attribute(status, names.modification_time).release());
    if (!attempt(job, {os_function(job, names.utime), temporary.path(), std::move(times)})) {
      fail_naming(earlier_path);
    }
  }
  status.reset();
  if (sync == CopySync::each && !attempt(job, {os_function(job, names.fsync), copy.number()})) {
    fail_naming(earlier_path);
  }
  return close_naming(job, source, FailedAt::picture, picture) &&
         close_naming(job, copy, FailedAt::copy, earlier_path);
}

// Gives the filled temporary the earlier name, which must still be free: a hard link cannot
// replace anything. Without hard links, a rename after one more look.
[[nodiscard]] bool put_in_place(const JobContext& job, Temporary& temporary,
                                Borrowed earlier_path) {
  const JobNames& names = job.names;
  if (attempt(job, {os_function(job, names.link), temporary.path(), earlier_path})) {
    Ref kept = temporary.kept();
    call(job, {os_function(job, names.unlink), kept});
    return true;
  }
  const long error_number = pending_errno();
  if (error_number != EPERM && error_number != EOPNOTSUPP && error_number != ENOSYS) {
    return copy_failed(job, FailedAt::earlier_name, earlier_path);
  }
  PyErr_Clear();
  if (is_true(call(job, {path_function(job, names.lexists), earlier_path}))) {
    set_errno_error(EEXIST, earlier_path);
    return not_restored(job, FailedAt::earlier_name);
  }
  if (!attempt(job, {os_function(job, names.rename), temporary.path(), earlier_path})) {
    return copy_failed(job, FailedAt::earlier_name, earlier_path);
  }
  temporary.kept();
  return true;
}

}  // namespace

bool copy_whole(const JobContext& job, Borrowed picture, Borrowed earlier_path, CopySync sync,
                Borrowed leaving) {
  const JobNames& names = job.names;
  Ref copier = attribute(load(job, names.shutil), names.copy);
  const HostCopy kind = host_copy(job, copier.get());

  MadeTemporary made = make_temporary(job, earlier_path);
  Temporary temporary(job, std::move(made.path));
  OpenFile copy(job, std::move(made.descriptor));
  // An importer's copy adds nothing to the batch's bytes: its size is not known.
  std::uint64_t size = 0;
  if (kind == HostCopy::none) {
    if (!close_naming(job, copy, FailedAt::copy, earlier_path)) return false;
    if (!attempt(job, {std::move(copier), picture, temporary.path()})) {
      const bool about_temporary = rename_pending_error(temporary.path(), earlier_path);
      return not_restored(job,
                          about_temporary ? FailedAt::copy : importers_copy_side(job, picture));
    }
    if (sync == CopySync::each && !sync_by_name(job, temporary.path(), earlier_path)) {
      return false;
    }
  } else {
    copier.reset();
    if (!fill_temporary(job, temporary, copy, picture, earlier_path, kind == HostCopy::copy2,
                        sync, size)) {
      return false;
    }
  }
  if (sync == CopySync::batch) {
    // The temporary is the batch's once it has joined; until then a failure removes it.
    const bool at_once = join_batch(job, temporary.path(), earlier_path, leaving, size);
    temporary.kept();
    if (at_once) end_batch(job);
    return true;
  }
  return put_in_place(job, temporary, earlier_path);
}

bool sync_by_name(const JobContext& job, Borrowed temporary, Borrowed earlier_path) {
  const JobNames& names = job.names;
  Ref number = attempt(job, {os_function(job, names.open), temporary, integer(kSyncFlags)});
  if (!number) fail_naming(earlier_path);
  OpenFile synced(job, std::move(number));
  if (!attempt(job, {os_function(job, names.fsync), synced.number()})) fail_naming(earlier_path);
  return close_naming(job, synced, FailedAt::copy, earlier_path);
}

bool name_copy(const JobContext& job, Borrowed temporary_path, Borrowed earlier_path) {
  Temporary temporary(job, Ref::borrow(temporary_path.get()));
  return put_in_place(job, temporary, earlier_path);
}

}  // namespace pelorim
