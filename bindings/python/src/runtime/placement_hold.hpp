#pragma once
// Order updates wait while the strategy places an order. The exchange
// pushes an order's first updates (Created, the fill of a market order)
// before it answers the request that placed it, so without a wait a strategy
// would see updates of an order whose id its `order`, `open` or `close` has
// not yet given it. Each placement holds the hand-over of order updates from
// the moment it is called until its awaitable is done (answered, failed or
// cancelled; awaited or not): the updates that came meanwhile follow at once,
// in the order they came, behind the strategy's own code that resumes with
// the answer.
//
// A run starts with no hold: a placement of an earlier run whose answer
// never came back (its loop closed first) holds nothing.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/gil.hpp"

namespace orvane::bindings::runtime {

class PlacementHold : public std::enable_shared_from_this<PlacementHold> {
 public:
  // With the lock held, on the loop the placement was made on: updates wait
  // until `future` is done. Where no callback can be added to it, the
  // failure is reported as unraisable and nothing waits.
  void hold_until_done(nanobind::handle future) noexcept;

  // Whether updates wait now; when they do, `wake` (unless empty) is called
  // once, from the thread that ends the hold (the hand-over then looks
  // again).
  bool held(const std::function<void()>& wake);

  // A new run: no placement of the one before holds anything.
  void restart();

 private:
  void done(PyObject* future);
  void wake_all(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  // The placements in flight, by their awaitable (no reference kept: only
  // compared with the one a done-callback is given).
  std::vector<PyObject*> placing_;
  std::vector<std::function<void()>> waiting_;
  bridge::PyRef on_done_;  // the done-callback, made on first use
  bridge::PyRef add_done_callback_;
};

}  // namespace orvane::bindings::runtime
