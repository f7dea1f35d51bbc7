/*
 * Speaks OKX's v5 REST interface for one contract market, described by a Market record that holds
 * the instrument type, the contract rule and the operations on offer. Loading builds the signing
 * transport and two maps keyed by instrument id: the exchange's own records, used for sizing, and
 * the unified ones, used for symbols. An order request is checked, turned into a JSON body with
 * its quantity in contracts, posted, and answered with the acknowledgement completed from the
 * request. Sizes in replies go the other way, contracts times one contract's worth. A failed step
 * ends the operation with its error.
 */
#include "lx_exchanges/okx/contract/rest/client.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/url/url.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/held_positions.hpp"
#include "lx_exchanges/common/order_price.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/okx/order_kinds.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::okx::contract::rest {

using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::precision::Decimal;

namespace {

using Err = lx_core::Err<Error>;


// Extra parameters copied into a placement under an OKX key.
struct Passthrough {
  // The name under which the caller passes the value in the extra parameters.
  std::string_view param;
  std::string_view key;
};
// The trigger types are renamed on the way: a stopLossTriggerType of "mark" goes out as
// slTriggerPxType "mark". The values are copied as they stand.
constexpr Passthrough kPlacementParams[] = {
    {"tgtCcy", "tgtCcy"},
    {"quickMgnType", "quickMgnType"},
    {"banAmend", "banAmend"},
    {"stopLossTriggerType", "slTriggerPxType"},
    {"takeProfitTriggerType", "tpTriggerPxType"},
};

using frame::acknowledged;
using frame::batch_entries;
using frame::first_entry;
using frame::read_reply;

// The price a take-profit or stop-loss of `order` is checked against: the
// order's price; for a market order, which fills at the market, the last
// known price it carries, none when it carries none (0).
std::optional<double> trigger_reference(const OrderRequest& order) {
  // Other kinds return their price whatever it is, the placeholders 1.0 and -1.0 included;
  // check_trigger picks those out.
  if (order.order_type.kind() != OrderType::Kind::Market) return order.price;
  // Zero, a negative number, infinity and a value that is not a number count as no price.
  if (order.price > 0.0 && std::isfinite(order.price)) return order.price;
  return std::nullopt;
}

// A trigger price of a take-profit (`tp`) or stop-loss of an order whose
// reference price is `price`: a take-profit at or beyond the price in the
// order's direction, a stop-loss strictly on the other side. Without a
// reference the exchange checks the side; orders at the placeholder prices
// 1.0 and -1.0 attach the trigger unchecked too.
Res<void> check_trigger(bool tp, const std::string& text, OrderSide side, std::optional<double> reference,
                        std::string_view log_target) {
  const auto refuse = [&] {
    return lx_core::fail(std::string(tp ? "The tp price is invalid: " : "The sl price is invalid: ") +
                         lx_core::fmt::debug_string(text));
  };
  auto trigger = lx_core::utils::deserializer::parse_float_text(text);
  // This stands ahead of the early returns so that a text that is no finite number is refused even
  // when there is no price to compare it with.
  if (!trigger || !std::isfinite(trigger.value())) return refuse();
  if (!reference) return {};
  const double price = *reference;
  if (price == 1.0) {
    LX_WARN(log_target, std::string(tp ? "take-profit " : "stop-loss ") + text +
                            " attached unchecked: the order price 1.0 gives no reference");
    return {};
  }
  if (price == -1.0) return {};
  const double t = trigger.value();
  const bool buy = side == OrderSide::Buy;
  // For a buy at 100 a take-profit of 100 or 105 passes and 99 is refused, while a stop-loss of 99
  // passes and 100 is refused. A sell mirrors this: a take-profit of 95 and a stop-loss of 101
  // pass.
  const bool ok = tp ? (buy ? t >= price : t <= price) : (buy ? t < price : t > price);
  if (!ok) return refuse();
  return {};
}

// ms since the epoch as a point in time; "now" (with a warning) when the text
// is no number or out of range.
lx_core::utils::time::UtcDateTime time_or_now(const std::string& text, std::string_view what,
                                               std::string_view log_target) {
  auto ms = lx_core::utils::deserializer::parse_signed_text(text, std::numeric_limits<std::int64_t>::min(),
                                                            std::numeric_limits<std::int64_t>::max());
  if (ms) {
    // A number can fit 64 bits and still be no date the conversion accepts; that case falls
    // through to the warning as well.
    auto t = lx_core::utils::time::get_datetime_from_millis(ms.value());
    if (t) return t.value();
  }
  LX_WARN(log_target, std::string("Unreadable order ") + std::string(what) + " " + lx_core::fmt::debug_string(text) +
                          "; taking the current time");
  // The clock's finer ticks are cut to milliseconds, the unit the exchange's own times are read
  // in.
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

Res<lx_core::utils::time::UtcDateTime> time_of(std::uint64_t ms, std::string_view what) {
  // A count above the signed maximum would turn negative in the cast below, so it is refused
  // first.
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return lx_core::fail("The " + std::string(what) + " " + std::to_string(ms) + " is out of range");
  }
  return lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(ms));
}

// Brings a double from a reply into decimal arithmetic; position_into_unified uses it so that a
// figure that cannot be converted ends as an error.
Res<Decimal> decimal_of(double v) {
  auto d = Decimal::from_double(v);
  if (!d) return lx_core::fail("failed to make decimal");
  return d;
}

}  // namespace

// ---------------------------------------------------------------- construction

namespace {

// The steps common::load_client_parts works with to get the instruments: fetch the reply, narrow
// its records, name their keys and convert them. It borrows the Market, which must outlive the
// load.
struct InstrumentSource {
  using Reply = models::SymbolInfoResponse;
  using Record = models::SymbolInfoResult;
  const Market* market;
  Environment env;

