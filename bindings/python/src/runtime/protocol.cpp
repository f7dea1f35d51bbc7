/*
 * Keeps two constant tables of handler descriptions and derives everything else from them by
 * matching run bits and names. check_handler_object walks a table, has a Python helper sort each
 * attribute of the object by kind, and gathers all mismatches into one message. add_protocols
 * groups the same entries by their run bits and hands them to Python, which makes the classes set
 * on the module. failure_ends_run searches both tables by name. A change to an entry therefore
 * changes the check, the generated classes and the failure handling together.
 */
#include "runtime/protocol.hpp"

#include <iterator>
#include <vector>

#include <nanobind/stl/string.h>

#include "bridge/at_import.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace {

// Both bits together (1 | 2 = 3), so `e.runs & run` is nonzero for a backtest as well as for a
// live run.
constexpr std::uint8_t kRuns = kBacktestRun | kLiveRun;
// A macro rather than a constant, because it is pasted between adjacent string literals to form
// one parameter text; it is undefined again after the tables.
#define ORVANE_DATA_MAP "dict[str, list[dict[str, str]]]"

// Entries are positional, in the order of HandlerEntry's fields, the last number being on_request.
// on_datasource_interval has runs 16 and on_request 3: a run with the data-series bit requires it,
// while a plain backtest (1) only checks its kind if it is there. resync_ringbuffer has 0 in both,
// so check_handler_object skips it for every run. The order here is also the order of names in the
// error message and of handlers within a Protocol class.
constexpr HandlerEntry kStrategy[] = {
    {"on_init", true, kRuns, true, "trader: StrategyTrader", "object",
      "Called once as the run starts, before any data; a failure ends the run.", 0},
    {"on_order_update", true, kRuns, false, "trader: StrategyTrader, update: orvane.models.OrderUpdate", "object",
      "Called with every event of the run's orders (in a live run, of the account's).", 0},
    {"on_backtest_complete", true, kBacktestRun, false, "trader: StrategyTrader", "object",
      "Called once after the last row of a backtest.", 0},
    {"on_active_order_interval", true, kLiveRun, false,
      "trader: StrategyTrader, orders: list[orvane.models.ActiveOrder]", "object",
      "Called every `active_order_interval` seconds of a live run (the active-order timer) with the open orders.", 0},
    {"on_datasource_interval", true, kDataSeriesRun, false,
      "trader: StrategyTrader, topic: str, rows: list[dict[str, str]]", "object",
      "Called with every new row of a data-series topic (a run with `datasource_topics`).", kRuns},
    {"on_candle_closed", true, kRuns, false, "trader: StrategyTrader, topic: str, symbol: orvane.models.Symbol",
      "object", "Called for every closed candle of a candle topic, after update_ringbuffer and update_split_ringbuffer "
      "have taken its row.", 0},
    {"set_param", true, 0, false, "identifier: str, value: str", "object",
      "Called by Runtime.set_param with its two texts.", kRuns},
    {"initialize_ringbuffer", true, kRuns, true, "topics: list[str], count: int, data_map: " ORVANE_DATA_MAP, "object",
      "Called once after on_init with the run's topics (candle topics, then data series), `data_count` and the "
      "rows of history of every topic, oldest first; the return value is not used, a failure ends the run.", 0},
    {"initialize_split_ringbuffer", true, kRuns, true, "topics: list[str], count: int, data_map: " ORVANE_DATA_MAP,
      "object", "Called right after initialize_ringbuffer with the same three arguments, for a second store of rows the "
      "strategy keeps (or none: return at once); the return value is not used, a failure ends the run.", 0},
    {"update_ringbuffer", true, kRuns, false, "topic: str, rows: list[dict[str, str]]", "object",
      "Called with every new row of every topic, before its candle or data handler; the return value is not used.", 0},
    {"update_split_ringbuffer", true, kRuns, false, "topic: str, rows: list[dict[str, str]]", "bool",
      "Called after update_ringbuffer with the same rows; returns a bool (in a live run, True means the rows of a "
      "data series need no on_datasource_interval).", 0},
    {"resync_ringbuffer", true, 0, false, "topics: list[str], data_map: " ORVANE_DATA_MAP,
      "collections.abc.Sequence[bool]", "Not called by the runtime.", 0},
    {"resync_split_ringbuffer", true, kLiveRun, false, "topics: list[str], data_map: " ORVANE_DATA_MAP,
      "collections.abc.Sequence[bool]",
      "Called in a live run after the data stream reconnected, right after replace_data_map, with every topic and "
      "the reloaded rows; it must return a sequence of bool (one a topic), whose values are not used.", 0},
    {"on_shutdown", false, kRuns, false, "", "None", "Called (not awaited) once as the run ends.", 0},
    {"retrieve_data_map", false, kLiveRun, false, "", ORVANE_DATA_MAP,
      "Called (not awaited) in a live run when its data is resynchronised; returns the strategy's rows per topic, "
      "whose rows newer than the data service's follow them in the new map.", 0},
    {"replace_data_map", false, kLiveRun, false, "data_map: " ORVANE_DATA_MAP, "None",
      "Called (not awaited) in a live run with the resynchronised rows per topic.", 0},
    {"on_periodic_resync", true, kPeriodicResyncRun, false, "trader: StrategyTrader", "object",
      "Called in a live run with `periodic_resync` after every hourly resynchronisation of its data.", kLiveRun},
    {"replace_data_map_topic", false, 0, false, "data_map: " ORVANE_DATA_MAP ", topic: str", "None",
      "Called (not awaited) by StrategyTrader.resync_data_map in a live run with the reloaded rows of one topic.", kLiveRun},
    {"replace_split_data_map_topic", false, 0, false, "data_map: " ORVANE_DATA_MAP ", topic: str", "None",
      "Called (not awaited) after replace_data_map_topic with the same rows.", kLiveRun},
};

