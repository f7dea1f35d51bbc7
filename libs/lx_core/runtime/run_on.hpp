#pragma once
// Awaits a task that runs on another strand, passing the caller's
// cancellation on to it.
//
// A task spawned on another strand with the caller's cancellation slot would
// get the cancellation through a signal that lives in the caller's slot and
// is emitted later on the task's strand: when the task finishes in that
// moment, the caller resumes, clears its slot and the emission reaches freed
// memory. Here the signal belongs to a relay that the caller, the task and
// every pending emission share, and it is only emitted on the task's strand.
//
// The relay is let go on the strand, where it is used: its copy of the
// strand and the spawn's cancellation handler in its signal (which holds the
// spawn's executor) are read by the strand's thread, and an executor's count
// orders its last owner's delete after the other owners' reads with a fence
// that a thread checker does not see. The caller's slot holds the relay
// weakly; an emission and the caller's own reference, once the task is
// done, are carried to the strand and dropped there.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/runtime/labelled.hpp"

namespace lx_core::runtime {

namespace detail {
struct CancellationRelay {
  explicit CancellationRelay(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // emitted on `strand` only
};

// Runs `fn` on the relay's strand, through an executor of the call's own
// (the one require() makes), not through a copy sharing the relay's: `fn`
// may drop the relay there before this thread is done with the executor.
template <class F>
void on_relay_strand(const CancellationRelay& relay, F&& fn) {
  namespace asio = boost::asio;
  asio::execution::execute(asio::require(relay.strand, asio::execution::blocking.never), std::forward<F>(fn));
}

template <class T>
boost::asio::awaitable<std::optional<T>> relayed(std::shared_ptr<CancellationRelay> keep, boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  (void)keep;
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

// Runs `task` on `strand` and returns its result (or rethrows its exception).
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor strand, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto relay = std::make_shared<detail::CancellationRelay>(strand);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<detail::CancellationRelay>(relay)](asio::cancellation_type type) {
      auto held = weak.lock();
      if (!held) return;  // the task and its caller are done
      const detail::CancellationRelay& r = *held;
      detail::on_relay_strand(r, [held = std::move(held), type] { held->signal.emit(type); });
    });
  }
  auto wrapped = detail::relayed(relay, std::move(task));
  // On the strand it stays the work of the run it was asked for.
  auto spawned = asio::co_spawn(carrying_run(strand), std::move(wrapped),
                                asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
  std::optional<std::optional<T>> out;
  std::exception_ptr failure;
  try {
    out.emplace(co_await std::move(spawned));
  } catch (...) {
    failure = std::current_exception();
  }
  const detail::CancellationRelay& r = *relay;
  detail::on_relay_strand(r, [drop = std::move(relay)] {});
  if (failure) std::rethrow_exception(failure);
  T value = std::move(**out);
  co_return value;
}

}  // namespace lx_core::runtime