  std::string_view log_target() const { return market->log_target; }

  // Both references are held across the co_await, so the transport and the base URL must live
  // until the task is done.
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    const Params query{{"instType", std::string(market->inst_type)}};
    auto sent = co_await frame::send_get(
        frame::RequestFrame{&rest_c, &base, env, market->log_target, market->raw_level},
        "/api/v5/public/instruments", query, "Get Symbol Info", "get_symbol_info");
    if (!sent) co_return Err{std::move(sent).error()};
    co_return frame::read_instruments<Reply>(sent.value(), "Unable to parse symbol info result: ");
  }

  // The market's own records: the SWAP list holds linear and inverse swaps.
  std::vector<Record>& records(Reply& reply) const {
    // The list is narrowed in place, so a conversion of the same reply afterwards covers just the
    // records kept. A market with an empty contract type keeps the full list.
    if (!market->contract_type.empty()) {
      std::erase_if(reply.result, [this](const Record& r) { return !models::is_swap_of(r, market->contract_type); });
    }
    return reply.result;
  }
  // The client looks instruments up by this id in its maps, so the key has to be the exchange's
  // instrument id and not the pair's text.
  std::string key_of(const Record& record) const { return record.instrument_id; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return market->into_unified(reply); }
};

}  // namespace

// BTC and USDT give "BTC-USDT-SWAP". Extra parameters play no part in a swap's id.
Res<std::string> swap_inst_id(const CurrencyPair& pair, const ExtraParams& /*extra_params*/) {
  return pair.base + "-" + pair.quote + "-SWAP";
}

// Does the part of the loading that needs no request. The configuration comes as a non-const
// reference because the key and passphrase are moved out of it, while its cache stays with the
// caller; the result holds a raw pointer to that cache, so the configuration must outlive the use
// of the parts.
Res<PreparedParts> prepare_parts(const Market& market,
                                 lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>& config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderOkx::Clock clock) {
  auto host = base_url(config.environment);
  // An environment without a host ends here, before a credential has been moved out of the
  // configuration.
  if (!host) return Err{std::move(host).error()};
  std::string id = client_id ? std::move(*client_id) : to_string(market.api);
  HeadersBuilderOkx signer(market.api, std::move(config.api_key), config.api_secret,
                           std::move(config.api_passphrase), config.environment, clock);
  // The id is copied into the handler because it is moved into the parts at the end.
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerOkx> handler(id, false, market.exchange);
  // A sender given by the caller carries the requests; without one the transport is built with its
  // own default.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));
  auto base = common::client_base_url(kRestUrlExchange, std::move(host), config.base_url);
  if (!base) return Err{std::move(base).error()};
  auto key = get_cache_key(market.api, config.environment, "symbol_info");
  if (!key) return Err{std::move(key).error()};
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value(),
                                /*fetch_again_for_records=*/false};
  return PreparedParts{std::move(rest_c), std::move(base).value(), std::move(id), std::move(caching)};
}

// The configuration is taken by value and so lives in the coroutine frame, which keeps the raw
// cache pointer inside the caching settings valid across the await. The market is a reference and
// must outlive the load.
Task<Res<ClientParts>> load_client_parts(
    const Market& market, lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
    std::optional<std::string> client_id, std::shared_ptr<lx_core::client::rest::HttpSender> sender,
    HeadersBuilderOkx::Clock clock) {
  auto prepared = prepare_parts(market, config, std::move(client_id), std::move(sender), clock);
  if (!prepared) co_return Err{std::move(prepared).error()};
  PreparedParts& p = prepared.value();
  // The environment can still be read here: prepare_parts moves the key and the passphrase out of
  // the configuration but leaves this field in place.
  co_return co_await common::load_client_parts(std::move(p.rest_client), std::move(p.base_url),
                                               std::move(p.client_id), InstrumentSource{&market, config.environment},
                                               std::move(p.caching));
}

// The Market is kept as a pointer and read by nearly every operation, so it must outlive the
// client. The parts are taken over by move.
ContractClient::ContractClient(const Market& market, Environment env, ClientParts parts)
    : market_(&market),
      rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      client_id_(std::move(parts.client_id)),
      env_(env),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

Task<std::string> ContractClient::base_url() const { co_return base_url_; }

void ContractClient::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("env", env_)
      .field_with("symbol_info", [this](lx_core::fmt::DebugWriter& dw) {
        // The exchange's records are shown as their JSON text, one map entry per instrument id.
        auto m = dw.map();
        for (const auto& [k, v] : symbol_info_) m.entry(k, lx_core::serde::to_json(v));
        m.finish();
      })
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

// ---------------------------------------------------------------- request frame

Task<Res<RestResponse>> ContractClient::send_get(std::string_view path, const Params& query, std::string label,
                                                 std::string_view operation) const {
  // No coroutine of its own: the task of the shared frame is handed back. The callers in this
  // class keep the query in a local until their co_await ends, and a new caller should do the
  // same.
  return frame::send_get(frame(), path, query, std::move(label), operation);
}

Task<Res<RestResponse>> ContractClient::send_post(std::string_view path, boost::json::value body, std::string label,
                                                  std::string_view operation) const {
  return frame::send_post<boost::json::value>(frame(), path, std::move(body), std::move(label), operation);
}

// ---------------------------------------------------------------- symbol information

Task<Res<SymbolInfoMap>> ContractClient::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                         ExtraParams extra_params) const {
  // Without a pair the caller gets a copy of the whole map.
  if (!currency_pair) co_return unified_symbol_info_;
  auto id = inst_id(*currency_pair, extra_params);
  if (!id) co_return Err{std::move(id).error()};
  std::string key = std::move(id).value();
  const auto it = unified_symbol_info_.find(key);
  // The key is moved into the result further down, so the message has to be formed before that.
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  one.emplace(std::move(key), it->second);
  co_return one;
}

