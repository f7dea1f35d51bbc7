#pragma once
// What the calls of every handler kind share: how a call's arguments are
// made and its result read, the loop it runs on, the hand-over of a call to
// that loop, and the errors of a call that is not made.

#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <boost/asio/cancellation_state.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/future.hpp"
#include "bridge/gil.hpp"
#include "bridge/loop.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/runtime/runtime.hpp"
#include "runtime/handler.hpp"

namespace orvane::bindings::runtime {

namespace nb = nanobind;
namespace rt = orvane::runtime;
namespace entities = lx_core::domain::exchanges::entities;
using bridge::BindingPtr;
using bridge::GilGuard;
using bridge::PyOutcome;
using bridge::PyRef;
using lx_core::Unit;

namespace handler_detail {

inline constexpr std::string_view kRuntimeTarget = "orvane::runtime";

inline lx_core::Error gone() { return lx_core::Error("The Python interpreter is shutting down"); }

// A handler of a run whose start() is done: not called.
inline lx_core::Error run_ended() { return rt::run_ended_error(); }

// Whether the engine's wait was cancelled: its run stopped (Ctrl-C, a
// cancel) while the handler's outcome was awaited. No outcome came, which is
// no failure of the handler's. (Read in the waiting coroutine itself: a
// cancelled coroutine cannot await another.)
inline bool stopped_waiting(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The namespace of the run's gate: a coroutine handler's wrapper, the
// hand-over of the order updates, and the future start() hands out
// (borrowed; made as the module is imported).
nb::handle gate_scope();

enum class LoopKind { Captured, Current };

using ArgsFn = std::function<nb::object()>;  // the positional tuple, lock held

// Reads the method's result back, lock held. An empty reader: the result is
// not read and a success gives T{}.
template <class T>
using Reader = std::function<lx_core::Res<T>(nb::handle)>;

inline Reader<Unit> ignore() { return {}; }

// Without the lock: tells the failure of a handler whose outcome came once
// its run had stopped (with the run's count of its failures, or on its own
// once that was told); a handler the stop cancelled did not fail.
void tell_late_failure(const HandlerShared& h, const std::string& name, PyOutcome out);

// With the lock held: whether `binding`'s loop is the one running on this
// thread.
bool on_this_thread(const bridge::LoopBinding& binding);

// With the lock held: hands `call` to `binding`'s loop, to run there in the
// binding's context with the lock held, and waits for its end without the
// lock; `limit` bounds the wait for it to begin. False when the loop did
// not take it in time: it never begins then. Raises when the loop cannot
// be handed it (closed).
bool call_on_loop(const bridge::LoopBinding& binding, const std::function<void()>& call,
                  std::chrono::milliseconds limit);

}  // namespace handler_detail

}  // namespace orvane::bindings::runtime
