#pragma once
// One account's order subscription (`handle_stream`) running against the fake
// exchange in a child process, its updates collected as the trader receives
// them, and the fake's records at hand.

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "exchanges_ws/lib.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "support.hpp"
#include "testing/fake_exchange.hpp"

namespace exchanges_ws::testing {

// The frames a connection of `protocol` sent to the fake, parsed, in order,
// each with its connection ("__conn"), raw text ("__text") and the fake's
// monotonic receive time ("__mono_ns").
inline std::vector<boost::json::object> frames_in(const testing_support::FakeExchange& fake,
                                                  const std::string& protocol) {
  std::vector<boost::json::object> out;
  const auto frames = admin_get(fake, "frames?protocol=" + protocol);
  for (const auto& f : frames.as_array()) {
    const auto& o = f.as_object();
    if (o.at("dir").as_string() != "in" || !o.at("data").is_string()) continue;
    boost::system::error_code ec;
    auto data = boost::json::parse(o.at("data").as_string(), ec);
    if (ec || !data.is_object()) continue;
    auto entry = data.as_object();
    entry["__conn"] = o.at("conn");
    entry["__text"] = o.at("data");
    entry["__mono_ns"] = o.at("mono_ns");
    out.push_back(std::move(entry));
  }
  return out;
}

class Subscription {
 public:
  // OKX needs the market's symbol information (`eth_symbols()` for the fake's pushes).
  Subscription(Client client, Exchange exchange, SymbolInfoHandle symbols = nullptr)
      : client_(std::move(client)), exchange_(exchange), symbols_(std::move(symbols)) {}
  // A test that stopped early still ends the subscription here: it calls
  // back into this object and must not outlive it.
  ~Subscription() {
    if (done_.valid() && !ended()) {
      removal_->send(exchange_);
      done_.wait();
    }
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void start(connector::Timings timings = fast()) {
    auto [tx, rx] = lx_core::sync::broadcast_channel<UnifiedOrderUpdate>(4096);
    receiver_ = std::make_unique<lx_core::sync::BroadcastReceiver<UnifiedOrderUpdate>>(std::move(rx));
    auto [removal_tx, removal_rx] = removal_channel();
    removal_ = std::make_unique<RemovalSender>(std::move(removal_tx));
    done_ = boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
        handle_stream(client_, [tx = std::move(tx)](const UnifiedOrderUpdate& u) { return tx.send(u).has_value(); },
                      std::move(removal_rx), symbols_, [this] { ++notices; }, timings, [this] { ++subscriptions; }),
        boost::asio::use_future);
  }

  // Removes the account and waits for the subscription to end.
  bool stop() {
    using namespace std::chrono_literals;
    removal_->send(exchange_);
    return done_.wait_for(10s) == std::future_status::ready;
  }

  bool ended() const {
    using namespace std::chrono_literals;
    return done_.valid() && done_.wait_for(0s) == std::future_status::ready;
  }

  const std::vector<UnifiedOrderUpdate>& updates() {
    for (auto r = receiver_->try_recv(); r; r = receiver_->try_recv()) received_.push_back(std::move(r).value());
    return received_;
  }

  std::atomic<int> notices{0};        // reconnections
  std::atomic<int> subscriptions{0};  // first confirmed subscriptions

 private:
  Client client_;
  Exchange exchange_;
  SymbolInfoHandle symbols_;
  std::unique_ptr<lx_core::sync::BroadcastReceiver<UnifiedOrderUpdate>> receiver_;
  std::unique_ptr<RemovalSender> removal_;
  std::future<void> done_;
  std::vector<UnifiedOrderUpdate> received_;
};

// Once exactly one connection of the fake takes pushes: its id and path.
inline std::optional<std::pair<std::int64_t, std::string>> sole_connection(const testing_support::FakeExchange& fake) {
  std::optional<std::pair<std::int64_t, std::string>> found;
  const bool one = eventually([&] {
    auto conns = admin_get(fake, "connections");
    if (!conns.is_array() || conns.as_array().size() != 1) return false;
    const auto& c = conns.as_array()[0].as_object();
    if (!c.at("subscribed").as_bool() || !c.at("open").as_bool()) return false;
    found = std::make_pair(c.at("id").as_int64(), std::string(c.at("path").as_string()));
    return true;
  });
  return one ? found : std::nullopt;
}

}  // namespace exchanges_ws::testing
