#pragma once
// A market's REST client answered by the fuzzer: every request it sends
// gets one status and body, and every unified operation is called, so each
// reply reader of the market (orders, positions, balances, books, errors,
// funding, the exchange's error check and the shared one) reads the bytes as
// it reads an exchange's. The client is built anew for each input, from the
// market's instrument list fixture, so that no rate-limit pause one input
// reads holds back the next.
//
// The input: its first byte picks the market (of those the target builds)
// and its second the status; the rest is the body. The same status and
// body then answer a second client's fetch of its instrument list, which
// its symbol information is made of.
//
// Oracles, whatever the bytes:
// - a reply record always writes as JSON (no SerDe error reaches a caller);
// - an error status (4xx, 5xx) with a body that is no JSON (a proxy's page)
//   is never taken as success: an operation whose every request was
//   answered so ends in an error, and no symbol information is made of
//   such an instrument list (an error status with the exchange's JSON is
//   the exchange's check's to judge);
// - an operation sends a bounded number of requests (a reply read again and
//   again, a page cursor that never ends, is a finding);
// - an order the exchange cancelled after a fill is never told as a plain
//   cancel.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "lx_core/client/rest/http.hpp"
#include "lx_core/client/rest/rate_gate.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/serde/read.hpp"

namespace fuzz {

namespace rest = lx_core::client::rest;
namespace ex = lx_core::domain::exchanges;
namespace entities = lx_core::domain::exchanges::entities;

// Answers every request with the reply it holds, and counts them.
class ReplySender final : public rest::HttpSender {
 public:
  std::uint16_t status = 200;
  std::string body;
  std::size_t sent = 0;

