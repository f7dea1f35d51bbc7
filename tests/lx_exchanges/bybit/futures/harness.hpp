/*
 * Gives the futures tests a real linear or inverse client whose transport ends in a scripted
 * sender instead of the network. A test queues a reply, runs a call on the client, then reads back
 * the request that was recorded. The harness and its client share the sender, so a second adapter
 * built on that sender continues the same script and the same record. Default instruments and
 * symbol information supply the limits behind the expected texts and bodies. Replies have to be
 * queued before the call that needs them.
 */
#pragma once
// A Bybit futures client over a scripted sender: every request is recorded
// (method, address, headers, body) and answered from the script.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/futures/client.hpp"
#include "lx_exchanges/bybit/inverse/rest/client.hpp"
#include "lx_exchanges/bybit/linear/rest/client.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::bybit::futures::testing {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;
using lx_exchanges::bybit::models::testing::load_reply;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

inline constexpr const char* kHost = "api.bybit.com";

// {"retCode":0,...,"result":<result>,...}
inline std::string ok(const std::string& result) {
  // The result is inserted as raw JSON without quoting, so a caller must pass a complete value
  // such as {"list":[]}.
  return R"({"retCode":0,"retMsg":"OK","result":)" + result + R"(,"retExtInfo":{},"time":1700000000000})";
}

// Gives the same limits for every pair, whereas the instruments below have a range of their own
// for each symbol.
inline UnifiedSymbolInfo symbol_info(const std::string& base, const std::string& quote, Exchange exchange) {
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair(base, quote);
  info.exchange = exchange;
  info.min_qty = 0.001;
  info.max_qty = 100.0;
  info.tick_size = 0.1;
  return info;
}

inline models::GetFuturesSymbolData instrument(const std::string& symbol, double min_qty, double max_qty) {
  models::GetFuturesSymbolData d;
  d.symbol = symbol;
  d.lot_size_filter.min_order_qty = min_qty;
  d.lot_size_filter.max_order_qty = max_qty;
  // The step equals the minimum, so one number sets both the lower limit and the cut. With 0.001,
  // a quantity of 0.123456 becomes 0.123.
  d.lot_size_filter.qty_step = min_qty;
  return d;
}

// Bybit's instruments: BTCUSDT (0.001 to 100), ETHUSDT (1 to 1000), BTCUSD (1 to 1000000).
inline FuturesSymbolMap default_instruments() {
  FuturesSymbolMap m;
  m.emplace("BTCUSDT", instrument("BTCUSDT", 0.001, 100.0));
  m.emplace("ETHUSDT", instrument("ETHUSDT", 1.0, 1000.0));
  m.emplace("BTCUSD", instrument("BTCUSD", 1.0, 1000000.0));
  return m;
}

// The default symbol information: BTCUSDT and ETHUSDT (linear), BTCUSD (inverse).
inline SymbolInfoMap default_symbols(Exchange exchange) {
  SymbolInfoMap m;
  m.emplace("BTCUSDT", symbol_info("BTC", "USDT", exchange));
  m.emplace("ETHUSDT", symbol_info("ETH", "USDT", exchange));
  m.emplace("BTCUSD", symbol_info("BTC", "USD", exchange));
  return m;
}

// Signed with the key "test-key-0001" and the secret "test-secret"; `clock`
// fixes the timestamp when given.
inline Transport scripted_transport(std::shared_ptr<ScriptedSender> sender, Exchange exchange, API api,
                                    HeadersBuilderBybit::Clock clock = nullptr) {
  ExchangeClientOptions options;
  options.retry_pause = std::chrono::milliseconds(1);
  // One attempt per call keeps the script and the record in step: a failing reply is not followed
  // by a repeat that would use up the next reply or raise the request count.
  options.max_attempts = 1;
  return Transport(lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBybit>("test", false, exchange),
                   HeadersBuilderBybit(api, "test-key-0001", "test-secret", headers_builder::kDefaultRecvWindow, clock),
                   std::move(sender), options);
}

// Owns a client of type C together with the sender it talks to. The first constructor both tests
// and moves `symbols` in one argument list; a moved-from optional still reports a value, so the
// order in which the arguments are evaluated makes no difference.
template <class C>
struct Harness {
  // Declared before the client because members are initialised in this order, and the client is
  // built from the sender.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  C client;

  // Without maps: the default instruments and symbol information; a given
  // unified map comes with no instruments at all.
  explicit Harness(std::optional<SymbolInfoMap> symbols = std::nullopt)
      : client(make(sender, symbols ? FuturesSymbolMap{} : default_instruments(), std::move(symbols))) {}
  // For tests that choose their own instruments. The symbol information is then still the default
  // one.
  explicit Harness(FuturesSymbolMap instruments) : client(make(sender, std::move(instruments), std::nullopt)) {}

  // Static, so it can run while the harness is still being constructed. It takes its own share of
  // the sender, and the harness keeps the other for scripting and reading.
  static C make(std::shared_ptr<ScriptedSender> s, FuturesSymbolMap instruments, std::optional<SymbolInfoMap> symbols) {
    // Any type other than the linear client is set up as inverse, which decides the exchange, the
    // API version and the client id together.
    constexpr bool linear = std::is_same_v<C, linear::rest::Client>;
    const Exchange ex = linear ? Exchange::BybitLinear : Exchange::BybitInverse;
    return C(scripted_transport(std::move(s), ex, linear ? API::LinearV5 : API::InverseV5), kHost,
             linear ? "bybit-linear_v5" : "bybit-inverse_v5", std::move(instruments),
             symbols ? std::move(*symbols) : default_symbols(ex));
  }

  // Always answers with HTTP status 200. An exchange error is therefore scripted through retCode
  // in the body.
  void reply(const std::string& body) { sender->push(ScriptedReply::respond(200, body)); }

  std::vector<HttpRequest> requests() const { return sender->requests(); }
  // The address of the only request sent.
  std::string only_url() const {
    const auto reqs = requests();
    // EXPECT is used because ASSERT returns without a value and would not compile in a function
    // that returns a string. The test continues, so the empty record is handled on the next line.
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? std::string() : reqs.front().url;
  }
  // The body of the only request sent.
  std::string only_body() const {
    const auto reqs = requests();
    EXPECT_EQ(reqs.size(), 1u);
    // Gives an empty string when there is no request or the request has no body, so the caller's
    // comparison fails instead of reading an empty optional.
    return reqs.empty() || !reqs.front().body ? std::string() : *reqs.front().body;
  }
};

// Compares names exactly, including upper and lower case, and returns the first match. An absent
// header gives an empty optional, which differs from a header with an empty value.
inline std::optional<std::string> header(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

using lx_exchanges::test::error_text;
using lx_exchanges::test::run;

inline std::string url(const std::string& path_and_query) { return std::string("https://") + kHost + path_and_query; }

}  // namespace lx_exchanges::bybit::futures::testing
