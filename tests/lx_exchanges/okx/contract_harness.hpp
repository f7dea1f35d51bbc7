/*
 * Builds an exchange client whose HTTP traffic is played from a queue of prepared replies, so
 * tests run without a network and with a frozen time. The harness queues the instrument list, runs
 * the client's creation and notes how many requests that took. A test then queues a reply, calls
 * the client and reads back what was sent, with the creation requests left out. The sender is
 * shared between harness and client, and a reply has to be queued before the call that uses it.
 */
#pragma once
// What the OKX contract-market client tests share: the credentials, a fixed
// clock, a client built over a scripted sender from an instrument fixture, and
// order requests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/okx/contract/rest/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::okx::contract_test {

using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderId;
using lx_core::domain::exchanges::entities::OrderRequest;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ParamMap;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::ReplaceOrderRequest;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::runtime::block_on;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;
using Exchange = lx_core::domain::exchanges::entities::Exchange;

inline std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("okx", name); }
// Equals 2020-12-08T09:08:57.715Z. Tests that recompute a signature write that text out by hand,
// so the two must change together.
inline std::uint64_t fixed_clock() { return 1607418537715ull; }

// Without a cache each client fetches its own instrument list. Passing the same pointer to two
// configurations lets the second client reuse the first one's list.
inline RestConfigCachedWithAPIPassphrase<> config(Environment env = Environment::Mainnet,
                                           lx_core::cache::SharedCache cache = nullptr) {
  RestConfigCachedWithAPIPassphrase<> c;
  c.api_key = "okx-key-0001";
  c.api_secret = "okx-secret";
  c.api_passphrase = "okx-pass";
  c.environment = env;
  c.cache = std::move(cache);
  return c;
}

template <class Client>
struct Harness {
  // Held by both sides: the client sends through it while the test goes on adding replies.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  // Stays empty if creation fails, so it may be dereferenced only after a successful construction.
  std::optional<Client> client;
  std::size_t construction_requests = 0;

  // The reply must be queued before create runs, because create asks for the instruments. The
  // guard covers the constructor only. A failure is reported with EXPECT, since the ASSERT macros
  // return from the function and cannot be used in a constructor.
  explicit Harness(const char* instruments) {
    test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
    sender->push(ScriptedReply::respond(200, fixture(instruments)));
    auto built = block_on(Client::create(config(), std::nullopt, sender, &fixed_clock));
    EXPECT_TRUE(built) << built.error().to_string();
    if (built) client.emplace(std::move(built).value());
    construction_requests = sender->request_count();
  }
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }
  // Index 0 is the first request after creation. The iterators must come from one and the same
  // list, hence the local copy.
  std::vector<HttpRequest> sent() const {
    auto all = sender->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(construction_requests), all.end()};
  }
};

// Names are compared with case. A missing header yields a visible marker, so a comparison fails
// readably.
inline std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// The quote currency comes first here, while CurrencyPair takes the base first. Market orders pass
// a price of 0.0.
inline OrderRequest order_in(const char* quote, const char* base, double qty, double price, OrderType::Kind kind,
                             OrderSide side) {
  OrderRequest o;
  o.currency_pair = CurrencyPair(base, quote);
  o.quantity = qty;
  o.price = price;
  o.order_type = OrderType(kind);
  o.side = side;
  return o;
}

// Takes the order by value and returns the changed copy, so a table row can adjust a few fields
// within one expression.
template <class F>
OrderRequest with(OrderRequest o, F&& change) {
  change(o);
  return o;
}

// The messages captured at `level` that hold `part`.
inline std::vector<std::string> logged(const testing_support::LogCapture& logs, lx_core::log::Level level,
                                       std::string_view part) {
  // The level must be equal, not merely at least as severe.
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == level && r.message.find(part) != std::string::npos) out.push_back(r.message);
  return out;
}

}  // namespace lx_exchanges::okx::contract_test
