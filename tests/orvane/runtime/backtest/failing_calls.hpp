#pragma once
// System calls on one path that fail as a test asks: the test executable
// stands in for open, stat, fstat, flock, pread, read, write and fsync,
// and while a FailingCall is alive the calls of its kind on its path (or on
// a descriptor open on it; a write or flush on any file of its folder, such
// as its temporary file) fail with its errno; every other call goes
// through to the system.
// Not under ThreadSanitizer: its run-time calls mmap and open through the
// executable's own symbols before it has started, so a stand-in there
// would run instrumented code too early. The tests that use it skip.

#include <string>

namespace orvane::runtime::testing_calls {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kStandsIn = false;
#else
inline constexpr bool kStandsIn = true;
#endif

enum class Call { Open, Stat, Lock, Read, Write, Flush };

class FailingCall {
 public:
  // The calls of `call` on `path` fail with `error`, after the first `skip`
  // of them.
  FailingCall(Call call, std::string path, int error, int skip = 0);
  ~FailingCall();
  FailingCall(const FailingCall&) = delete;
  FailingCall& operator=(const FailingCall&) = delete;
  // How many calls failed.
  int failed() const;
};

}  // namespace orvane::runtime::testing_calls
