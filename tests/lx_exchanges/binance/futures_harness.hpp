/*
 * Builds either futures client so that it runs without a network: requests go to a scripted
 * sender, the clock is a constant, and the symbol tables come from a JSON fixture. One template
 * serves both clients and picks the model types and the fixture from the client type at compile
 * time. A test queues answers with reply, drives client, then inspects requests and compares
 * addresses with futures_url. The secret, clock and host are set separately for the client and for
 * futures_url, so they must be changed together or the signed addresses stop matching.
 */
#pragma once
// The Binance USD-M and COIN-M clients over a scripted sender with a fixed
// clock, their symbols read from the exchange-information fixtures.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lx_exchanges/binance/fixtures.hpp"
#include "lx_exchanges/binance/inverse/rest/client.hpp"
#include "lx_exchanges/binance/linear/rest/client.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::binance::testing {

using lx_core::client::rest::ExchangeClientOptions;
using lx_core::client::rest::HttpRequest;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::ScriptedReply;
using testing_support::ScriptedSender;

inline constexpr std::uint64_t kFuturesNow = 1591702613943;
inline std::uint64_t futures_clock() { return kFuturesNow; }
inline constexpr const char* kFuturesHost = "fapi.binance.com";

template <class C>
struct FuturesHarness {
  static constexpr bool kLinear = std::is_same_v<C, linear::rest::client::Client>;
  using Info = std::conditional_t<kLinear, linear::rest::models::SymbolInfoResult,
                                  inverse::rest::models::SymbolInfoResult>;

  // Must stay above client: members are initialised in declaration order, and parts(sender) needs
  // this pointer set. The copy given to parts moves into the transport, so harness and transport
  // share one sender.
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
  C client{parts(sender), &futures_clock};

  static Info info() {
    return Info::parse(load_fixture(kLinear ? "fapi_exchange_info.json" : "dapi_exchange_info.json")).value();
  }

  static typename C::Parts parts(std::shared_ptr<ScriptedSender> s, Info data = info()) {
    const auto& market = C::market();
    ExchangeClientOptions options;
    options.retry_pause = std::chrono::milliseconds(1);
    options.max_attempts = 1;
    futures::Transport transport(
        lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBinanceFutures>("test", false,
                                                                                            market.exchange),
        HeadersBuilderBinance(market.api, "test-key-0001", "test-secret", 5000), std::move(s), options);
    futures::SymbolInfoMap unified;
    // Has to be if constexpr: data has the model type of one client only, so the other call would
    // not compile in a plain if.
    if constexpr (kLinear)
      unified = linear::rest::models::into_unified(data, market.exchange).value();
    else
      unified = inverse::rest::models::into_unified(data, market.exchange).value();
    typename C::SymbolMap symbols;
    // Keyed by the exchange's own symbol name; if a name came twice, the later entry would win.
    for (auto& sd : data.symbols) symbols.insert_or_assign(sd.symbol, sd);
    return typename C::Parts{std::move(transport), kFuturesHost, binance::to_string(market.api),
                             common::HmacSha256Key("test-secret"), std::move(symbols), std::move(unified)};
  }

  void reply(const std::string& body, std::uint16_t status = 200) {
    sender->push(ScriptedReply::respond(status, body));
  }
  std::vector<HttpRequest> requests() const { return sender->requests(); }
};

using Linear = FuturesHarness<linear::rest::client::Client>;
using Inverse = FuturesHarness<inverse::rest::client::Client>;

using lx_exchanges::test::error_text;
using lx_exchanges::test::run;

// The signed address of `query` (sorted, timestamp in its place) on the test host.
inline std::string futures_url(const std::string& path, common::Query query,
                               common::QuerySigning signing = common::kSigned) {
  return common::build_uri(kFuturesHost, path, std::move(query), common::HmacSha256Key("test-secret"), signing,
                           &futures_clock)
      .value();
}

}  // namespace lx_exchanges::binance::testing
