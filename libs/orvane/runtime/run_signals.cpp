// The run's own watch on SIGINT and SIGTERM, and the line a stop signal is
// told with.

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;

std::string_view signal_name(int signum) { return signum == SIGTERM ? "SIGTERM" : "SIGINT"; }

std::string received_signal_line(int signum) {
  return "Received " + std::string(signal_name(signum)) + ", shutting down...";
}

// Everything of it is used on its strand, its end as well.
struct StopSignalWatch {
  explicit StopSignalWatch(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::optional<asio::signal_set> set;
};

namespace {

// Sends each signal the watch takes on `tx` until the watch ends.
asio::awaitable<void> forward_signals(StopSignalWatch* watch, lx_core::sync::BroadcastSender<int> tx) {
  for (;;) {
    auto [ec, signum] = co_await watch->set->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the watch ended
    (void)tx.send(signum);
  }
}

}  // namespace

// Watches SIGINT and SIGTERM for a run, from now until the watch returned
// is let go. A watch that cannot be set up is taken as an interrupt.
std::shared_ptr<StopSignalWatch> watch_stop_signals(const lx_core::sync::BroadcastSender<int>& tx) {
  auto* watch = new StopSignalWatch(asio::make_strand(lx_core::runtime::executor()));
  std::shared_ptr<StopSignalWatch> held(watch, [](StopSignalWatch* w) {
    // Ends on its strand, where the forwarding waits: the wait ends with
    // the watch and touches nothing of it after.
    asio::post(w->strand, [w] { delete w; });
  });
  try {
    watch->set.emplace(watch->strand, SIGINT, SIGTERM);
  } catch (const boost::system::system_error&) {
    (void)tx.send(SIGINT);
    return held;
  }
  asio::co_spawn(watch->strand, forward_signals(watch, tx), asio::detached);
  return held;
}

}  // namespace orvane::runtime
