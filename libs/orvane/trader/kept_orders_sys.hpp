#pragma once
// What the kept-orders database's files meet below SQLite: each system call
// SQLite's unix layer makes for a store is bounded (a call interrupted over
// and over is given up, where SQLite would retry it for good), and the call
// that failed is recorded with its file and errno, so a store's message says
// what failed (SQLite itself keeps no errno for a failed flush, and takes a
// lock call that fails for the system's reasons for another process's lock).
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

// The name of the VFS a store opens its database through: SQLite's `base`
// (empty: the default) with its files' failures recorded. Made once per base.
const char* vfs_over(const std::string& base);

// The store's calls on this thread from now until its end: bounded, and their
// first failure recorded (forgotten as a new step begins).
class Step {
 public:
  Step();
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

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
// An errno in words, with a full disk and a quota called so.
std::string errno_words(int err);

}  // namespace orvane::trader::exchange_trader::kept_orders_sys