// ---------------------------------------------------------------- order bodies

// The contract count of `quantity` on instrument `id`, as decimals: the
// quantity over one contract's worth (contract_unit), cut toward zero to a
// whole number of lots (lotSz; OKX sizes swaps in steps such as 0.1 contract),
// within the instrument's contract limits. The inverse market takes only
// market and limit (or LimitMaker) orders (`type`), market ones up to
// maxMktSz.
Res<double> ContractClient::contracts(const std::string& id, const CurrencyPair& pair, double quantity,
                                      const OrderType* type) const {
  const auto it = symbol_info_.find(id);
  // contract_unit is empty exactly when the id is missing from symbol_info_, so past the next
  // check both the record and the unit can be used.
  const std::optional<double> unit = contract_unit(id);
  if (it == symbol_info_.end() || !unit) return lx_core::fail("This currency pair is invalid: " + pair.debug_string());
  const models::SymbolInfoResult& s = it->second;
  // Serves the wording of the refusals; the calculation goes by the unit, which can also include
  // the contract multiplier.
  const double ct_val = s.contract_value.value_or(1.0);
  const bool inverse = market_->rule == ContractRule::Inverse;
  // Stays empty when a decimal step fails. The linear and option branch then reports it as below
  // the smallest size, and the inverse branch turns it into a value that is not a number.
  std::optional<double> n;
  {
    // A lot that is no step (0 or less) counts as one contract.
    auto q = Decimal::from_double(quantity);
    auto one = Decimal::from_double(*unit);
    auto lot = Decimal::from_double(s.lot_size > 0.0 ? s.lot_size : 1.0);
    // Worked through for a unit of 0.01 and a lot of 0.1 contract: one lot is worth 0.001, so a
    // quantity of 0.0257 is 25.7 lots, cut to 25, which makes 2.5 contracts.
    auto lot_worth = one && lot ? one->mul(lot.value()) : one;
    auto lots = q && lot_worth ? q->div(lot_worth.value()) : lot_worth;
    // The cut happens on the count of lots, and the product turns lots back into contracts.
    // Decimals matter here: in doubles 0.3 / 0.1 is 2.9999999999999996, which would be cut to 2
    // instead of 3.
    auto count = lots ? lots->trunc().mul(lot.value()) : lots;
    if (count) n = count->to_double();
  }
  if (!inverse) {
    // The order type is not looked at outside the inverse market, so a market maximum, where the
    // instrument has one, bounds limit orders and amendments as well.
    const bool within = n && s.min_size <= *n && *n <= s.max_limit_size &&
                        (!s.max_market_size || *n <= *s.max_market_size);
    if (within) return *n;
    // The bound it breaks, in the unit orders are placed in: the smallest
    // quantity, or the largest one.
    const std::string asked = "The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) +
                              ", one contract value is: " + lx_core::fmt::f64_debug(ct_val);
    // The limit is turned from contracts into the caller's unit: a smallest size of 0.1 contract
    // worth 0.01 each is reported as 0.001.
    if (!n || *n < s.min_size)
      return lx_core::fail(asked + ", so quantity must be greater than: " +
                           lx_core::fmt::f64_debug(frame::in_units(s.min_size, *unit)));
    // The lower of the two limits is the one that binds, because the check above applies both.
    const double largest = std::min(s.max_limit_size, s.max_market_size.value_or(s.max_limit_size));
    return lx_core::fail(asked + ", so quantity must be at most: " +
                         lx_core::fmt::f64_debug(frame::in_units(largest, *unit)));
  }
  // Each refusal names the count asked for and the limits it breaks.
  const double count = n.value_or(std::numeric_limits<double>::quiet_NaN());
  const std::string market(lx_core::domain::exchanges::entities::debug_name(market_->exchange));
  const std::string contracts_of =
      " contracts of " + id + " (" + lx_core::fmt::f64_debug(*unit) + " " + pair.quote + " each) on " + market;
  // Written so that a count that is not a number fails both comparisons and is refused here.
  if (!(s.min_size <= count && count <= s.max_limit_size)) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) + " " + pair.quote + " is " +
                         lx_core::fmt::f64_debug(count) + contracts_of + ", which takes orders of " +
                         lx_core::fmt::f64_debug(s.min_size) + " to " + lx_core::fmt::f64_debug(s.max_limit_size) +
                         " contracts");
  }
  // Amendments pass no type, so they stop at the general limits and skip the rules for order
  // kinds.
  if (type == nullptr) return count;
  const double max_market = s.max_market_size.value_or(s.max_limit_size);
  // A LimitMaker goes out as a post-only limit order.
  const bool limit = type->kind() == OrderType::Kind::Limit || type->kind() == OrderType::Kind::LimitMaker;
  const bool market_order = type->kind() == OrderType::Kind::Market;
  // Limit orders have already met their maximum above; market orders must also stay within the
  // market one, which falls back to the limit maximum when the instrument gives none.
  if (limit || (market_order && count <= max_market)) return count;
  if (!market_order)
    return lx_core::fail(market + " takes no " + type->to_string() + " orders: it takes market and limit orders only");
  return lx_core::fail("The market order quantity(Cont) is invalid: " + lx_core::fmt::f64_debug(count) + contracts_of +
                       ", which takes market orders of " + lx_core::fmt::f64_debug(s.min_size) + " to " +
                       lx_core::fmt::f64_debug(max_market) + " contracts");
}