// These handlers take no trader argument. Names that also stand in kStrategy need the same
// ends_run in both tables, since failure_ends_run looks a handler up by name alone.
constexpr HandlerEntry kManager[] = {
    {"on_init", true, kManagerRun, true, "", "object", "Called once as the run starts; a failure ends the run.", 0},
    {"on_order_update", true, kManagerRun, false, "update: orvane.models.OrderUpdate", "object",
      "Called with every update of an order of the exchange accounts.", 0},
    {"on_active_order_interval", true, kManagerRun, false, "orders: list[orvane.models.ActiveOrder]", "object",
      "Called every `active_order_interval` seconds (the active-order timer) with the open orders.", 0},
    {"set_param", true, 0, false, "identifier: str, value: str", "object",
      "Called by ManagerRuntime.set_param with its two texts.", kManagerRun},
};

#undef ORVANE_DATA_MAP

// "trader, topic, symbol": the names of a parameter list.
std::string parameter_names(std::string_view params) {
  // Copies characters up to each top-level colon, then skips the annotation until the next
  // top-level comma. For "topic: str, rows: list[dict[str, str]]" the comma inside dict[...] is
  // met at depth 2 and ignored, which gives "topic, rows". Only square brackets are counted, so an
  // annotation with a comma inside other brackets would be split there.
  std::string out;
  int depth = 0;
  bool in_name = true;
  for (char c : params) {
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (depth == 0 && c == ',') {
      out += ", ";
      in_name = true;
      continue;
    }
    if (depth == 0 && c == ':') in_name = false;
    if (in_name && c != ' ') out += c;
  }
  return out;
}

// Three items give "a, b and c": the last one is preceded by " and ", the others by a comma. One
// item is returned as it is, and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}


}  // namespace

std::span<const HandlerEntry> strategy_handlers() { return kStrategy; }

std::span<const HandlerEntry> manager_handlers() { return kManager; }

// The strategy's table is searched first and the first match decides. A name found in neither
// table does not end the run.
bool failure_ends_run(std::string_view name) {
  for (const auto& table : {strategy_handlers(), manager_handlers()})
    for (const HandlerEntry& e : table)
      if (e.name == name) return e.ends_run;
  return false;
}

namespace {
// Sorts the attributes of a handler object (see check_handler_object):
// orvane/_runtime/check.py.
const bridge::MadeAtImport g_kind_of{[] {
  // release() gives up the nb::object's ownership without dropping the reference, so the returned
  // pointer carries a reference of its own.
  return nb::object(nb::module_::import_("orvane._runtime.check").attr("kind_of")).release().ptr();
}};
}  // namespace

