#pragma once
// Captures engine log records for the duration of a test.
//
// The sink owns the buffer it writes to, so an engine thread that logs while
// (or just after) the capture is torn down never writes freed memory.
//
// Each record carries the moment the engine wrote it: the sink runs in the
// writing thread, so a record written before an engine wait began is stamped
// before it, and one written after it ended is stamped after it. The gap
// between two such records bounds the engine's own wait, whatever the
// peers' scheduling.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lx_core/log/log.hpp"

namespace testing_support {

struct CapturedRecord {
  lx_core::log::Level level;
  std::string target;
  std::string message;
  std::chrono::steady_clock::time_point at;  // when the engine wrote it
  std::string run;                            // the label of its run, or empty
};

class LogCapture {
 public:
  using Record = CapturedRecord;

  explicit LogCapture(lx_core::log::Level level = lx_core::log::Level::Trace)
      : saved_filter_(lx_core::log::filter()), buf_(std::make_shared<Buffer>()) {
    lx_core::log::set_filter({level, {}});
    lx_core::log::set_sink([buf = buf_](const lx_core::log::Record& r) {
      std::lock_guard lock(buf->mu);
      // Stamped under the lock: the records' order is their stamps' order.
      buf->records.push_back({r.level, std::string(r.target), std::string(r.message), std::chrono::steady_clock::now(),
                              std::string(r.run)});
    });
  }
  ~LogCapture() {
    lx_core::log::set_sink(nullptr);
    lx_core::log::set_filter(saved_filter_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(buf_->mu);
    return buf_->records;
  }
  void clear() {
    std::lock_guard lock(buf_->mu);
    buf_->records.clear();
  }

 private:
  struct Buffer {
    std::mutex mu;
    std::vector<CapturedRecord> records;
  };
  lx_core::log::Filter saved_filter_;
  std::shared_ptr<Buffer> buf_;
};

}  // namespace testing_support
