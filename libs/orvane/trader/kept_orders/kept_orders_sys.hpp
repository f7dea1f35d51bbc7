#pragma once
// The system calls SQLite's unix layer makes for a kept-orders store, bounded
// process-wide (a call interrupted over and over is given up, where SQLite
// would retry it for good), and the record of the first that failed in a
// store's step with its errno, so a store's message says what failed
// (SQLite itself keeps no errno for a failed flush, and takes a lock call
// that fails for the system's reasons for another process's lock). The
// file a failure was of is joined to it by the store's VFS
// (kept_orders_vfs.hpp).
//
// Only the threads inside a `Step` are bounded and recorded; every other
// user of SQLite in the process meets its calls exactly as before.

#include <optional>
#include <string>

namespace orvane::trader::exchange_trader::kept_orders_sys {

// The most times, and the longest, an interrupted call (EINTR) is made again
// before it is given up as failed.
inline constexpr int kMaxInterrupted = 10000;
inline constexpr int kMaxInterruptedMs = 1000;

// The unix layer's system calls replaced by their bounded forms, once per
// process. SQLite allows it only while no thread is inside SQLite: called as
// the process starts (the Python module's import), and otherwise at the
// first store's open.
void install();

// The store's calls on this thread from now until its end: bounded, and their
// first failure recorded (forgotten as a new step begins).
class Step {
 public:
  Step();
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

// What the VFS joins to this thread's record: whether the thread is in a
// step; how many system-call failures the step has noted so far (a
// method's `before`).
bool in_step();
unsigned calls_noted();
// A VFS method's `call` on `file` (its "-shm" with `shm`) failed: a
// system-call failure noted beneath it since `before` is joined to the file;
// without one it is the step's failure, with `err`, unless one is recorded
// already.
void note_file_failure(const char* call, const char* file, bool shm, int err, unsigned before);
// A lock the method was refused as another's: a lock call beneath it since
// `before` that failed for the system's reasons is joined to the file.
void note_lock_refused(const char* file, bool shm, unsigned before);
// Whether a lock call has failed for the system's reasons in this step.
bool lock_failed();

// The failure recorded on this thread in the current step.
struct Failure {
  std::string call;  // "write", "flush", "open", "lock", ...
  std::string file;  // the path it was made on (empty: not known)
  int err = 0;
  int interrupted = 0;  // > 0: given up after this many interruptions
  bool lock = false;    // a lock call that failed for the system's reasons
};
std::optional<Failure> failure();
// The failure in words: "flush of <file>: the disk is full (No space left on
// device)", "lock of <file>: No locks available (ENOLCK)", ...
std::string describe(const Failure& f);
// The failure as one fault is known, whatever step or file met it: its call
// and errno.
std::string known_as(const Failure& f);
// An errno in words, with a full disk and a quota called so.
std::string errno_words(int err);

}  // namespace orvane::trader::exchange_trader::kept_orders_sys