  boost::asio::awaitable<rest::SendOutcome> send(rest::HttpRequest, rest::SteadyTime) override {
    ++sent;
    rest::HttpResponse r;
    r.status = status;
    r.body = rest::make_memory_body(body);
    co_return rest::SendOutcome{std::move(r)};
  }
  std::string debug() const override { return "ReplySender"; }
};

// Builds a client over the sender: its instrument list answered with the
// market's fixture, or else (`from_reply`) with the sender's status and
// body, when it may fail (nullptr).
using Build = std::function<std::unique_ptr<ex::UnifiedRestClient>(std::shared_ptr<ReplySender>, bool from_reply)>;

// The client of market `Native` (built as the factory builds it), its
// instrument list answered with `list`.
template <class Native, entities::CredentialsKind K,
          class Cfg = ex::config::RestConfigCachedWithAPI<>>
Build market(std::string list) {
  return [list = std::move(list)](std::shared_ptr<ReplySender> sender,
                                  bool from_reply) -> std::unique_ptr<ex::UnifiedRestClient> {
    entities::ShapeOf<K> shape;
    shape.api_key = "fuzz-key";
    if constexpr (requires { shape.api_secret; }) shape.api_secret = "ZnV6ei1zZWNyZXQ=";  // Base64, as Paradigm takes it
    if constexpr (requires { shape.api_passphrase; }) shape.api_passphrase = "fuzz-phrase";
    shape.environment = entities::Environment::Mainnet;
    const auto credentials = entities::ExchangeCredentials::make<K>(std::move(shape));
    auto config = Cfg::from_credentials(credentials, nullptr);
    if (!from_reply) {
      sender->status = 200;
      sender->body = list;
    }
    const auto made = [&](auto cfg) {
      if constexpr (requires { Native::create(std::move(cfg), std::nullopt, sender); })
        return lx_core::runtime::block_on(Native::create(std::move(cfg), std::nullopt, sender));
      else
        return lx_core::runtime::block_on(Native::create(std::move(cfg), sender));
    };
    auto built = [&] {
      if constexpr (requires { config.has_value(); }) {
        check(config.has_value(), "the market's configuration is refused");
        return made(std::move(config).value());
      } else {
        return made(std::move(config));
      }
    }();
    if (from_reply && !built) return nullptr;
    check(built.has_value(), "the market cannot be built from its fixture",
          built ? std::string() : built.error().to_string());
    return ex::make_unified_client<Native>(std::move(built).value());
  };
}

// A fixture of the tests' data (tests/data/<exchange>/<name>).
inline std::string fixture(const std::string& exchange, const std::string& name) {
  const std::string path = std::string(ORVANE_FUZZ_DATA) + "/" + exchange + "/" + name;
  std::ifstream in(path, std::ios::binary);
  check(in.good(), "a fixture is missing", path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace detail {

inline constexpr std::uint16_t kStatuses[] = {200, 200, 200, 200, 201, 400, 401, 403, 404, 409, 418, 429, 500, 503};
inline constexpr std::size_t kMostSent = 1000;

template <class T>
void judged(const char* operation, const lx_core::Result<T, ex::UnifiedRestClientError>& result, bool error_page,
            std::uint16_t status, std::size_t sent) {
  check(sent <= kMostSent, "an operation sends request after request", operation);
  if (result) {
    check(!(error_page && sent > 0), "an error status is taken as success",
          std::string(operation) + " answered " + std::to_string(status));
    return;
  }
  check(result.error().kind() != ex::UnifiedRestClientError::Kind::SerDe, "a reply record does not write as JSON",
        std::string(operation) + ": " + result.error().debug());
}

inline void fill_kept(const entities::UnifiedOrderUpdate& u) {
  check(!(u.status == entities::OrderStatus::Cancelled && u.filled_size > 0.0),
        "an order cancelled after a fill is told as a plain cancel", entities::debug_string(u));
}

}  // namespace detail

// Runs every unified operation of the market `builds[data[0] % n]` against
// the reply of the input.
inline void drive(const std::vector<Build>& builds, const std::uint8_t* data, std::size_t size) {
  if (size < 2 || builds.empty()) return;
  using namespace detail;
  auto sender = std::make_shared<ReplySender>();
  const Build& build = builds[data[0] % builds.size()];
  const std::unique_ptr<ex::UnifiedRestClient> client = build(sender, false);
  // The pair the operations name: the first of the market's list.
  auto symbols = lx_core::runtime::block_on(client->unified_symbol_info(std::nullopt, std::nullopt));
  check(symbols && !symbols->empty(), "the market's list is empty");
  std::vector<std::string> names;
  for (const auto& [name, info] : *symbols) names.push_back(name);
  const entities::CurrencyPair pair = symbols->at(*std::min_element(names.begin(), names.end())).symbol;

  sender->status = kStatuses[data[1] % std::size(kStatuses)];
  sender->body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::uint16_t status = sender->status;
  const bool error_page = status >= 400 && !some_json(sender->body);
  const auto run = [&](const char* operation, auto task) {
    const std::size_t before = sender->sent;
    auto result = lx_core::runtime::block_on(std::move(task));
    judged(operation, result, error_page, status, sender->sent - before);
    return result;
  };

  entities::OrderRequest order;
  order.currency_pair = pair;
  order.order_type = entities::OrderType::Kind::Limit;
  order.quantity = 1;
  order.price = 100;
  order.client_order_id = entities::ClientOrderId("fuzz1");
  entities::ReplaceOrderRequest replace;
  replace.currency_pair = pair;
  replace.quantity = 2;
  replace.price = 101;
  replace.order_id = entities::ExchangeOrderId("42");
  entities::CancelOrderRequest cancel;
  cancel.currency_pair = pair;
  cancel.order_id = entities::ExchangeOrderId("42");

  run("create_order", client->unified_create_order(order));
  run("replace_order", client->unified_replace_order(replace));
  run("cancel_order", client->unified_cancel_order(cancel));
  run("cancel_all_orders", client->unified_cancel_all_orders({pair, std::nullopt}));
  run("get_open_orders", client->unified_get_open_orders(pair, std::nullopt));
  run("get_open_positions", client->unified_get_open_positions(pair, std::nullopt));
  run("get_wallet_balance", client->unified_get_wallet_balance(std::nullopt, std::nullopt));
  run("order_book_snapshot", client->unified_order_book_snapshot(pair, std::nullopt));
  run("funding_rate", client->unified_funding_rate(pair));
  run("batch_create_order", client->unified_batch_create_order({order, order}));
  run("batch_replace_order", client->unified_batch_replace_order({replace}));
  run("batch_cancel_order", client->unified_batch_cancel_order({cancel, cancel}));
  run("get_spot_margin_info", client->unified_get_spot_margin_info({pair.base}));
  run("get_current_hedge_mode", client->unified_get_current_hedge_mode(std::nullopt));
  if (auto got = run("get_order", client->unified_get_order(pair, "fuzz1"))) fill_kept(*got);
  rest::AddressRateGates::process().clear();

  // The reply as the instrument list of a client built anew.
  const std::size_t before = sender->sent;
  if (const auto listed = build(sender, true)) {
    auto info = lx_core::runtime::block_on(listed->unified_symbol_info(std::nullopt, std::nullopt));
    if (info && sender->sent > before)
      check(!error_page, "an error status is taken as symbol information", std::to_string(status));
  }
  check(sender->sent - before <= kMostSent, "a market's build sends request after request");
  rest::AddressRateGates::process().clear();
}

}  // namespace fuzz

// A REST target: the markets it builds, each from its list fixture.
#define ORVANE_FUZZ_REST_TARGET(...)                                                 \
  ORVANE_FUZZ_QUIET_START                                                           \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    static const std::vector<fuzz::Build> builds = {__VA_ARGS__};                   \
    fuzz::drive(builds, data, size);                                                \
    return 0;                                                                       \
  }