// Builds the body for place_order and, with batch_entry set, for one entry of place_batch_order.
// The kind, the instrument and the size are checked before anything is written, and a refusal
// returns the error in place of a partial body.
Res<boost::json::object> ContractClient::order_body(const OrderRequest& order, bool batch_entry) const {
  using Kind = OrderType::Kind;
  const bool inverse = market_->rule == ContractRule::Inverse;
  const bool option = market_->rule == ContractRule::Option;
  auto taken = common::check_kind(market_->exchange, kOrderKinds, order.order_type);
  if (!taken) return Err{std::move(taken).error()};
  auto id = inst_id(order.currency_pair, order.extra_params);
  if (!id) return Err{std::move(id).error()};
  // This runs for option market buys too: their count must pass the limits even though the size
  // sent is the premium.
  auto n = contracts(id.value(), order.currency_pair, order.quantity, &order.order_type);
  if (!n) return Err{std::move(n).error()};
  boost::json::object p;
  p["instId"] = id.value();
  if (option && order.order_type.kind() == Kind::Market && order.side == OrderSide::Buy) {
    // Option market buys are sized by their premium: quantity × price.
    const double premium = order.quantity * order.price;
    // The negated form also refuses a premium that is not a number.
    if (!(premium >= 1.0)) {
      return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(order.quantity) +
                           ", in market order the quantity multiply market price must be more than: " +
                           lx_core::fmt::f64_debug(1.0));
    }
    // The premium goes out as a whole number: 2 at a price of 10.7 is 21.4 and is sent as "21".
    p["sz"] = lx_core::fmt::f64_display(std::trunc(premium));
  } else {
    p["sz"] = lx_core::fmt::f64_display(n.value());
  }
  // Options take a trade mode only when the caller names one ("tradeMode").
  if (!option) p["tdMode"] = "cross";
  if (order.client_order_id) {
    // The id is checked before it enters the body, so a bad one is refused without a request. An
    // order without an id sends no clOrdId.
    auto valid = validate_client_order_id(order.client_order_id->str());
    if (!valid) return Err{std::move(valid).error()};
    p["clOrdId"] = order.client_order_id->str();
  }
  if (sends_price(order.order_type)) p["px"] = lx_core::fmt::f64_display(order.price);
  p["side"] = lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_->exchange);
  if (order.hedge_mode && !option) {
    const bool buy = order.side == OrderSide::Buy;
    // The position side says which position is meant, not the direction of the trade. An opening
    // buy and a reducing sell act on the long one; an opening sell and a reducing buy act on the
    // short one.
    p["posSide"] = (buy != order.reduce_only) ? "long" : "short";
  }
  p["ordType"] = order_type_text(order, market_->exchange);
  // The inverse market gets the flag as the text "true", in hedge mode as well. The other branch
  // sends a JSON boolean and leaves it out in hedge mode.
  if (inverse && order.reduce_only) {
    p["reduceOnly"] = "true";
  } else if (order.reduce_only && !order.hedge_mode) {
    p["reduceOnly"] = true;
  }
  if (!order.extra_params) return p;

  // Held apart until the loop ends, so the attached list has the take-profit first in whatever
  // order the parameters come.
  boost::json::value take_profit;
  boost::json::value stop_loss;
  for (const auto& [param, value] : *order.extra_params) {
    for (const Passthrough& pass : kPlacementParams) {
      if (pass.param == param) p[pass.key] = value;
    }
    if (inverse && param == "ccy") p["ccy"] = value;
    // This is the one way an option order gets a tdMode; the other markets keep the "cross" set
    // above.
    if (option && param == "tradeMode") p["tdMode"] = value;
    const bool tp = param == "takeProfitPrice";
    if (!tp && param != "stopLossPrice") continue;
    // The trigger is checked before it is written, and a bad one refuses the whole order, so no
    // order goes out without the protection asked for.
    auto ok = check_trigger(tp, value, order.side, trigger_reference(order), market_->log_target);
    if (!ok) return Err{std::move(ok).error()};
    if (batch_entry || inverse || option) {
      // Batch entries, inverse and option orders carry the trigger on the
      // order itself.
      p[tp ? "tpTriggerPx" : "slTriggerPx"] = value;
      // Here the order price equals the trigger price: a take-profit of 105 sets both tpTriggerPx
      // and tpOrdPx to 105. The attached form below sends "-1" as the order price instead.
      p[tp ? "tpOrdPx" : "slOrdPx"] = value;
    } else {
      boost::json::object attached;
      attached[tp ? "tpTriggerPx" : "slTriggerPx"] = value;
      attached[tp ? "tpOrdPx" : "slOrdPx"] = "-1";  // a market order when triggered
      (tp ? take_profit : stop_loss) = std::move(attached);
    }
  }
  if (!batch_entry && !inverse && !option) {
    // An array of the attached orders there are; none, no array.
    boost::json::array attached;
    if (!take_profit.is_null()) attached.push_back(std::move(take_profit));
    if (!stop_loss.is_null()) attached.push_back(std::move(stop_loss));
    if (!attached.empty()) p["attachAlgoOrds"] = std::move(attached);
  }
  return p;
}

// Shared by replace_order and replace_batch_order. Size and price are both written whatever has
// changed, so the request must carry the full new values and not differences.
Res<boost::json::object> ContractClient::amend_body(const ReplaceOrderRequest& request) const {
  auto id = inst_id(request.currency_pair, request.extra_params);
  if (!id) return Err{std::move(id).error()};
  // The null type skips the checks by order kind, since this call passes on no kind. The count is
  // worked out as for a placement, so newSz is in contracts too.
  auto n = contracts(id.value(), request.currency_pair, request.quantity, nullptr);
  if (!n) return Err{std::move(n).error()};
  boost::json::object p;
  p["instId"] = std::move(id).value();
  p["newSz"] = lx_core::fmt::f64_display(n.value());
  // OKX finds the order by its own id or by the client's; the key follows the kind of id the
  // request holds.
  p[request.order_id.is_exchange() ? "ordId" : "clOrdId"] = request.order_id.str();
  p["newPx"] = lx_core::fmt::f64_display(request.price);
  return p;
}

