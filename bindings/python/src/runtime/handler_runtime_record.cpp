// The runtime's handler record over one strategy object: the strategy's
// events, its ring buffers and its data map, each field calling the method
// of its name; and the strategy's set_param.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/handler_awaited.hpp"
#include "runtime/handler_fields.hpp"
#include "runtime/handler_order_updates.hpp"
#include "runtime/handler_sync.hpp"

namespace orvane::bindings::runtime {

using namespace handler_detail;

namespace {

using LK = LoopKind;

// The strategy's events, each handed the trader of the run.
void add_event_fields(rt::RuntimeHandler& h, const std::shared_ptr<HandlerShared>& s) {
  // The closure holds its own reference to `s`, as those of the other fields do, so the shared
  // state lives as long as the record or a copy of it. The trader is made inside the argument
  // maker, not in the field's body: it is a Python object, and the body runs without having taken
  // the lock.
  h.on_init = [s](Fn fn) {
    return call_awaited<Unit>(s, "on_init", LK::Captured, [s, fn] { return nb::make_tuple(trader(fn, *s)); }, ignore());
  };
  h.on_order_update = [s](Fn fn, entities::UnifiedOrderUpdate u) {
    // Moved to the heap because the argument maker may run after this lambda has returned, when
    // its parameter `u` is gone; copies of the maker then share one update.
    auto update = std::make_shared<entities::UnifiedOrderUpdate>(std::move(u));
    return call_awaited<Unit>(s, "on_order_update", LK::Captured,
                              [s, fn, update] { return nb::make_tuple(trader(fn, *s), order_update_to_py(*update)); },
                              ignore());
  };
  h.on_order_updates = [s](Fn fn, std::shared_ptr<rt::OrderUpdateRun> run, std::size_t from) {
    // The updates of one hand-over share one trader: they share its requests.
    auto shared_trader = std::make_shared<PyRef>();
    // The result is the index of the update whose handler would begin next. With `from` 2, five
    // updates and no refill, a hand-over that runs through gives 5; a failed call counts as
    // handled too. After a refill the index starts again at 0, in the refilled list.
    return call_order_updates(
        s,
        [s, fn, shared_trader](entities::UnifiedOrderUpdate& u) {
          // Made with the first update, since the lock is held here but not in the field's body.
          // If making it raises, that update is reported as failed and the next one tries again,
          // as the reference is still empty.
          if (!*shared_trader) *shared_trader = PyRef::of(trader(fn, *s));
          // Moving from `u` is allowed: the hand-over has already noted its order id and status,
          // and goes on to the next index whether or not the call fails, so no update is converted
          // twice.
          return nb::make_tuple(shared_trader->object(), order_update_to_py(std::move(u)));
        },
        std::move(run), from);
  };
  h.on_backtest_complete = [s](Fn fn) {
    return call_awaited<Unit>(s, "on_backtest_complete", LK::Captured,
                              [s, fn] { return nb::make_tuple(trader(fn, *s)); }, ignore());
  };
  h.on_active_order_interval = [s](Fn fn, std::vector<orvane::trader::ActiveOrder> orders) {
    auto list = std::make_shared<std::vector<orvane::trader::ActiveOrder>>(std::move(orders));
    return call_awaited<Unit>(s, "on_active_order_interval", LK::Captured,
                              [s, fn, list] { return nb::make_tuple(trader(fn, *s), active_orders_to_py(*list)); },
                              ignore());
  };
  h.on_datasource_interval = datasource_field(s, LK::Captured);
  h.on_candle_closed = candle_field(s, LK::Captured);
  h.on_periodic_resync = [s](Fn fn) {
    return call_awaited<Unit>(s, "on_periodic_resync", LK::Captured, [s, fn] { return nb::make_tuple(trader(fn, *s)); },
                              ignore());
  };
  // Not awaited: the calling thread itself waits while the method runs on the loop. A second call
  // returns at once, even if the first is still running.
  h.on_shutdown = [s]() -> lx_core::Res<Unit> {
    (void)s->shutdown_once();
    // Success whichever way it ended: what the method raised has been dealt with in
    // `call_shutdown`.
    return Unit{};
  };
}

// The strategy's ring buffers: filled, updated and resynchronised.
void add_ringbuffer_fields(rt::RuntimeHandler& h, const std::shared_ptr<HandlerShared>& s) {
  // `name` is kept as a bare pointer and read when the field is called, so it must be a string
  // literal or live as long as the record.
  auto init_rb = [s](const char* name) {
    return [s, name](std::vector<std::string> topics, std::uint16_t count, orvane::datasource::TopicMap map) {
      auto data = std::make_shared<std::pair<std::vector<std::string>, orvane::datasource::TopicMap>>(std::move(topics), std::move(map));
      return call_awaited<Unit>(
          s, name, LK::Captured,
          [data, count] { return nb::make_tuple(strings_to_py(data->first), nb::int_(count), topic_map_to_py(data->second)); },
          ignore());
    };
  };
  h.initialize_ringbuffer = init_rb("initialize_ringbuffer");
  h.initialize_split_ringbuffer = init_rb("initialize_split_ringbuffer");
  h.update_ringbuffer = [s](std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    return call_awaited<Unit>(
        s, "update_ringbuffer", LK::Captured,
        [data] { return nb::make_tuple(nb::str(data->first.c_str()), rows_to_py(data->second)); }, ignore());
  };
  h.update_split_ringbuffer = [s](std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    // Unlike in `update_ringbuffer`, the method's answer matters to the engine and is read back as
    // a bool.
    return call_awaited<bool>(
        s, "update_split_ringbuffer", LK::Captured,
        [data] { return nb::make_tuple(nb::str(data->first.c_str()), rows_to_py(data->second)); }, &read_bool);
  };
  h.resync_ringbuffer = resync_field(s, "resync_ringbuffer", LK::Captured);
  h.resync_split_ringbuffer = resync_field(s, "resync_split_ringbuffer", LK::Captured);
}

// The strategy's data map: read, replaced, and replaced a topic at a time;
// plain calls.
void add_data_map_fields(rt::RuntimeHandler& h, const std::shared_ptr<HandlerShared>& s) {
  h.retrieve_data_map = [s]() {
    return call_sync<orvane::datasource::TopicMap>(*s, "retrieve_data_map", [] { return nb::make_tuple(); }, &read_topic_map);
  };
  h.replace_data_map = [s](orvane::datasource::TopicMap map) {
    // Capturing by reference works only because `call_sync` returns once the call is over or will
    // not be made. An awaited call needs the shared copy the fields above use.
    return call_sync<Unit>(*s, "replace_data_map", [&map] { return nb::make_tuple(topic_map_to_py(map)); }, ignore());
  };
  // One maker for both fields, which differ only in the method called; the whole map is passed
  // along with the topic.
  auto replace_topic = [s](const char* name) {
    return [s, name](orvane::datasource::TopicMap map, std::string topic) {
      return call_sync<Unit>(
          *s, name, [&map, &topic] { return nb::make_tuple(topic_map_to_py(map), nb::str(topic.c_str())); }, ignore());
    };
  };
  h.replace_data_map_topic = replace_topic("replace_data_map_topic");
  h.replace_split_data_map_topic = replace_topic("replace_split_data_map_topic");
}

}  // namespace

// Runs on the current loop, where the events ask for the captured one. Both texts reach the
// strategy as `str`, unparsed: a value of "5" arrives as '5', and converting it is the strategy's
// part.
rt::Async<Unit> call_set_param(std::shared_ptr<HandlerShared> s, std::string identifier, std::string value) {
  auto data = std::make_shared<std::pair<std::string, std::string>>(std::move(identifier), std::move(value));
  return call_awaited<Unit>(
      std::move(s), "set_param", LoopKind::Current,
      [data] { return nb::make_tuple(nb::str(data->first.c_str()), nb::str(data->second.c_str())); }, ignore(),
      false);
}

// The three groups set different fields, so their order is free; `shared` is copied into the
// closures rather than moved, as each group needs it.
rt::RuntimeHandler make_runtime_handler(std::shared_ptr<HandlerShared> shared) {
  rt::RuntimeHandler h;
  add_event_fields(h, shared);
  add_ringbuffer_fields(h, shared);
  add_data_map_fields(h, shared);
  return h;
}

}  // namespace orvane::bindings::runtime
