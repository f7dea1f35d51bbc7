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

#include <chrono>
#include <mutex>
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

// The call to its files a thread is in (within its steps), as another thread
// names one that does not come back.
class Watch {
 public:
  struct Call {
    std::string call;  // "flush", "write", "lock", ...
    std::string file;
    std::chrono::steady_clock::duration in_it;
  };
  // The call in progress, if any.
  std::optional<Call> current() const;

 private:
  friend struct Calling;
  mutable std::mutex mu_;
  const char* call_ = nullptr;
  char file_[4096] = {};
  std::chrono::steady_clock::time_point since_;
};
// The calls of this thread's steps from now on are watched by `watch` (none:
// not watched).
void watch_this_thread(Watch* watch);
// The same as the thread's step begins a call of `call` to `file` (an
// "-shm" appended with `shm`), until its end.
struct Calling {
  Calling(const char* call, const char* file, bool shm = false);
  ~Calling();
  Calling(const Calling&) = delete;
  Calling& operator=(const Calling&) = delete;

 private:
  Watch* watch_;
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
// The failure as one fault is known, whatever step or file met it: its call
// and errno.
std::string known_as(const Failure& f);
// An errno in words, with a full disk and a quota called so.
std::string errno_words(int err);

}  // namespace orvane::trader::exchange_trader::kept_orders_sys