Res<boost::json::object> ContractClient::cancel_body(const CancelOrderRequest& request) const {
  boost::json::object p;
  p[request.order_id.is_exchange() ? "ordId" : "clOrdId"] = request.order_id.str();
  // Optional in the request but needed here, because OKX wants the instrument id beside the order
  // id.
  if (!request.currency_pair) return lx_core::fail("Currency pair is required");
  auto id = inst_id(*request.currency_pair, request.extra_params);
  if (!id) return Err{std::move(id).error()};
  p["instId"] = std::move(id).value();
  return p;
}

// ---------------------------------------------------------------- placement, amendment, cancellation

Task<Res<Order<models::CreateOrderResult>>> ContractClient::place_order(OrderRequest order) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  // A refused order ends at the check below, before anything is sent.
  auto body = order_body(order, false);
  if (!body) co_return Err{std::move(body).error()};
  auto sent = co_await send_post("/api/v5/trade/order", std::move(body).value(), std::move(label), "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  // The reply is a list even for a single order, so the acknowledgement is its first entry.
  auto entry = first_entry(reply.value(), "Unable to parse order: ");
  if (!entry) co_return Err{std::move(entry).error()};
  Order<models::CreateOrderResult> out = acknowledged(std::move(entry).value(), market_->exchange);
  // The fields from here on come from the request, and the quantity is in the caller's unit and
  // not in contracts.
  out.price = order.price;
  out.quantity = order.quantity;
  // An option order answers with the option it named.
  auto option_id = market_->rule == ContractRule::Option ? inst_id(order.currency_pair, order.extra_params)
                                                         : Res<std::string>(order.currency_pair.symbol(U'/'));
  // When no option id can be formed, the symbol falls back to the pair joined with a slash.
  out.symbol = option_id ? std::move(option_id).value() : order.currency_pair.symbol(U'/');
  out.order_type = order.order_type;
  out.side = order.side;
  out.reduce_only = order.reduce_only;
  out.time_in_force = order.time_in_force;
  co_return out;
}

Task<Res<Order<models::ReplaceOrderResult>>> ContractClient::replace_order(ReplaceOrderRequest request) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace order for " + lx_core::fmt::debug_string(request); });
  auto body = amend_body(request);
  if (!body) co_return Err{std::move(body).error()};
  auto sent =
      co_await send_post("/api/v5/trade/amend-order", std::move(body).value(), std::move(label), "replace_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::ReplaceOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  auto entry = first_entry(reply.value(), "Unable to parse order: ");
  if (!entry) co_return Err{std::move(entry).error()};
  Order<models::ReplaceOrderResult> out = acknowledged(std::move(entry).value(), market_->exchange);
  // As in place_order, these values are those asked for. The order type and time in force are not
  // set here and stay as acknowledged left them.
  out.price = request.price;
  out.quantity = request.quantity;
  out.symbol = request.currency_pair.symbol(U'/');
  out.side = request.side;
  out.reduce_only = request.reduce_only;
  co_return out;
}

Task<Res<Order<models::CancelOrderResult>>> ContractClient::cancel_order(CancelOrderRequest request) const {
  auto body = cancel_body(request);
  if (!body) co_return Err{std::move(body).error()};
  auto sent =
      co_await send_post("/api/v5/trade/cancel-order", std::move(body).value(), "Cancel order", "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse cancel order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  auto entry = first_entry(reply.value(), "Unable to parse cancel order: ");
  if (!entry) co_return Err{std::move(entry).error()};
  // Nothing is added from the request, unlike in place_order, so the result holds just what
  // acknowledged made of the entry.
  co_return acknowledged(std::move(entry).value(), market_->exchange);
}

Task<Res<void>> ContractClient::cancel_all_orders(CancelAllOrdersRequest /*request*/) const {
  // No request is sent; the caller gets an error and cannot take the orders for cancelled.
  LX_WARN(market_->log_target, "OKX has no [cancel_all_orders]");
  co_return lx_core::fail("OKX has no [cancel_all_orders]");
}


Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> ContractClient::place_batch_order(
    std::vector<OrderRequest> orders) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(orders); });
  boost::json::array body;
  for (const OrderRequest& order : orders) {
    // The bodies are built before the one request goes out, so a single refused order ends the
    // batch with nothing placed. The true flag puts the triggers on the entries themselves.
    auto entry = order_body(order, true);
    if (!entry) co_return Err{std::move(entry).error()};
    body.emplace_back(std::move(entry).value());
  }
  auto sent = co_await send_post("/api/v5/trade/batch-orders", std::move(body), std::move(label), "place_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = frame::read_list<models::CreateBatchOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  // The requests are not passed along, so the results hold no price or quantity filled in from
  // them, unlike the result of place_order.
  co_return batch_entries(reply->result, market_->exchange, market_->log_target, "place");
}

Task<Res<std::vector<Order<models::ReplaceBatchOrderResult>>>> ContractClient::replace_batch_order(
    std::vector<ReplaceOrderRequest> requests) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace batch order for " + lx_core::fmt::debug_string(requests); });
  boost::json::array body;
  for (const ReplaceOrderRequest& request : requests) {
    // The same body as for a single amendment; one that is refused stops the batch before it is
    // sent.
    auto entry = amend_body(request);
    if (!entry) co_return Err{std::move(entry).error()};
    body.emplace_back(std::move(entry).value());
  }
  auto sent = co_await send_post("/api/v5/trade/amend-batch-orders", std::move(body), std::move(label),
                                 "replace_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = frame::read_list<models::ReplaceBatchOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  co_return batch_entries(reply->result, market_->exchange, market_->log_target, "amend");
}

Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> ContractClient::cancel_batch_order(
    std::vector<CancelOrderRequest> requests) const {
  boost::json::array body;
  for (const CancelOrderRequest& request : requests) {
    // An entry without a currency pair makes cancel_body fail, and with it the whole batch, before
    // a request is sent.
    auto entry = cancel_body(request);
    if (!entry) co_return Err{std::move(entry).error()};
    body.emplace_back(std::move(entry).value());
  }
  auto sent = co_await send_post("/api/v5/trade/cancel-batch-orders", std::move(body), "cancel_batch_order",
                                 "cancel_batch_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = frame::read_list<models::CancelBatchOrderResult>(sent.value(), "Unable to parse cancel order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  co_return batch_entries(reply->result, market_->exchange, market_->log_target, "cancel");
}

// ---------------------------------------------------------------- orders

Task<Res<std::vector<Order<models::ContractOrderResult>>>> ContractClient::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  return open_orders_as<models::ContractOrderResult>(std::move(currency_pair), std::move(extra_params));
}

