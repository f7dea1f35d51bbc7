#pragma once
// Captures engine log records for the duration of a test.

#include <mutex>
#include <string>
#include <vector>

#include "lx_core/log/log.hpp"

namespace testing_support {

struct CapturedRecord {
  lx_core::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(lx_core::log::Level level = lx_core::log::Level::Trace)
      : saved_filter_(lx_core::log::filter()) {
    lx_core::log::set_filter({level, {}});
    lx_core::log::set_sink([this](const lx_core::log::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() {
    lx_core::log::set_sink(nullptr);
    lx_core::log::set_filter(saved_filter_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  lx_core::log::Filter saved_filter_;
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

}  // namespace testing_support
