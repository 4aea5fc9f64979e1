#include "job/not_restored.h"

#include "job/batch.h"
#include "job/os_calls.h"
#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"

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

namespace {

// The error's words and the file it names, where it names one.
struct FailureWords {
  Ref words;
  Ref about;
};

// Takes the pending exception.
FailureWords take_failure() {
  FailureWords taken;
  PyEnvironmentErrorObject* error = pending_environment_error();
  // A descriptor's close on the way out may have put a failure of its own in its place.
  if (error == nullptr) throw HostError();
  SetAside failure;
  // The host's own words where the error has them, else what the error says of itself.
  PyObject* message = error->strerror;
  taken.words = Ref::borrow(message != nullptr && message != Py_None
                                ? message
                                : reinterpret_cast<PyObject*>(error));
  if (error->filename != nullptr && error->filename != Py_None) {
    taken.about = Ref::borrow(error->filename);
  }
  return taken;
}  // the exception goes here, with nothing pending

// The words of the picture's line: the error's words, then the file it names.
Ref words_of(const JobContext& job, FailureWords failure) {
  if (!failure.about) return std::move(failure.words);
  return call(job, {attribute(job.texts.failure_about_format, job.names.format), failure.words,
                    failure.about});
}

}  // namespace

void report_not_restored(const JobContext& job) {
  const JobNames& names = job.names;
  FailureWords failure = take_failure();
  end_batch(job);
  Ref words = words_of(job, std::move(failure));
  say(job, call(job, {attribute(job.texts.not_restored_format, names.format),
                      add_one(job, load(job, names.i)), load(job, names.num),
                      load(job, names.name), words}));
}

Ref not_restored_line(const JobContext& job, Borrowed position, Borrowed total, Borrowed name) {
  Ref words = words_of(job, take_failure());
  return call(job, {attribute(job.texts.not_restored_format, job.names.format),
                    add_one(job, position), total, name, words});
}

}  // namespace pelorim
