#pragma once
// The hand-over of order updates: on_order_update called for a run of them
// in one task of the run's loop.

#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/handler_calls.hpp"

namespace orvane::bindings::runtime::handler_detail {

// The arguments of one on_order_update call, lock held; the update is the
// engine's no more (it has taken it), and may be moved from.
using UpdateArgsFn = std::function<nb::object(entities::UnifiedOrderUpdate&)>;

// Calls on_order_update for the updates of `run` from `from` on, all in one
// task of the captured loop: one hand-over to the loop and back for all of
// them, not one per update. Each call begins only once the engine has taken
// its update and only while the run goes on, and is awaited before the
// next; a failing call is told by the handlers' rule and the next update
// goes on. Once they are handled the task goes on with the updates that
// came meanwhile and, where none came, waits for the next one on the loop
// (OrderUpdateRun::refill): the thread that brings it wakes the loop
// directly, and nothing goes through the engine's threads. While a
// placement of the strategy is in flight no call begins (PlacementHold):
// the waiting updates follow once its answer has reached the strategy.
rt::Async<std::size_t> call_order_updates(std::shared_ptr<HandlerShared> h, UpdateArgsFn make_args,
                                          std::shared_ptr<rt::OrderUpdateRun> run, std::size_t from);

}  // namespace orvane::bindings::runtime::handler_detail