Task<Res<UnifiedOrderUpdate>> ContractClient::get_order_details(CurrencyPair currency_pair,
                                                               std::string client_order_id) const {
  // Decided by the Market record, before an id is formed or a request is sent.
  if (!market_->offers_order_details) {
    co_return lx_core::fail(std::string(lx_core::domain::exchanges::entities::debug_name(market_->exchange)) +
                            " has yet to implement get_order_details");
  }
  auto formed = inst_id(currency_pair);
  if (!formed) co_return Err{std::move(formed).error()};
  std::string id = std::move(formed).value();
  // Both texts go into the query, so they are checked before it is built.
  auto ok = check_query_text("instId", id);
  if (!ok) co_return Err{std::move(ok).error()};
  ok = check_query_text("clOrdId", client_order_id);
  if (!ok) co_return Err{std::move(ok).error()};
  const Params query{{"instId", std::move(id)}, {"clOrdId", client_order_id}};
  auto sent = co_await send_get("/api/v5/trade/order", query, "Get order details", "get_order_details");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::ContractOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  // An empty list is taken to mean that there is no such order; the check also guards the front()
  // below.
  if (reply->result.empty()) co_return lx_core::fail("Order does not exist");
  // A reference into the reply, which has to stay alive until the update is filled.
  const models::ContractOrderResult& r = reply->result.front();

  UnifiedOrderUpdate u;
  // Sizes in the unit the order was placed in: contracts times one
  // contract's worth.
  const double unit = contract_unit(r.instrument_id).value_or(1.0);
  // The pair asked for stands in until the map gives the symbol for the instrument id in the
  // reply.
  u.symbol = std::move(currency_pair);
  if (const auto it = unified_symbol_info_.find(r.instrument_id); it != unified_symbol_info_.end()) {
    u.symbol = it->second.symbol;
  }
  auto filled = lx_core::utils::deserializer::parse_float_text(r.accumulated_filled_size);
  // An unreadable fill size counts as nothing filled, which also leaves a cancelled order's status
  // as it is.
  const double filled_contracts = filled ? filled.value() : 0.0;
  u.status = r.state;
  // An order of 10 contracts cancelled after 4 were filled is reported as partially filled and
  // cancelled, not as plainly cancelled.
  if (u.status == OrderStatus::Cancelled && filled_contracts != 0.0) u.status = OrderStatus::PartiallyFilledCancelled;
  // The fills' average once something filled ("avgPx" is "" until then; the
  // last fill's price where it is blank); the order's own price before.
  std::optional<double> average = r.filled_price;
  if (auto avg = lx_core::utils::deserializer::parse_float_text(r.average_price); avg && avg.value() > 0.0)
    average = avg.value();
  // Where the order has no positive price of its own, the last fill's price is handed over as the
  // fallback.
  const bool priced = r.price && *r.price > 0.0;
  u.price = lx_exchanges::common::reported_price(average, filled_contracts, priced ? r.price : r.filled_price);
  u.size = frame::in_units(r.size.value_or(0.0), unit);
  // With a unit of 0.01, 25 filled contracts make 0.25.
  u.filled_size = frame::in_units(filled_contracts, unit);
  // Plain double subtraction would leave noise here: 0.3 - 0.1 gives 0.19999999999999998.
  u.remain_size = lx_core::utils::decimal::difference(u.size, u.filled_size);
  // Every text other than "market" is reported as a limit order, post-only and the immediate kinds
  // included.
  u.order_type = OrderType(r.order_type == "market" ? OrderType::Kind::Market : OrderType::Kind::Limit);
  u.side = r.side;
  u.time_in_force = TimeInForce::GTC;
  u.exchange_order_id = r.order_id;
  u.client_order_id = r.order_link_id;
  // An unreadable time does not fail the update; it is replaced by the current time with a
  // warning.
  u.order_time = time_or_now(r.create_time, "cTime", market_->log_target);
  u.updated_time = time_or_now(r.update_time, "uTime", market_->log_target);
  u.exchange = market_->exchange;
  u.is_reduce_only = r.reduce_only;
  u.is_hedge_mode = false;
  co_return u;
}

// ---------------------------------------------------------------- account

std::optional<double> ContractClient::contract_unit(const std::string& id) const {
  const auto it = symbol_info_.find(id);
  if (it == symbol_info_.end()) return std::nullopt;
  // A record without a contract value counts as 1 per contract.
  const double value = it->second.contract_value.value_or(1.0);
  // An inverse contract's worth is an amount of the quote currency, as the refusals in contracts()
  // print it, and the multiplier is left out.
  if (market_->rule == ContractRule::Inverse) return value;
  // A value of 1 with a multiplier of 0.01 makes a contract worth 0.01; a missing multiplier
  // counts as 1.
  return frame::in_units(value, it->second.contract_multiplier.value_or(1.0));
}

