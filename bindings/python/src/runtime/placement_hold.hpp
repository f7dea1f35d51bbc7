#pragma once
// Order updates wait while the strategy places an order. The exchange
// pushes an order's first updates (Created, the fill of a market order)
// before it answers the request that placed it, so without a wait a strategy
// would see updates of an order whose id its `order`, `open` or `close` has
// not yet given it. Each placement holds the hand-over of order updates from
// the moment it is called until its awaitable is done (answered, failed or
// cancelled; awaited or not): the updates that came meanwhile follow at once,
// in the order they came, behind the strategy's own code that resumes with
// the answer. Updates wait only for the placements begun before the
// hand-over took them, so a strategy that always has a placement in flight
// still gets its updates, each at most about two answers late.
//
// A run starts with no hold: a placement of an earlier run whose answer
// never came back (its loop closed first) holds nothing.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "bridge/gil.hpp"

namespace orvane::bindings::runtime {

class PlacementHold : public std::enable_shared_from_this<PlacementHold> {
 public:
  // With the lock held, on the loop the placement was made on: updates wait
  // until `future` is done. Where no callback can be added to it, the
  // failure is reported as unraisable and nothing waits.
  void hold_until_done(nanobind::handle future) noexcept;

  // Whether the update the hand-over is at waits now. `horizon` belongs to
  // the updates the hand-over took together (0 at its first look, when it
  // is set to the placements begun so far): they wait for those of them
  // still in flight. When it waits, `wake` (unless empty) is called once,
  // from the thread that ends one of them (the hand-over then looks again).
  bool held(std::uint64_t& horizon, const std::function<void()>& wake);

  // A wake-up for updates that just came: while a placement is in flight
  // they would only wait for it, so `wake` is kept and called once it ends
  // (true); false, with nothing kept, when none is in flight.
  bool wake_when_done(const std::function<void()>& wake);

  // A new run: no placement of the one before holds anything.
  void restart();

 private:
  void done(PyObject* future);
  void wake_all(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::uint64_t begun_ = 0;  // placements begun, numbered from 1
  // The placements in flight, by number and by future (no reference kept:
  // a future is only compared with the one a done-callback is given), so
  // that any number of them costs the same per look and per answer.
  std::set<std::uint64_t> placing_;
  std::unordered_map<PyObject*, std::uint64_t> numbers_;
  std::vector<std::function<void()>> waiting_;
  bridge::PyRef on_done_;  // the done-callback, made on first use
  bridge::PyRef add_done_callback_;
};

}  // namespace orvane::bindings::runtime
