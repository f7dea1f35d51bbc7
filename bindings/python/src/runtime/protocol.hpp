#pragma once
// The handlers a strategy (or the manager's handler object) defines: one
// table per runtime, from which come the check `connect` makes, the Protocol
// classes of the module and their stubs, and which failures end a run.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::bindings::runtime {

// The runs that call a handler (bits of HandlerEntry::runs).
enum RunKind : std::uint8_t {
  kBacktestRun = 1,
  kLiveRun = 2,
  kPeriodicResyncRun = 4,  // a live run with periodic_resync
  kManagerRun = 8,
  kDataSeriesRun = 16,  // a backtest or live run with datasource_topics
};

struct HandlerEntry {
  const char* name;
  bool awaited;          // a coroutine function; else a plain method
  std::uint8_t runs;     // the runs that call it, whose connect refuses a strategy without it
  bool ends_run;         // a failure ends the run (the run cannot go on without it)
  const char* params;    // its parameters after self, as the Protocol shows them
  const char* result;    // what it returns, as the Protocol shows it
  const char* doc;
  // The runs that call it only on the caller's request (Runtime.set_param,
  // StrategyTrader.resync_data_map, a setting of the run): it need not
  // exist, but where it does its kind is checked.
  std::uint8_t on_request;
};

// The strategy's handlers (Runtime) and the manager's handler object's
// (ManagerRuntime).
std::span<const HandlerEntry> strategy_handlers();
std::span<const HandlerEntry> manager_handlers();

// Whether a failure of the handler `name` ends the run.
bool failure_ends_run(std::string_view name);

// With the lock held: what is wrong with `object` as the handler object of a
// run of kind `run` (bits of RunKind), as one message naming every missing
// handler and every handler of the wrong kind; empty when nothing is.
// `run_text` names the run ("a backtest"), `protocol` the Protocol class that
// lists the handlers.
std::string check_handler_object(nanobind::handle object, std::span<const HandlerEntry> table, std::uint8_t run,
                                 std::string_view run_text, std::string_view protocol);

// With the lock held: adds to `module` (named `module_name`) the Protocol
// classes of `table`: one per `protocols` entry, holding the handlers whose
// runs are exactly its bits (any of them, for a class without a base).
struct ProtocolClass {
  const char* name;
  const char* base;  // another class of the same list, or nullptr
  std::uint8_t runs;
  const char* doc;
};
void add_protocols(nanobind::handle module, const char* module_name, std::span<const HandlerEntry> table,
                   std::span<const ProtocolClass> protocols);

}  // namespace orvane::bindings::runtime