Res<UnifiedPosition> ContractClient::position_into_unified(const models::Position& position) const {
  // The exchange's count is signed and a missing one counts as 0. LX_TRY leaves the function with
  // the error when the conversion fails.
  LX_TRY(Decimal contracts, decimal_of(position.pos.value_or(0.0)));
  const auto it = unified_symbol_info_.find(position.inst_id);
  const auto unit = contract_unit(position.inst_id);
  // Both maps must know the instrument: one gives the symbol, the other the contract's worth.
  // get_open_positions filters by instrument id before it calls this.
  if (it == unified_symbol_info_.end() || !unit) {
    return lx_core::fail("cannot find symbol info for symbol: " + position.inst_id);
  }
  LX_TRY(Decimal value, decimal_of(*unit));
  // The entry price is the position's average open price.
  LX_TRY(Decimal price, decimal_of(position.avg_px.value_or(0.0)));
  Decimal quantity = contracts;
  const std::string& type = position.inst_type;
  if (type == "SWAP" || type == "FUTURES" || type == "OPTION") {
    // A count of -3 with a unit of 0.01 gives -0.03; the sign is kept because the side is read
    // from it below.
    LX_TRY(quantity, contracts.mul(value));
  } else if (type == "MARGIN" && !price.is_zero()) {
    // The branch is skipped for a price of zero, which could not be divided by; the quantity then
    // stays the plain count.
    LX_TRY(Decimal base, contracts.div(price));
    LX_TRY(quantity, base.mul(value));
  }
  const double qty = quantity.to_double();

  UnifiedPosition out;
  if (position.pos_side == "net") {
    // In net mode the sign is what tells the direction: -0.03 is a short, and zero counts as long.
    out.position_side = qty < 0 ? PositionSide::OneWayShort : PositionSide::OneWayLong;
  } else if (position.pos_side == "long") {
    out.position_side = PositionSide::HedgeLong;
  } else if (position.pos_side == "short") {
    out.position_side = PositionSide::HedgeShort;
  } else if (qty == 0.0) {
    // An unknown side text is accepted while nothing is held; with a quantity it is an error,
    // since the direction could not be told.
    out.position_side = PositionSide::Closed;
  } else {
    return lx_core::fail("invalid position side: " + position.pos_side);
  }
  if (position.mgn_mode == "isolated") {
    out.margin = PositionMargin::Isolated;
  } else if (position.mgn_mode == "cross") {
    out.margin = PositionMargin::Cross;
  } else {
    return lx_core::fail("invalid trade mode: " + position.mgn_mode);
  }
  // A time out of range is an error here, whereas get_order_details replaces one by the current
  // time.
  auto time = lx_core::utils::time::get_datetime_from_millis(position.u_time);
  if (!time) return lx_core::fail("The position time " + std::to_string(position.u_time) + " is out of range");
  out.symbol = it->second.symbol;
  // The direction is in the side; the quantity is unsigned.
  out.quantity = std::fabs(qty);
  // Figures the exchange leaves out read as 0, so a 0 here can also mean not reported; a missing
  // leverage reads as 1.
  out.value = position.notional_usd.value_or(0.0);
  out.entry_price = price.to_double();
  out.unrealized_pnl = position.upl.value_or(0.0);
  out.liquidation_price = position.liq_px.value_or(0.0);
  out.initial_margin = position.imr.value_or(0.0);
  out.leverage = position.lever.value_or(1.0);
  out.updated_time = time.value();
  out.exchange = market_->exchange;
  return out;
}

Task<Res<std::vector<UnifiedPosition>>> ContractClient::get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                                           ExtraParams /*extra_params*/) const {
  // Decided by the Market record, before a request is sent.
  if (!market_->offers_positions) {
    co_return lx_core::fail(std::string(lx_core::domain::exchanges::entities::debug_name(market_->exchange)) +
                            " API does not support get open positions yet!");
  }
  Params query{{"instType", std::string(market_->inst_type)}};
  // The pair narrows the query to one instrument; without it the query asks for the whole
  // instrument type.
  if (currency_pair) {
    auto formed = inst_id(*currency_pair);
    if (!formed) co_return Err{std::move(formed).error()};
    std::string id = std::move(formed).value();
    auto ok = check_query_text("instId", id);
    if (!ok) co_return Err{std::move(ok).error()};
    query["instId"] = std::move(id);
  }
  auto sent = co_await send_get("/api/v5/account/positions", query, "Get open positions", "get_open_positions");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = frame::read_list<models::Position>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return Err{std::move(reply).error()};
  std::vector<UnifiedPosition> out;
  out.reserve(reply->result.size());
  for (const models::Position& p : reply->result) {
    // The account lists the positions of every swap, linear and inverse.
    if (!common::holds_position_symbol(symbol_info_, p.inst_id, p.inst_id, market_->log_target)) continue;
    auto one = position_into_unified(p);
    // A position of a known instrument that cannot be converted fails the whole call, so the
    // caller does not get a list that lacks it.
    if (!one) co_return Err{std::move(one).error()};
    out.push_back(std::move(one).value());
  }
  co_return out;
}

