// The host's os functions as lines 32 and 35 call them, and their failures as a copy reports
// them: the IOError that Python's own file functions give, naming the file the user knows.
#pragma once
#include "job/job.h"

namespace pelorim {

Ref integer(long value);

// The st_mode of a stat result, which is dropped once it has been read when it is a
// temporary.
long file_mode(const JobContext& job, Operand&& status);

// os.<function> and os.path.<function>, looked up afresh: the function a call of the job names.
Ref os_function(const JobContext& job, Borrowed function);
Ref path_function(const JobContext& job, Borrowed function);

// os.<function>(argument) for clean-up code, which must not throw: whether it succeeded; on a
// failure its exception is pending.
bool os_call_quietly(const JobContext& job, Borrowed function, Borrowed argument) noexcept;

// The errno of the pending exception when it is an EnvironmentError that has one, else -1.
long pending_errno();

// Fails with the pending exception; an EnvironmentError with an errno becomes the IOError of
// `path` with that errno and message, the error `open(path)` would give.
[[noreturn]] void fail_naming(Borrowed path);

// Fails with the IOError of `path` for the errno `error_number` and its message.
[[noreturn]] void fail_with_errno(int error_number, Borrowed path);

// A pending error about `temporary` names `path` instead. Python 2.7 builds the message from
// the file name, so that changes with it.
void rename_pending_error(Borrowed temporary, Borrowed path);

}  // namespace pelorim
