#include "job/not_restored.h"

#include "job/os_calls.h"
#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"
#include "runtime/print.h"

#include <cerrno>

namespace pelorim {

namespace {

// A name or a size that the target file system cannot take, or a name taken since line 32
// found it free: the next picture's earlier name may do.
constexpr long kEarlierNameErrors[] = {ENAMETOOLONG, EILSEQ, EINVAL, EFBIG, EEXIST};

bool is_earlier_name_error(long error_number) {
  for (const long refused : kEarlierNameErrors) {
    if (error_number == refused) return true;
  }
  return false;
}

// Whether the pending exception is a shutil.SpecialFileError, the class looked up with the
// exception set aside.
bool is_special_file_error(const JobContext& job) {
  SetAside pending;
  Ref kind = attribute(load(job, job.names.shutil), job.names.SpecialFileError);
  pending.restore();
  return PyErr_ExceptionMatches(kind.get()) != 0;
}

}  // namespace

bool goes_on_past(const JobContext& job, FailedAt where) {
  if (!job.run.keep_going) return false;
  switch (where) {
    case FailedAt::picture:
      return PyErr_ExceptionMatches(PyExc_EnvironmentError) != 0;
    case FailedAt::earlier_name:
      return is_earlier_name_error(pending_errno());
    case FailedAt::copy:
      return pending_errno() == EFBIG;
  }
  return false;
}

bool not_restored(const JobContext& job, FailedAt where) {
  if (!goes_on_past(job, where)) throw HostError();
  return false;
}

FailedAt importers_copy_side(const JobContext& job, Borrowed picture) {
  if (job.run.keep_going && (pending_error_names(picture) || is_special_file_error(job))) {
    return FailedAt::picture;
  }
  return FailedAt::copy;
}

void report_not_restored(const JobContext& job) {
  const JobNames& names = job.names;
  const JobTexts& texts = job.texts;
  Ref words;
  Ref about;
  {
    PyEnvironmentErrorObject* error = pending_environment_error();
    // A descriptor's close on the way out may have put a failure of its own in its place.
    if (error == nullptr) throw HostError();
    SetAside failure;
    // The host's own words where the error has them, else what the error says of itself.
    PyObject* message = error->strerror;
    words = Ref::borrow(message != nullptr && message != Py_None
                            ? message
                            : reinterpret_cast<PyObject*>(error));
    if (error->filename != nullptr && error->filename != Py_None) {
      about = Ref::borrow(error->filename);
    }
  }  // the exception goes here, with nothing pending
  if (about) words = call(job, {attribute(texts.failure_about_format, names.format), words, about});
  print_line(call(job, {attribute(texts.not_restored_format, names.format),
                        add_one(job, load(job, names.i)), load(job, names.num),
                        load(job, names.name), words}));
}

}  // namespace pelorim
