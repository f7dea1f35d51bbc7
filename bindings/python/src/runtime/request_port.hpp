#pragma once
// What a StrategyTrader sends its requests through. The runtime's request
// function is the one used in production; tests script their own.

#include <memory>
#include <optional>

#include <nanobind/nanobind.h>

#include "orvane/runtime/runtime.hpp"
#include "runtime/placement_hold.hpp"

namespace orvane::bindings::runtime {

class RequestPort {
 public:
  virtual ~RequestPort() = default;
  // The answer at once when the engine serves in place; nothing otherwise.
  virtual std::optional<lx_core::Res<orvane::runtime::StrategyResponse>> try_now(
      const orvane::runtime::StrategyRequest& request) const = 0;
  // The same, free to take from `request` what the answer needs; without an
  // answer the request is left whole for send().
  virtual std::optional<lx_core::Res<orvane::runtime::StrategyResponse>> try_now_taking(
      orvane::runtime::StrategyRequest& request) const {
    return try_now(request);
  }
  // Starts the request on the engine when it is free to take it; `done` is
  // then called once, on an engine thread, with the answer (see
  // StrategyRequestFn::try_start). False, with `request` left whole for
  // send(), otherwise.
  using Done = orvane::runtime::StrategyRequestFn::Done;
  virtual bool try_start(orvane::runtime::StrategyRequest& request, Done done) const {
    (void)request;
    (void)done;
    return false;
  }
  // Gives up the request `id` started by try_start, its caller having
  // stopped waiting: withdrawn when the engine has not begun it (see
  // StrategyRequestFn::withdraw).
  virtual void withdraw(const strategy::Uuid& id) const { (void)id; }
  // The round trip.
  virtual orvane::runtime::Async<orvane::runtime::StrategyResponse> send(
      orvane::runtime::StrategyRequest request) const = 0;
};

// The port of a runtime's own request function.
std::shared_ptr<const RequestPort> make_request_port(orvane::runtime::StrategyRequestFn request_fn);

// With the lock held: a new StrategyTrader over `port` (see
// make_strategy_trader for `hold`).
nanobind::object make_strategy_trader_over(std::shared_ptr<const RequestPort> port,
                                           std::shared_ptr<PlacementHold> hold = nullptr);

}  // namespace orvane::bindings::runtime
