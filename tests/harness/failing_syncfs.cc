// A stand-in for the system's syncfs that fails, loaded before the C library (LD_PRELOAD) by
// the tests of a batch's failing sync: with the errno that PELORIM_SYNCFS_ERRNO gives (EIO
// when it is unset), ENOSYS standing for a system without the call.
#include <cerrno>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int syncfs(int) {
  const char* number = std::getenv("PELORIM_SYNCFS_ERRNO");
  errno = number != nullptr ? std::atoi(number) : EIO;
  return -1;
}
