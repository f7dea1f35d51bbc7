#pragma once
// Logging facade. Every record carries a target (the module path of its
// writer, such as "lx_core::domain::exchanges::common"), a level and a
// message of one line. The level check is one relaxed atomic load in the
// common case, so messages are only formatted when some sink wants them.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lx_core::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;  // source file of the call site, or nullptr
  int line;          // its line, or 0
  std::string_view run{};  // the label of the run it was written for, or empty
};

using Sink = std::function<void(const Record&)>;

// Installs the process-wide sink (nullptr removes it). Thread-safe.
void set_sink(Sink sink);
// Installs `sink` only when no sink is installed; false otherwise. Thread-safe.
bool try_set_sink(Sink sink);
// The installed sink (empty when none), so a temporary sink can put it back.
Sink current_sink();

// Per-target filter: the longest rule whose prefix matches the target at a
// "::" boundary (or whole) decides; otherwise `default_level`.
struct Filter {
  Level default_level = Level::Off;
  std::vector<std::pair<std::string, Level>> rules;
};
void set_filter(Filter filter);
Filter filter();
// The level `filter` lets records of `target` through at.
Level level_for(const Filter& filter, std::string_view target) noexcept;

// Holds back the records this thread writes while it lives; the outermost
// one writes them, in order, as it ends. A thread that holds a lock another
// thread may wait on while holding what the sink needs (a Python sink needs
// the interpreter lock) makes one before taking the lock, so that it logs
// only once the lock is released.
class HoldRecords {
 public:
  HoldRecords() noexcept;
  ~HoldRecords();
  HoldRecords(const HoldRecords&) = delete;
  HoldRecords& operator=(const HoldRecords&) = delete;
};

// Labels the records this thread writes while it lives with the run they are
// of (the innermost scope's label wins; an empty label is none). Work done
// for a run on a shared thread (the pool, the I/O threads) opens one where
// it starts, with the label the run gave it.
class RunScope {
 public:
  explicit RunScope(std::shared_ptr<const std::string> label) noexcept;
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  std::shared_ptr<const std::string> before_;
};
// The label of the innermost RunScope on this thread, or null: what work
// handed to another thread carries along.
const std::shared_ptr<const std::string>& current_run() noexcept;

// Writes each line feed of the message as a backslash and an "n" (a carriage return as a
// backslash and an "r"), so that every record is one line whatever text it carries (a reply
// body, a traceback). Every record written through the facade has this done.
void one_line(std::string& message);

namespace detail {
extern std::atomic<int> g_max_level;
bool target_enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string message, const char* file, int line);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::target_enabled(level, target);
}

inline void write(Level level, std::string_view target, std::string message, const char* file = nullptr,
                  int line = 0) {
  detail::write(level, target, std::move(message), file, line);
}

}  // namespace lx_core::log

// LX_LOG(Level, target, message-expression): the message expression is only
// evaluated when the record would be delivered.
#define LX_LOG(level_, target_, ...)                                              \
  do {                                                                            \
    if (::lx_core::log::enabled(::lx_core::log::Level::level_, (target_)))        \
      ::lx_core::log::write(::lx_core::log::Level::level_, (target_), (__VA_ARGS__), __FILE__, __LINE__); \
  } while (0)
#define LX_ERROR(target_, ...) LX_LOG(Error, target_, __VA_ARGS__)
#define LX_WARN(target_, ...) LX_LOG(Warn, target_, __VA_ARGS__)
#define LX_INFO(target_, ...) LX_LOG(Info, target_, __VA_ARGS__)
#define LX_DEBUG(target_, ...) LX_LOG(Debug, target_, __VA_ARGS__)
#define LX_TRACE(target_, ...) LX_LOG(Trace, target_, __VA_ARGS__)
