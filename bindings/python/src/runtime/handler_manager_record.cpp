// The manager runtime's handler record over one handler object: the fields
// it shares with the runtime's record are that record's own; its on_init
// takes no argument, and its order updates and active orders come without a
// StrategyTrader.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/handler_awaited.hpp"
#include "runtime/handler_fields.hpp"
#include "runtime/handler_order_updates.hpp"

namespace orvane::bindings::runtime {

using namespace handler_detail;

// Fills the manager's record from two sources: fields taken over from a runtime record built on
// the same `shared`, and fields made here for the manager's own signatures. Both kinds therefore
// work on one strategy object and one shared state, which the stored callables keep alive.
orvane::manager_runtime::ManagerRuntimeHandler make_manager_handler(std::shared_ptr<HandlerShared> shared) {
  using LK = LoopKind;
  // The fields the two records share are the core record's own.
  const rt::RuntimeHandler core = make_runtime_handler(shared);
  orvane::manager_runtime::ManagerRuntimeHandler h;
  auto s = shared;
  // on_init still needs an argument tuple, here an empty one, because begin_awaited passes
  // whatever the function returns to PyObject_CallObject.
  h.on_init = [s]() { return call_awaited<Unit>(s, "on_init", LK::Captured, [] { return nb::make_tuple(); }, ignore()); };
  h.on_order_update = [s](entities::UnifiedOrderUpdate u) {
    // Held by shared_ptr because the argument function runs after this lambda's parameter has been
    // moved from. Dereferencing it picks the copying overload of order_update_to_py, so the held
    // update is left unchanged.
    auto update = std::make_shared<entities::UnifiedOrderUpdate>(std::move(u));
    return call_awaited<Unit>(s, "on_order_update", LK::Captured,
                              [update] { return nb::make_tuple(order_update_to_py(*update)); }, ignore());
  };
  // Here the update is moved into its Python object, so the engine's value must not be read again
  // after its arguments are made.
  h.on_order_updates = [s](std::shared_ptr<rt::OrderUpdateRun> run, std::size_t from) {
    return call_order_updates(
        s, [](entities::UnifiedOrderUpdate& u) { return nb::make_tuple(order_update_to_py(std::move(u))); },
        std::move(run), from);
  };
  h.on_backtest_complete = core.on_backtest_complete;
  // An order that cannot be converted raises while the arguments are made, before the method is
  // looked up. The strategy is then not called, and call_awaited reports the ValueError under this
  // handler's name.
  h.on_active_order_interval = [s](std::vector<orvane::trader::ActiveOrder> orders) {
    auto list = std::make_shared<std::vector<orvane::trader::ActiveOrder>>(std::move(orders));
    return call_awaited<Unit>(s, "on_active_order_interval", LK::Captured,
                              [list] { return nb::make_tuple(active_orders_to_py(*list)); }, ignore());
  };
  // Both builders are given the captured loop, falling back as resolve_loop decides.
  h.on_datasource_interval = datasource_field(s, LK::Captured);
  h.on_candle_closed = candle_field(s, LK::Captured);
  h.set_param = [s](std::string identifier, std::string value) {
    return call_set_param(s, std::move(identifier), std::move(value));
  };
  h.initialize_ringbuffer = core.initialize_ringbuffer;
  h.initialize_split_ringbuffer = core.initialize_split_ringbuffer;
  h.update_ringbuffer = core.update_ringbuffer;
  // The method gets only topic and rows, and its return value is not read: any result of a
  // finished call counts as success.
  h.update_split_ringbuffer = [s](std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    return call_awaited<Unit>(
        s, "update_split_ringbuffer", LK::Captured,
        [data] { return nb::make_tuple(nb::str(data->first.c_str()), rows_to_py(data->second)); }, ignore());
  };
  h.resync_ringbuffer = core.resync_ringbuffer;
  // Unlike the update above, the answer matters here: the method must return a sequence of bools.
  h.resync_split_ringbuffer = resync_field(s, "resync_split_ringbuffer", LK::Captured);
  h.on_shutdown = core.on_shutdown;
  return h;
}

}  // namespace orvane::bindings::runtime
