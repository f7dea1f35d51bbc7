// Private facts about the engine's markets, for scripts/markets_table.py, which
// prints the table of markets of docs/exchanges-and-markets.md from them:
//
//   orvane._markets()                           every market: its keys-file
//                                               text, credential fields, the
//                                               client factory's answer and
//                                               whether candle topics feed it
//   orvane._probe_market("BybitLinear", "demo") one market in one
//                                               environment, asked for real
//
// The probe builds the market's client through the client factory, asks it
// for an order by client order id (the query the active-order refresh
// makes), hands it a market, a limit, a stop and a stop-limit order, each a
// buy (a stop rising to its trigger) and a sell (a stop falling to it), as
// the engine's order primitives build them in a live run and the trader
// finds their pair among the market's symbols (or reports their refusal),
// and asks the market's order stream for its address, all against
// whatever the ORVANE_<EXCHANGE>_REST_URL / _WS_URL variables name. The
// caller sees from its own server whether anything was sent. A stop order
// without a limit takes the market price of a live run that has the
// market's keys and candles of the pair from every candle source: the price
// step refuses it where no candle topic feeds the market.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "exchanges_ws/lib.hpp"
#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/strategy/common.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"

namespace nb = nanobind;

namespace orvane::bindings {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
using entities::CredentialsKind;
using entities::CredentialsShape;
using lx_exchanges::client::ArmState;

const char* shape_text(CredentialsShape s) {
  switch (s) {
    case CredentialsShape::Api:
      return "key_secret";
    case CredentialsShape::WithPassphrase:
      return "key_secret_passphrase";
    case CredentialsShape::KeyOnly:
      return "key";
  }
  return "";
}

const char* factory_text(ArmState s) {
  switch (s) {
    case ArmState::Built:
      return "built";
    case ArmState::NotYetAvailable:
      return "not_yet_available";
    case ArmState::NoSupport:
      return "no_support";
  }
  return "";
}

// An entry of the market as the keys file writes it, with every field any
// shape reads (fields of other shapes are ignored by the reader).
std::optional<entities::ExchangeCredentials> entry_of(std::string_view market, std::string_view environment) {
  boost::json::object o;
  o["exchange"] = market;
  o["api_key"] = "probe-key";
  o["api_secret"] = "probe-secret";
  o["api_passphrase"] = "probe-passphrase";
  o["environment"] = environment;
  auto read = entities::read_exchange_keys("[" + boost::json::serialize(o) + "]");
  if (!read || read->size() != 1) return std::nullopt;
  return std::move(read->front());
}

// The stream client's description (found by argument-dependent lookup in
// each client's namespace).
template <class C>
std::shared_ptr<const exchanges_ws::connector::ClientSpec> spec_of(const C& client) {
  return spec(client);
}

// The stream step: whether the trader runs an order stream for the entry,
// and why that stream has no address, if it has none.
struct StreamProbe {
  bool stream = false;
  std::optional<std::string> error;
};

boost::asio::awaitable<StreamProbe> probe_stream(entities::ExchangeCredentials entry) {
  StreamProbe out;
  if (!orvane::trader::exchange_trader::stream_settings(entry)) co_return out;
  auto client = exchanges_ws::client_from_credentials(entry);
  if (!client) co_return out;
  out.stream = true;
  auto spec = std::visit([](const auto& c) { return spec_of(c); }, *client);
  auto address = co_await spec->address();
  if (!address) out.error = address.error().to_string();
  co_return out;
}

using Built = lx_core::Res<lx_exchanges::client::ClientBox>;

boost::asio::awaitable<Built> build_client(entities::ExchangeCredentials entry) {
  auto made = co_await lx_exchanges::client::Client::unified_rest_client(std::move(entry),
                                                                       lx_core::cache::make_in_memory_cache(1000));
  co_return made;
}

// The refresh's question: the order of a client order id. Empty when the
// client answered (whatever it answered), its error otherwise.
boost::asio::awaitable<std::optional<std::string>> ask_order(const lx_exchanges::client::ClientBox& client) {
  auto answer = co_await client->unified_get_order(entities::CurrencyPair("BTC", "USDT"), "probe-order");
  if (answer) co_return std::nullopt;
  co_return answer.error().to_string();
}

nb::object text_or_none(const std::optional<std::string>& s) { return s ? nb::object(nb::str(s->c_str())) : nb::none(); }

// An order of one kind as a strategy would place it on `market`: the
// requests the engine's order primitives build for it (or their refusal),
// each handed to the market's client.
struct OrderProbe {
  std::optional<std::string> refusal;  // the engine builds no such order there
  std::optional<std::string> error;    // the client's answer to the last request
};

// The live state of a run with keys for `market` whose candle topics bring
// candles of `pair` from every source: the state the price step reads.
orvane::trader::LiveStateMap live_states(entities::Exchange market, const entities::CurrencyPair& pair) {
  orvane::trader::LiveStateMap states;
  states.emplace(market, orvane::trader::blank_trader_state({pair}));
  for (const auto fed : orvane::datasource::candle_fed_markets()) {
    auto st = states.try_emplace(fed, orvane::trader::blank_trader_state({pair})).first;
    st->second.market[pair].last_price = 40000.0;
  }
  return states;
}

// An order of one kind and side, at prices on every market's tick: a buy
// below the market price of 40000 or triggered above it, a sell the other
// way round.
orvane::strategy::OrderParams order_of_kind(std::string_view kind, entities::OrderSide side,
                                            entities::Exchange market) {
  orvane::strategy::OrderParams p;
  // Inverse markets trade against USD, in contracts of up to 100 USD.
  const bool inverse = entities::debug_name(market).ends_with("Inverse");
  const bool buy = side == entities::OrderSide::Buy;
  p.side = side;
  p.symbol = entities::CurrencyPair("BTC", inverse ? "USD" : "USDT");
  p.quantity = inverse ? 100.0 : 0.01;
  p.exchange = market;
  // Letters only, as every market takes.
  std::string id = "probe";
  for (const char c : kind)
    if (c != '_') id += c;
  p.client_order_id = id + (buy ? "buy" : "sell");
  if (kind == "limit") p.limit = buy ? 30000.0 : 50000.0;
  if (kind == "stop_limit") p.limit = buy ? 50100.0 : 29900.0;
  if (kind == "stop" || kind == "stop_limit")
    p.stop = orvane::strategy::StopParams{buy ? 50000.0 : 30000.0,
                                          buy ? entities::Direction::Up : entities::Direction::Down};
  return p;
}

// The pairs the trader finds an order's symbol information under (each of
// the market's unified records by its pair), or the client's failure to
// list them.
using Pairs = lx_core::Res<std::vector<entities::CurrencyPair>>;

boost::asio::awaitable<Pairs> market_pairs(const lx_exchanges::client::ClientBox& client) {
  auto answer = co_await client->unified_symbol_info(std::nullopt, std::nullopt);
  if (!answer) co_return lx_core::fail(answer.error().to_string());
  std::vector<entities::CurrencyPair> out;
  for (const auto& [text, info] : *answer) out.push_back(info.symbol);
  co_return out;
}

boost::asio::awaitable<OrderProbe> probe_order(const lx_exchanges::client::ClientBox& client, const Pairs& pairs,
                                               orvane::strategy::OrderParams params) {
  OrderProbe out;
  double price = 40000.0;
  // As the stop-order primitive of a live run: a market that takes no stop
  // orders says so before the price is looked for.
  if (params.stop) {
    if (auto refused = orvane::strategy::common::stop_orders_refused(params.exchange)) {
      out.refusal = refused->to_string();
      co_return out;
    }
  }
  if (params.stop && !params.limit) {
    auto priced = orvane::strategy::common::live_market_price(live_states(params.exchange, params.symbol),
                                                              params.exchange, params.symbol);
    if (!priced) {
      out.refusal = priced.error().to_string();
      co_return out;
    }
    price = *priced;
  }
  auto requests = orvane::strategy::common::order_requests(params, price);
  if (!requests) {
    out.refusal = requests.error().to_string();
    co_return out;
  }
  // The trader places an order only with its pair's symbol information.
  if (!pairs) {
    out.refusal = pairs.error().to_string();
    co_return out;
  }
  if (std::find(pairs->begin(), pairs->end(), params.symbol) == pairs->end()) {
    out.refusal = orvane::trader::exchange_trader::missing_symbol_info_text(params.exchange, params.symbol, true);
    co_return out;
  }
  for (auto& r : *requests) {
    auto sent = co_await client->unified_create_order(std::move(r));
    if (!sent) out.error = sent.error().to_string();
  }
  co_return out;
}

nb::list markets() {
  nb::list out;
  for (const auto& arm : lx_exchanges::client::arms()) {
    const CredentialsKind kind = arm.kind;
    nb::dict d;
    d["name"] = std::string(entities::kind_name(kind));
    d["text"] = std::string(entities::to_string(entities::kind_exchange(kind)));
    d["credentials"] = shape_text(entities::shape_of(kind));
    d["factory"] = factory_text(arm.state);
    // Whether candle topics feed the market: a live run's market price.
    d["candles"] = orvane::datasource::candle_fed(entities::kind_exchange(kind));
    out.append(d);
  }
  return out;
}

// Each step is announced through `mark(step)` before it runs, so the caller
// can tell which step sent what.
nb::dict probe_market(const std::string& market, const std::string& environment, nb::object mark) {
  auto entry = entry_of(market, environment);
  if (!entry) throw nb::value_error(("not a keys-file entry: " + market + " in " + environment).c_str());
  const entities::Exchange exchange = entry->exchange();
  nb::dict d;
  mark("stream");
  StreamProbe stream;
  {
    nb::gil_scoped_release unlocked;
    stream = lx_core::runtime::block_on(probe_stream(*entry));
  }
  d["stream"] = stream.stream;
  d["stream_error"] = text_or_none(stream.error);
  mark("client");
  std::optional<Built> built;
  {
    nb::gil_scoped_release unlocked;
    built.emplace(lx_core::runtime::block_on(build_client(std::move(*entry))));
  }
  d["client_error"] = *built ? nb::none() : nb::object(nb::str(built->error().to_string().c_str()));
  d["order_query_error"] = nb::none();
  d["base_url"] = nb::none();
  if (*built) {
    std::string base;
    {
      nb::gil_scoped_release unlocked;
      base = lx_core::runtime::block_on(built->value()->base_url());
    }
    d["base_url"] = base;
    mark("order_query");
    std::optional<std::string> asked;
    {
      nb::gil_scoped_release unlocked;
      asked = lx_core::runtime::block_on(ask_order(built->value()));
    }
    d["order_query_error"] = text_or_none(asked);
    mark("symbols");
    std::optional<Pairs> pairs;
    {
      nb::gil_scoped_release unlocked;
      pairs.emplace(lx_core::runtime::block_on(market_pairs(built->value())));
    }
    nb::dict orders;
    for (const std::string kind : {"market", "limit", "stop", "stop_limit"}) {
      for (const auto side : {entities::OrderSide::Buy, entities::OrderSide::Sell}) {
        const std::string name = kind + (side == entities::OrderSide::Buy ? "_buy" : "_sell");
        mark(("order_" + name).c_str());
        OrderProbe probe;
        {
          nb::gil_scoped_release unlocked;
          probe = lx_core::runtime::block_on(probe_order(built->value(), *pairs, order_of_kind(kind, side, exchange)));
        }
        nb::dict one;
        one["refusal"] = text_or_none(probe.refusal);
        one["error"] = text_or_none(probe.error);
        orders[name.c_str()] = one;
      }
    }
    d["orders"] = orders;
  }
  mark("end");
  return d;
}

}  // namespace

void init_markets(nb::module_& m) {
  m.def("_markets", &markets, "The engine's markets: keys-file text, credential fields, the client factory's answer and whether candle "
        "topics feed it.");
  m.def("_probe_market", &probe_market, nb::arg("market"), nb::arg("environment"), nb::arg("mark"),
        "Asks the market's stream and client, in the environment, what the trader would (sends requests); "
        "its orders are keyed \"<kind>_<side>\" (\"stop_limit_sell\").");
}

}  // namespace orvane::bindings