Task<Res<std::vector<UnifiedBalance>>> ContractClient::get_account_balance(
    std::optional<std::vector<std::string>> coins, ExtraParams /*extra_params*/) const {
  Params query;
  // Without a list of coins no ccy is sent, and the currencies are left to the exchange.
  if (coins) {
    std::string joined;
    for (const std::string& coin : *coins) {
      auto ok = check_query_text("ccy", coin);
      if (!ok) co_return Err{std::move(ok).error()};
      // The comma goes in front of a coin once there is text before it: BTC and USDT become
      // "BTC,USDT".
      if (!joined.empty()) joined += ',';
      joined += coin;
    }
    query["ccy"] = std::move(joined);
  }
  auto sent = co_await send_get("/api/v5/account/balance", query, "Get Balance", "get_account_balance");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = frame::read_list<models::GetBalanceResult>(sent.value(), "Unable to parse balance: ");
  if (!reply) co_return Err{std::move(reply).error()};
  std::vector<UnifiedBalance> out;
  for (const auto& account : reply->result) {
    // The accounts' currency details are put into one flat list; a currency found in two accounts
    // would give two entries.
    for (const auto& d : account.details) {
      UnifiedBalance b;
      b.coin = d.currency;
      b.wallet_balance = d.cash_balance;
      b.available_balance = d.available_balance;
      // A text that is no number leaves the field at its default and does not fail the call. The
      // equity must be set before the margin balance is copied from it below.
      if (auto eq = lx_core::utils::deserializer::parse_float_text(d.equity)) b.equity = eq.value();
      if (auto upl = lx_core::utils::deserializer::parse_float_text(d.unrealised_pnl)) b.unrealised_pnl = upl.value();
      // The currency's equity ("eq") is its balance plus the unrealised
      // profit; the details read tell no initial or maintenance margin.
      b.margin_balance = b.equity;
      b.exchange = market_->exchange;
      out.push_back(std::move(b));
    }
  }
  co_return out;
}

// ---------------------------------------------------------------- market data

Task<Res<UnifiedOrderBook>> ContractClient::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                    ExtraParams /*extra_params*/) const {
  // A market that does not offer this is refused before a request is sent.
  if (!market_->offers_market_data) {
    co_return Err{lx_core::domain::exchanges::not_supported(market_->exchange,
                                                            lx_core::domain::exchanges::NativeOp::get_order_book_snapshot)};
  }
  auto formed = inst_id(currency_pair);
  if (!formed) co_return Err{std::move(formed).error()};
  std::string id = std::move(formed).value();
  auto ok = check_query_text("instId", id);
  if (!ok) co_return Err{std::move(ok).error()};
  // Asks for a depth of 25 price levels on each side.
  const Params query{{"instId", std::move(id)}, {"sz", "25"}};
  auto sent = co_await send_get("/api/v5/market/books", query, "Get order book snapshot", "get_order_book_snapshot");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::OrderBookSnapShotData>(sent.value(), "Unable to parse ob_data: ");
  if (!reply) co_return Err{std::move(reply).error()};
  auto book = first_entry(reply.value(), "Unable to parse ob_data: ");
  if (!book) co_return Err{std::move(book).error()};
  // The pair is moved here, after inst_id has read it.
  co_return models::book_into_unified(book.value(), std::move(currency_pair), market_->exchange);
}

// Serves callers directly and also get_funding_rate, which needs the mark price for its record.
Task<Res<models::MarkPriceData>> ContractClient::get_markprice(CurrencyPair currency_pair) const {
  auto formed = inst_id(currency_pair);
  if (!formed) co_return Err{std::move(formed).error()};
  std::string id = std::move(formed).value();
  auto ok = check_query_text("instId", id);
  if (!ok) co_return Err{std::move(ok).error()};
  const Params query{{"instId", std::move(id)}, {"instType", std::string(market_->inst_type)}};
  auto sent = co_await send_get("/api/v5/public/mark-price", query,
                                "Mark price for '" + currency_pair.debug_string() + "'", "get_markprice");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = read_reply<models::MarkPriceData>(sent.value(), "Unable to parse mark price data: ");
  if (!reply) co_return Err{std::move(reply).error()};
  // The entry or its error is passed on as it is, so a reply without a usable entry reaches the
  // caller as an error.
  co_return first_entry(reply.value(), "Unable to parse mark price data: ");
}

Task<Res<UnifiedFundingRate>> ContractClient::get_funding_rate(CurrencyPair currency_pair) const {
  if (!market_->offers_market_data) {
    co_return Err{lx_core::domain::exchanges::not_implemented(market_->exchange,
                                                              lx_core::domain::exchanges::NativeOp::get_funding_rate)};
  }
  auto formed = inst_id(currency_pair);
  if (!formed) co_return Err{std::move(formed).error()};
  std::string id = std::move(formed).value();
  auto ok = check_query_text("instId", id);
  if (!ok) co_return Err{std::move(ok).error()};
  const Params query{{"instId", std::move(id)}};
  // The funding reply is read before the mark price is asked for, so an unreadable one costs no
  // second request.
  auto sent = co_await send_get("/api/v5/public/funding-rate", query,
                                "funding rate for '" + currency_pair.debug_string() + "'", "get_funding_rate");
  if (!sent) co_return Err{std::move(sent).error()};
  // The inverse market words an unreadable funding reply as its mark-price one.
  const std::string_view unreadable = market_->rule == ContractRule::Inverse ? "Unable to parse mark price data: "
                                                                             : "Unable to parse funding rate: ";
  auto reply = read_reply<models::FundingRateData>(sent.value(), unreadable);
  if (!reply) co_return Err{std::move(reply).error()};
  // The mark price comes from a second request, so the two figures are from slightly different
  // moments. A failure here fails the call even though the funding reply was read.
  auto mark = co_await get_markprice(currency_pair);
  if (!mark) co_return Err{std::move(mark).error()};
  auto rate = first_entry(reply.value(), unreadable);
  if (!rate) co_return Err{std::move(rate).error()};
  // Looked up by the instrument id in the reply and not by the one asked for.
  const auto it = unified_symbol_info_.find(rate->inst_id);
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("cannot find symbol info for symbol: " + rate->inst_id);
  // The time arrives unsigned, and time_of refuses one that does not fit the signed count.
  auto time = time_of(rate->funding_time, "funding time");
  if (!time) co_return Err{std::move(time).error()};
  UnifiedFundingRate out;
  out.symbol = it->second.symbol;
  out.funding_rate = rate->funding_rate;
  out.mark_price = mark->mark_price;
  out.next_funding_time = time.value();
  out.exchange = market_->exchange;
  co_return out;
}

}  // namespace lx_exchanges::okx::contract::rest
