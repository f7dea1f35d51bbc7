#pragma once
// The one rule for a failing handler: its first failure is logged with the
// Python traceback; repeats of the same failure (same handler, same text)
// are counted and told at most once a minute, and what is left untold when
// the run ends. Whether the run goes on is the handler's (failure_ends_run).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nanobind/nanobind.h>

#include "bridge/gil.hpp"
#include "lx_core/utils/error.hpp"
#include "runtime/protocol.hpp"

namespace orvane::bindings::runtime {

class HandlerFailures {
 public:
  // The distinct failure texts of one handler told each with its traceback;
  // further ones are counted together.
  static constexpr std::size_t kTextsPerHandler = 10;
  static constexpr std::chrono::seconds kPeriod{60};

  // With the lock held: a failure of `handler` with `text` ("ValueError: x"
  // or a description of a wrong result); `exception` (may be null) gives the
  // traceback of a first failure. Returns the text of the error the failure
  // becomes: a failure that ends the run is not logged, its error (which
  // start() raises) is its one report and carries the traceback.
  std::string report(std::string_view handler, const std::string& text, nanobind::handle exception);
  // Tells the repeats not told yet and forgets every failure (a run's end).
  void flush();
  // The label its records carry (lx_core::log::RunScope); set before use.
  void set_run(std::shared_ptr<const std::string> run) { run_ = std::move(run); }
  // With the lock held: the exception of the handler whose failure ended
  // the run, when `run_error` (the run's error text) is that failure's, or
  // None. Taken once.
  nanobind::object take_ending_exception(std::string_view run_error);

  // The clock of every policy, moved on by tests.
  static std::chrono::steady_clock::time_point now();
  static void advance_clock(std::chrono::milliseconds by);

 private:
  struct Count {
    std::uint64_t untold = 0;
    std::chrono::steady_clock::time_point told;
  };
  std::shared_ptr<const std::string> run_;
  std::mutex mutex_;
  // By handler and text; the text "" counts the failures past the first
  // kTextsPerHandler texts of a handler.
  std::map<std::pair<std::string, std::string>, Count, std::less<>> counts_;
  std::map<std::string, std::size_t, std::less<>> texts_;
  // The last failure that ended a run: its error text and its exception.
  std::string ending_text_;
  bridge::PyRef ending_exception_;
};

// "An error occurred while calling Python's `<name>` handler: "
std::string handler_message(std::string_view name);

// What the engine gets of a reported failure of handler `name`: the error
// (the handler message and `text`) when the failure ends the run or when
// the caller needs the handler's answer; otherwise a success that reads as
// "nothing done" (no result, false), and the run goes on.
template <class T>
lx_core::Res<T> after_failure(std::string_view name, const std::string& text) {
  if constexpr (std::is_same_v<T, lx_core::Unit> || std::is_same_v<T, bool>) {
    if (!failure_ends_run(name)) return T{};
  }
  return lx_core::fail(handler_message(name) + text);
}

// With the lock held: raises `text`, the error of a run, as Exception; the
// handler exception whose failure ended the run, when one did, is its
// __cause__ (its own traceback kept).
[[noreturn]] void raise_run_error(const std::string& text, HandlerFailures& failures);

// With the lock held: whether a handler raising `exception` asks that the
// program end rather than fails: KeyboardInterrupt, SystemExit, or the
// debugger's quit (bdb.BdbQuit, pdb's `q`). asyncio would let the first two
// out of the loop; the run stops for any of them, and start() raises it.
bool ends_program(nanobind::handle exception);

// With the lock held: raises TypeError unless `result`, what the handler
// `name` returned, can be awaited.
void require_awaitable(nanobind::handle result, std::string_view name);

}  // namespace orvane::bindings::runtime
