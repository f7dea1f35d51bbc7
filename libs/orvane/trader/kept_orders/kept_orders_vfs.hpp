#pragma once
// The VFS a kept-orders store opens its database through: SQLite's own,
// with each failure of a file method joined to its file in the record of
// the store's step (kept_orders_sys.hpp), and the call a store's thread is
// in watched, so that another thread can name one that does not come back.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::trader::exchange_trader::kept_orders_vfs {

// The name of the VFS a store opens its database through: SQLite's `base`
// (empty: the default) with its files' failures recorded. Made once per base.
const char* vfs_over(const std::string& base);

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

}  // namespace orvane::trader::exchange_trader::kept_orders_vfs