std::string check_handler_object(nb::handle object, std::span<const HandlerEntry> table, std::uint8_t run,
                                 std::string_view run_text, std::string_view protocol) {
  const nb::handle kind_of = g_kind_of.get();
  // Faults are collected by sort instead of returning at the first, so that one message covers the
  // whole object.
  std::vector<std::string> missing, not_callable, not_coroutine, not_plain;
  for (const HandlerEntry& e : table) {
    const bool required = (e.runs & run) != 0;
    // A handler this run neither calls nor may be asked to call is not looked at, so it may be
    // missing or of any kind.
    if (!required && (e.on_request & run) == 0) continue;
    // "missing", "not callable" and "coroutine" are the texts told apart here; any other counts as
    // a plain method. These strings must stay in step with what kind_of returns.
    const auto kind = nb::cast<std::string>(kind_of(object, e.name));
    if (kind == "missing") {
      // An absent handler that is called only on request is no fault; one that is present still
      // goes through the kind checks below.
      if (required) missing.push_back(std::string(e.name) + "(" + parameter_names(e.params) + ")");
    } else if (kind == "not callable") {
      not_callable.push_back(e.name);
    } else if (e.awaited != (kind == "coroutine")) {
      (e.awaited ? not_coroutine : not_plain).push_back(e.name);
    }
  }
  if (missing.empty() && not_callable.empty() && not_coroutine.empty() && not_plain.empty()) return {};
  std::vector<std::string> faults;
  if (!missing.empty())
    faults.push_back("it lacks " + joined(missing));
  if (!not_callable.empty())
    faults.push_back(joined(not_callable) + (not_callable.size() == 1 ? " is" : " are") + " not callable");
  if (!not_coroutine.empty())
    faults.push_back(joined(not_coroutine) + (not_coroutine.size() == 1 ? " is" : " are") +
                     " awaited, so must be written `async def`");
  if (!not_plain.empty())
    faults.push_back(joined(not_plain) + (not_plain.size() == 1 ? " is" : " are") +
                     " called without being awaited, so must be written `def`, not `async def`");
  // With one missing handler the text reads "The Foo object cannot be connected for a backtest: it
  // lacks on_init(trader).", followed by the pointer to the Protocol class. Several faults are
  // separated by semicolons.
  std::string out = "The " + nb::cast<std::string>(object.type().attr("__qualname__")) + " object cannot be connected for " +
                    std::string(run_text) + ": ";
  for (std::size_t i = 0; i < faults.size(); ++i) out += (i == 0 ? "" : "; ") + faults[i];
  out += ". " + std::string(protocol) + " lists the handlers and their arguments.";
  return out;
}

void add_protocols(nb::handle module, const char* module_name, std::span<const HandlerEntry> table,
                   std::span<const ProtocolClass> protocols) {
  // The union of the bits these classes deal with; bits of an entry outside it are ignored when
  // the entry is matched to a class.
  std::uint8_t all = 0;
  for (const ProtocolClass& p : protocols) all |= p.runs;
  nb::list classes;
  for (const ProtocolClass& p : protocols) {
    // The match is exact after masking. With classes of runs 3 and 1, the union is 3: on_init (3)
    // goes to the first, on_backtest_complete (1) to the second, and on_active_order_interval (2)
    // to neither. An entry whose bits all lie outside the union masks to 0 and lands only in a
    // class whose runs are 0.
    nb::list handlers;
    for (const HandlerEntry& e : table)
      if ((e.runs & all) == p.runs) handlers.append(nb::make_tuple(e.awaited, e.name, e.params, e.result, e.doc));
    // The base goes over as a name, or None, because the class objects do not exist until
    // make_protocols returns.
    classes.append(nb::make_tuple(p.name, p.base ? nb::object(nb::str(p.base)) : nb::none(), p.doc, handlers));
  }
  // orvane/_runtime/protocols.py
  const auto made = nb::cast<nb::dict>(
      nb::module_::import_("orvane._runtime.protocols").attr("make_protocols")(module_name, classes));
  // make_protocols must return an entry under every name in the list; a name it leaves out raises
  // KeyError here.
  for (const ProtocolClass& p : protocols) module.attr(p.name) = made[p.name];
}

}  // namespace orvane::bindings::runtime
