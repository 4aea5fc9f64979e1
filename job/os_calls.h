// The host's os functions as lines 32 and 35 call them, and their failures as a copy reports
// them: the IOError that Python's own file functions give, naming the file the user knows.
#pragma once
#include "job/job.h"

namespace pelorim {

Ref integer(long value);

// The prefix and 16 random hex digits: a name of the target folder that no other run picks.
Ref random_name(const Ref& prefix);

// The system's syncfs: every file of the file system that holds the open file `descriptor`,
// and its journal, on the disk. The host's os module has no such call. 0, or the errno of the
// failure (ENOSYS where the system has none).
int sync_file_system(int descriptor);

// The st_mode of a stat result, which is dropped once it has been read when it is a
// temporary.
long file_mode(const JobContext& job, Operand&& status);

// os.<function> and os.path.<function>, looked up afresh: the function a call of the job names.
Ref os_function(const JobContext& job, Borrowed function);
Ref path_function(const JobContext& job, Borrowed function);

// os.<function>(argument) for clean-up code, which must not throw: whether it succeeded; on a
// failure its exception is pending.
bool os_call_quietly(const JobContext& job, Borrowed function, Borrowed argument) noexcept;

// The pending exception as an EnvironmentError, normalised and still pending; null when it is
// another kind.
PyEnvironmentErrorObject* pending_environment_error();

// The errno of the pending exception when it is an EnvironmentError that has one, else -1.
long pending_errno();

// The pending exception, an EnvironmentError with an errno, becomes the IOError of `path` with
// that errno and message, the error `open(path)` would give; any other stays as it is.
void name_pending_error(Borrowed path);

// Fails with name_pending_error's error.
[[noreturn]] void fail_naming(Borrowed path);

// The IOError of `path` for the errno `error_number` and its message, made pending.
void set_errno_error(int error_number, Borrowed path);

// Whether the pending exception is an EnvironmentError whose file name equals `path`. The
// comparison runs with the exception set aside; its own failure replaces it and throws.
bool pending_error_names(Borrowed path);

// A pending error about `temporary` names `path` instead, and the answer is whether it did.
// Python 2.7 builds the message from the file name, so that changes with it.
bool rename_pending_error(Borrowed temporary, Borrowed path);

}  // namespace pelorim
