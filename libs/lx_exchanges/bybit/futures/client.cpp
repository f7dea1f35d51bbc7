/*
 * Implements one REST client template for Bybit's futures, option and copy-trading markets, with
 * the flags of a Market value choosing the behaviour at run time. A call checks its request
 * against the symbol lists held in the client, sends it through send_get or send_post, reads the
 * envelope and converts the result to the unified record. The first failure on that path goes back
 * to the caller. Construction is the last part: load_parts builds the signer, transport, address
 * and cache key, then loads the instrument list through a source type that knows how one market
 * serves it.
 */
#include "lx_exchanges/bybit/futures/client.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/json/serialize.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/held_positions.hpp"
#include "lx_exchanges/common/order_price.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/balance.hpp"
#include "lx_exchanges/bybit/models/market.hpp"

namespace lx_exchanges::bybit::futures {

using common::int_error;
using common::parsing_error;
using common::read_unsigned;
using lx_core::client::rest::ExtraHeaders;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::NativeOp;
using lx_core::domain::exchanges::not_implemented;
using lx_core::domain::exchanges::not_supported;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using common::find_param;
using common::json_text;
using common::read_bool_param;
using frame::put_order_id;
using frame::read_reply;

namespace {

// Instruments asked for per page (the most one reply may carry).
constexpr std::size_t kInstrumentPageLimit = 1000;

// An ordered parameter map as a JSON object keeping the key order.
boost::json::value as_object(const Body& body) {
  // The map is walked in key order and a boost::json object keeps the order of insertion, so batch
  // items are written with the same key order as a single request.
  boost::json::object o;
  for (const auto& [key, value] : body) o.emplace(key, value);
  return o;
}

}  // namespace

Res<bool> parse_mmp_value(std::string_view value) {
  auto v = read_bool_param("mmp", value);
  return v;
}

// The two symbol lists must describe the same market. The raw records supply the quantity limits
// in checked_quantity, while the unified ones answer get_symbol_info and help convert replies.
template <class S>
BasicFuturesClient<S>::BasicFuturesClient(Market market, Transport rest_client, std::string base_url, std::string client_id,
                             Symbols symbol_info, SymbolInfoMap unified_symbol_info)
    : market_(market),
      rest_client_(std::move(rest_client)),
      base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      symbol_info_(std::move(symbol_info)),
      unified_symbol_info_(std::move(unified_symbol_info)) {}

// Moves each member out of `parts`, which is spent afterwards.
template <class S>
BasicFuturesClient<S>::BasicFuturesClient(Market market, BasicClientParts<S> parts)
    : BasicFuturesClient(market, std::move(parts.rest_client), std::move(parts.base_url), std::move(parts.client_id),
                    std::move(parts.symbol_info), std::move(parts.unified_symbol_info)) {}

template <class S>
Task<std::string> BasicFuturesClient<S>::base_url() const { co_return base_url_; }

template <class S>
void BasicFuturesClient<S>::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("symbol_info", symbol_info_)
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

template <class S>
common::RawLog BasicFuturesClient<S>::log_spec() const { return {market_.log_target, market_.raw_level}; }

template <class S>
Task<Res<RestResponse>> BasicFuturesClient<S>::send_get(std::string_view path, const Query& query, std::string label,
                                                std::string_view operation, bool log_reply) const {
  common::RawLog log = log_spec();
  // Switching the level off suppresses the raw record while the request itself takes the same
  // path.
  if (!log_reply) log.level = lx_core::log::Level::Off;
  // The task is handed back without being awaited here, so `query` has to live until the caller
  // has awaited it. The callers in this class hold it in their own coroutine frame.
  return common::send_get(rest_client_, base_url_, path, query, std::move(label), operation, log);
}

template <class S>
Task<Res<RestResponse>> BasicFuturesClient<S>::send_post(std::string_view path, Body body, std::optional<ExtraHeaders> extra,
                                                 std::string label, std::string_view operation) const {
  return common::send_post(rest_client_, base_url_, path, std::move(body), std::move(extra), std::move(label),
                           operation, log_spec());
}

// ---------------------------------------------------------------- symbol information

template <class S>
Task<Res<SymbolInfoMap>> BasicFuturesClient<S>::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                        ExtraParams extra_params) const {
  // A null symbol asks for the whole map. It is answered from the list loaded at construction, so
  // no request is sent.
  if (!currency_pair) co_return common::pick_symbol_info(unified_symbol_info_, nullptr);
  std::string key = currency_pair->symbol();
  if (market_.option) {
    // A pair alone does not name one option contract. The rest of the name is taken from the extra
    // parameters, and if they do not give one the call fails here.
    auto name = models::option_symbol(*currency_pair, extra_params);
    if (!name) co_return lx_core::Err<Error>{std::move(name).error()};
    key = std::move(name->symbol);
  }
  co_return common::pick_symbol_info(unified_symbol_info_, &key);
}

template <class S>
Res<models::OptionSymbol> BasicFuturesClient<S>::instrument_name(const CurrencyPair& pair,
                                                                 const ExtraParams& extra_params) const {
  if (market_.option) return models::option_symbol(pair, extra_params);
  // Outside options the name is the two currencies joined, so BTC and USDT give "BTCUSDT". This
  // text is also the key looked up in symbol_info_.
  return models::OptionSymbol{pair, pair.base + pair.quote};
}

template <class S>
Task<Res<std::vector<UnifiedSpotMarginInfo>>> BasicFuturesClient<S>::get_spot_margin_info(
    std::vector<std::string> /*coins*/) const {
  co_return lx_core::Err<Error>{not_implemented(market_.exchange, NativeOp::get_spot_margin_info)};
}

// ---------------------------------------------------------------- positions

template <class S>
Task<Res<std::vector<UnifiedPosition>>> BasicFuturesClient<S>::get_open_positions(std::optional<CurrencyPair> currency_pair,
                                                                          ExtraParams extra_params) const {
  Query query{{"category", std::string(market_.category)}};
  if (currency_pair) {
    // The name is worked out before the request, so an option pair with unusable extra parameters
    // fails without reaching the exchange.
    auto name = instrument_name(*currency_pair, extra_params);
    if (!name) co_return lx_core::Err<Error>{std::move(name).error()};
    query["symbol"] = market_.option ? std::move(name->symbol) : currency_pair->symbol();
  }
  auto extras = frame::put_position_list_extras(query, extra_params);
  if (!extras) co_return lx_core::Err<Error>{std::move(extras).error()};
  auto sent = co_await send_get("/v5/position/list", query, "Get open positions", "get_open_positions");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetPositionResult>(sent.value(), "Unable to parse positions: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // This copies the list the client already holds, so converting the positions costs no second
  // request.
  auto symbols = co_await get_symbol_info(std::nullopt, std::nullopt);
  if (!symbols) co_return lx_core::Err<Error>{std::move(symbols).error()};
  std::vector<UnifiedPosition> out;
  out.reserve(reply->result.list.size());
  for (const auto& entry : reply->result.list) {
    // An entry turned down here is skipped and the rest of the list is still returned. An entry
    // that passes but cannot be converted fails the whole call below.
    if (!common::holds_position_symbol(symbols.value(), entry.symbol, entry.symbol, market_.log_target)) continue;
    auto position = models::into_unified(entry, market_.exchange, symbols.value());
    if (!position) co_return lx_core::Err<Error>{std::move(position).error()};
    out.push_back(std::move(position).value());
  }
  co_return out;
}

template <class S>
Task<Res<std::vector<models::PositionInfo>>> BasicFuturesClient<S>::get_position_info(ExtraParams extra_params) const {
  // The raw-record variant of get_open_positions: it starts from a limit of 200 and returns the
  // exchange's own records, with no lookup in the symbol list.
  Query query{{"category", std::string(market_.category)}, {"limit", "200"}};
  constexpr std::string_view kPath = "/v5/position/list";
  constexpr std::string_view kName = "Bybit";
  auto result = co_await frame::read_position_list<models::GetPositionResult>(rest_client_, base_url_, kPath,
                                                                              std::move(query), extra_params,
                                                                              log_spec(), kName);
  if (!result) co_return lx_core::Err<Error>{std::move(result).error()};
  co_return std::move(result).value().list;
}

template <class S>
Task<Res<bool>> BasicFuturesClient<S>::get_current_hedge_mode(ExtraParams extra_params) const {
  // Refused before the positions are read, so these markets send nothing.
  if (market_.copy_trade || market_.option) {
    co_return lx_core::Err<Error>{not_implemented(market_.exchange, NativeOp::get_current_hedge_mode)};
  }
  auto positions = co_await get_position_info(std::move(extra_params));
  if (!positions) co_return lx_core::Err<Error>{std::move(positions).error()};
  // The mode is not asked for directly; it is judged from the position records just read. A failed
  // position read therefore fails this call too.
  co_return frame::hedge_mode_of(positions.value(), "Bybit");
}

// ---------------------------------------------------------------- balance, order book, funding rate

template <class S>
Task<Res<std::vector<UnifiedBalance>>> BasicFuturesClient<S>::get_account_balance(
    std::optional<std::vector<std::string>> coins, ExtraParams extra_params) const {
  // The linear market asks for every coin and does not log the reply.
  const bool plain_linear = market_.linear && !market_.copy_trade && !market_.option;
  // With the coins dropped, balance_query leaves out "coin". A caller's filter has no effect on
  // the plain linear market, so the caller must pick its coins from the result.
  if (plain_linear) coins.reset();
  // The extra parameters must carry "account_type"; without it this fails and no request is sent.
  auto query = frame::balance_query(coins, extra_params);
  if (!query) co_return lx_core::Err<Error>{std::move(query).error()};
  auto sent = co_await send_get("/v5/account/wallet-balance", query.value(), "Get wallet balance", "get_account_balance",
                                /*log_reply=*/!plain_linear);
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetBalanceResult>(sent.value(), "Unable to parse balance: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  auto balances = models::into_unified(reply->result, market_.exchange);
  co_return balances;
}

template <class S>
Task<Res<UnifiedOrderBook>> BasicFuturesClient<S>::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                   ExtraParams /*extra_params*/) const {
  // Only a market that is linear and neither copy trading nor options gets past this test.
  if (!market_.linear || market_.copy_trade || market_.option) {
    co_return lx_core::Err<Error>{not_supported(market_.exchange, NativeOp::get_order_book_snapshot)};
  }
  const Query query{{"category", std::string(market_.category)}, {"symbol", currency_pair.symbol()}};
  auto sent = co_await send_get("/v5/market/orderbook", query, "Retrieving order book snapshot",
                                "get_order_book_snapshot");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::OrderBookSnapShotData>(sent.value(), "Unable to parse fee rate from Bybit: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // The conversion is given the whole envelope rather than just its result, and it reads the
  // client's own symbol list in place instead of a copy.
  auto book = models::into_unified(reply.value(), market_.exchange, unified_symbol_info_);
  co_return book;
}

template <class S>
Task<Res<UnifiedFundingRate>> BasicFuturesClient<S>::get_funding_rate(CurrencyPair currency_pair) const {
  // Unlike the order book, this does not ask for the linear flag, so a futures market without it
  // can read its funding rate as well.
  if (market_.copy_trade || market_.option) {
    co_return lx_core::Err<Error>{not_implemented(market_.exchange, NativeOp::get_funding_rate)};
  }
  std::string label = "Recent Funding rate for '" + currency_pair.to_string() + "'";
  const Query query{{"category", std::string(market_.category)},
                    {"symbol", currency_pair.symbol_by_exchange(market_.exchange)}};
  auto sent = co_await send_get("/v5/market/tickers", query, std::move(label), "get_funding_rate");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetFundingRateResult>(sent.value(), "Unable to parse funding rate: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // Calling front() on an empty vector is undefined, so a reply without entries has to be turned
  // away before the conversion below.
  if (reply->result.list.empty()) {
    co_return lx_core::fail("No funding rate in the reply for " + currency_pair.symbol());
  }
  auto symbols = co_await get_symbol_info(std::nullopt, std::nullopt);
  if (!symbols) co_return lx_core::Err<Error>{std::move(symbols).error()};
  auto rate = models::into_unified(reply->result.list.front(), market_.exchange, symbols.value());
  co_return rate;
}

// ---------------------------------------------------------------- order parameters

template <class S>
Res<std::string> BasicFuturesClient<S>::checked_quantity(const std::string& symbol, const CurrencyPair& shown,
                                                         double quantity) const {
  // The lookup uses the exchange's symbol; `shown` serves only the error text. A symbol absent
  // from the list loaded at construction is refused even if the exchange has added it since.
  const auto it = symbol_info_.find(symbol);
  if (it == symbol_info_.end()) return lx_core::fail("This currency pair is invalid: " + shown.debug_string());
  const auto& lot = it->second.lot_size_filter;
  // The bounds are checked on the quantity as the caller gave it, before any cutting.
  auto bounds = common::check_quantity_bounds(quantity, lot.min_order_qty, lot.max_order_qty);
  if (!bounds) return lx_core::Err<Error>{std::move(bounds).error()};
  // Markets without the linear flag send the quantity as given, with no cut to the lot's decimal
  // places.
  if (!market_.linear) return lx_core::fmt::f64_display(quantity);
  // With a smallest size of 0.001, a quantity of 0.1239 goes out as 0.123. The quantity has
  // already reached the minimum, and the minimum itself fits in those places, so cutting does not
  // take it below the minimum.
  auto cut = common::cut_to_places_of(quantity, lot.min_order_qty);
  if (!cut) return lx_core::Err<Error>{std::move(cut).error()};
  return lx_core::fmt::f64_display(cut.value());
}

// Builds the body for one new order, either alone or as an item of a batch. `with_category` is
// false for batch items because the batch names the category once, outside the list. A null
// `referer` means the caller has no header to put that value in. Everything is checked here,
// before anything is sent.
template <class S>
Res<Body> BasicFuturesClient<S>::order_params(const OrderRequest& order, bool with_category,
                                      std::optional<std::string>* referer) const {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  using lx_core::domain::exchanges::entities::Direction;
  using lx_core::domain::exchanges::entities::OrderSide;
  Body body;
  if (with_category) body["category"] = json_text(market_.category);
  auto name = instrument_name(order.currency_pair, order.extra_params);
  if (!name) return lx_core::Err<Error>{std::move(name).error()};
  body["symbol"] = json_text(name->symbol);
  const Kind kind = order.order_type.kind();
  // Options are tested before the linear flag because a market may carry both, which is why the
  // linear branches further down test for options again.
  if (market_.option) {
    body["reduceOnly"] = order.reduce_only;
    body["side"] = json_text(lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_.exchange));
    // Options send the order type's own text, without the reduction to Market or Limit that the
    // linear branch makes.
    body["orderType"] = json_text(order.order_type.to_string());
  } else if (market_.linear) {
    // Copy trading marks only reduce-only orders: positionIdx alone cannot
    // keep a one-way-mode order from opening a position.
    if (!market_.copy_trade || order.reduce_only) body["reduceOnly"] = order.reduce_only;
    body["side"] = json_text(lx_core::domain::exchanges::entities::to_exchange_format(order.side, market_.exchange));
    // A stop order is sent as its plain kind; what makes it conditional is the trigger price and
    // direction added further down.
    if (kind == Kind::Market || kind == Kind::StopMarket) {
      body["orderType"] = json_text("Market");
    } else if (kind == Kind::Limit || kind == Kind::StopLimit) {
      body["orderType"] = json_text("Limit");
    } else {
      // A kind outside the four above has no exchange name here, so the order fails instead of
      // going out without "orderType".
      return lx_core::fail("Invalid order type: " + order.order_type.debug_string());
    }
  }
  auto qty = checked_quantity(name->symbol, name->pair, order.quantity);
  if (!qty) return lx_core::Err<Error>{std::move(qty).error()};
  // Quantities and prices are sent as JSON text, so the digits written are the digits the exchange
  // reads.
  body["qty"] = json_text(qty.value());

  const std::string tif = lx_core::domain::exchanges::entities::to_string(order.time_in_force);
  if (market_.linear) {
    std::string_view idx = "0";
    if (order.hedge_mode) {
      // The index names the position, not the order's side. A buy that opens and a reduce-only
      // sell that closes both concern the long position and give "1". A sell that opens and a
      // reduce-only buy both concern the short one and give "2". Without hedge mode the index
      // stays "0".
      const bool buy_side = (order.side == OrderSide::Buy) != order.reduce_only;
      idx = buy_side ? "1" : "2";
    }
    body["positionIdx"] = json_text(idx);
    std::string tif_text = tif;
    // Post-only replaces the time in force only for a plain limit order; a stop-limit order keeps
    // the one it was given.
    if (order.post_only && kind == Kind::Limit) {
      tif_text = "PostOnly";
    } else if ((market_.copy_trade || market_.option) && kind == Kind::Market) {
      tif_text = "IOC";  // these market orders fill at once or not at all
    }
    body["timeInForce"] = json_text(tif_text);
    // Market kinds send no price. An option stop-limit order sends neither price nor trigger, in
    // line with the trigger test below.
    if (kind == Kind::Limit || (kind == Kind::StopLimit && !market_.option)) {
      body["price"] = json_text(lx_core::fmt::f64_display(order.price));
    }
    // Option orders carry no trigger of their own order type.
    if (order.order_type.has_trigger() && !market_.option) {
      body["triggerPrice"] = json_text(lx_core::fmt::f64_display(order.order_type.trigger_price()));
      // The direction is 1 when the price must rise to the trigger and 2 when it must fall to it.
      body["triggerDirection"] = order.order_type.trigger_direction() == Direction::Up ? 1 : 2;
    }
  } else {
    // This branch sends reduceOnly as the text "true" or "false", where the linear and option
    // branches send a JSON boolean.
    body["reduceOnly"] = json_text(order.reduce_only ? "true" : "false");
    body["positionIdx"] = json_text("0");
    body["timeInForce"] = json_text(order.post_only ? std::string("PostOnly") : tif);
    if (kind == Kind::Limit || kind == Kind::StopLimit) body["price"] = json_text(lx_core::fmt::f64_display(order.price));
    body["side"] = json_text(lx_core::domain::exchanges::entities::to_string(order.side));
    // A conditional order is a market or limit order with a trigger.
    body["orderType"] = json_text(kind == Kind::StopMarket  ? std::string("Market")
                                  : kind == Kind::StopLimit ? std::string("Limit")
                                                            : order.order_type.to_string());
    if (order.order_type.has_trigger()) {
      // The trigger price is read only once has_trigger has confirmed there is one.
      body["triggerPrice"] = json_text(lx_core::fmt::f64_display(order.order_type.trigger_price()));
      body["triggerDirection"] = order.order_type.trigger_direction() == Direction::Up ? 1 : 2;
    }
  }
  // Without a client id the key is left out, and the order can then be followed only by the id the
  // exchange assigns.
  if (order.client_order_id) body["orderLinkId"] = json_text(order.client_order_id->str());

  // Extras come after the standard fields are in place. One bad extra value fails the whole order,
  // and in a batch the whole batch.
  auto extras = frame::put_order_extras(body, order.extra_params, /*text_values=*/market_.linear, referer);
  if (!extras) return lx_core::Err<Error>{std::move(extras).error()};
  return body;
}

// Leaves the category out of the body: replace_order adds it beside these fields, while
// replace_batch_order writes it once outside the list. Quantity and price are both sent each time,
// so a caller changing one must still give the other's current value.
template <class S>
Res<Body> BasicFuturesClient<S>::amend_params(const ReplaceOrderRequest& request) const {
  Body body;
  auto name = instrument_name(request.currency_pair, request.extra_params);
  if (!name) return lx_core::Err<Error>{std::move(name).error()};
  if (market_.option) {
    // Only options pass these three keys on. In other markets they are dropped without an error.
    for (const char* key : {"baseCoin", "settleCoin", "orderFilter"}) {
      if (const std::string* v = find_param(request.extra_params, key)) body[key] = json_text(*v);
    }
  }
  body["symbol"] = json_text(name->symbol);
  // An amended quantity meets the same limits and the same cutting as a new order's.
  auto qty = checked_quantity(name->symbol, request.currency_pair, request.quantity);
  if (!qty) return lx_core::Err<Error>{std::move(qty).error()};
  body["qty"] = json_text(qty.value());
  // The order is named by one id, under the key that fits its kind, so the exchange can tell its
  // own id from a client's.
  put_order_id(body, request.order_id);
  body["price"] = json_text(lx_core::fmt::f64_display(request.price));
  return body;
}

// A batch reply can succeed as a whole while single entries fail. This logs those entries and
// returns nothing, so callers still hand back the converted reply and a caller who needs certainty
// must look at each returned order.
template <class S>
void BasicFuturesClient<S>::warn_failed_entries(std::string_view operation,
                                        const std::map<std::string, boost::json::value>& ext) const {
  const auto it = ext.find("list");
  // A reply without a "list" array has nothing to report and is passed over quietly.
  if (it == ext.end() || !it->second.is_array()) return;
  const auto& entries = it->second.get_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) continue;
    const auto& entry = entries[i].get_object();
    const auto* code = entry.if_contains("code");
    // An entry without a code counts as passed. Zero is tested in both integer kinds because
    // boost::json can hold either. A code of another kind, such as the text "0", is not recognised
    // as zero and is logged.
    if (code == nullptr || (code->is_int64() && code->get_int64() == 0) || (code->is_uint64() && code->get_uint64() == 0))
      continue;
    std::string m = "[";
    m += operation;
    m += "] entry ";
    // The index counts from 0 within the reply's list.
    m += std::to_string(i);
    m += " failed: ";
    m += boost::json::serialize(entries[i]);
    LX_WARN(market_.log_target, std::move(m));
  }
}

// ---------------------------------------------------------------- placement, amendment, cancellation

template <class S>
Task<Res<Order<models::CreateOrderResult>>> BasicFuturesClient<S>::place_order(OrderRequest order) const {
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  std::optional<std::string> referer;
  // Only these markets carry the referer in a header; for the others order_params gets a null
  // pointer and the request has no extra headers.
  const bool referer_header = market_.linear && !market_.option;
  // The order is passed by reference and not moved, since the conversion of the reply at the end
  // needs it again.
  auto body = order_params(order, /*with_category=*/true, referer_header ? &referer : nullptr);
  if (!body) co_return lx_core::Err<Error>{std::move(body).error()};
  std::optional<ExtraHeaders> extra;
  if (referer_header) {
    // The header set is created even when no referer was given, so the signer receives an empty
    // set rather than none.
    extra.emplace();
    if (referer) (*extra)["Referer"] = json_text(*referer);
  }
  auto sent = co_await send_post("/v5/order/create", std::move(body).value(), std::move(extra), std::move(label),
                                 "place_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CreateOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // The result is stamped with order_exchange, a separate field of the market from the `exchange`
  // used in error values.
  co_return models::into_unified(reply.value(), order, market_.order_exchange);
}

template <class S>
Task<Res<Order<models::ReplaceOrderResult>>> BasicFuturesClient<S>::replace_order(ReplaceOrderRequest request) const {
  // Refused before the body is built, so an unsupported market reports that rather than a fault in
  // the request.
  if (!market_.linear || market_.copy_trade) {
    co_return lx_core::Err<Error>{not_supported(market_.exchange, NativeOp::replace_order)};
  }
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace order for " + lx_core::fmt::debug_string(request); });
  auto body = amend_params(request);
  if (!body) co_return lx_core::Err<Error>{std::move(body).error()};
  // Added here because amend_params leaves it out.
  body.value()["category"] = json_text(market_.category);
  std::optional<ExtraHeaders> extra;
  if (!market_.option) {
    extra.emplace();
    // Amendments do not go through order_params, so the referer is read directly from the extra
    // parameters.
    if (const std::string* referer = find_param(request.extra_params, "Referer")) {
      (*extra)["Referer"] = json_text(*referer);
    }
  }
  auto sent = co_await send_post("/v5/order/amend", std::move(body).value(), std::move(extra), std::move(label),
                                 "replace_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::ReplaceOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  co_return models::into_unified(reply.value(), request, market_.exchange);
}

template <class S>
Task<Res<Order<models::CancelOrderResult>>> BasicFuturesClient<S>::cancel_order(CancelOrderRequest request) const {
  Body body{{"category", json_text(market_.category)}};
  // The pair is optional in the request type but the exchange needs a symbol, so a missing one is
  // refused here; the dereference below relies on this check.
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  auto name = instrument_name(*request.currency_pair, request.extra_params);
  if (!name) co_return lx_core::Err<Error>{std::move(name).error()};
  body["symbol"] = json_text(market_.option ? name->symbol : request.currency_pair->symbol());
  put_order_id(body, request.order_id);
  auto sent = co_await send_post("/v5/order/cancel", std::move(body), std::nullopt, "Cancel order", "cancel_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CancelOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // The conversion works from the reply alone, so the pair and quantity of the request are not
  // passed to it.
  co_return models::cancel_into_unified(reply.value(), market_.order_exchange);
}

template <class S>
Task<Res<void>> BasicFuturesClient<S>::cancel_all_orders(CancelAllOrdersRequest request) const {
  if (market_.copy_trade) co_return lx_core::fail("not implemented");
  Body body = frame::cancel_all_body(market_.category, request);
  if (market_.option) {
    auto name = instrument_name(request.currency_pair, request.extra_params);
    if (!name) co_return lx_core::Err<Error>{std::move(name).error()};
    // cancel_all_body has already written base and quote joined, which does not name an option
    // contract, so the full name must overwrite it afterwards.
    body["symbol"] = json_text(name->symbol);
  }
  auto sent = co_await send_post("/v5/order/cancel-all", std::move(body), std::nullopt, "Cancel all order",
                                 "cancel_all_orders");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  // The reply's content is not read into a record. Success means the transport reported no error;
  // which orders were cancelled is not returned.
  co_return Res<void>{};
}

// ---------------------------------------------------------------- open orders and order details

template <class S>
Res<Query> BasicFuturesClient<S>::open_orders_query(const std::optional<CurrencyPair>& currency_pair,
                                            const ExtraParams& extra_params) const {
  auto query = frame::open_orders_query(market_.category, currency_pair, extra_params);
  // A failed query is returned first, since the lines below use its value. Without a pair there is
  // no symbol to correct, and the query stays as built.
  if (!query || !market_.option || !currency_pair) return query;
  auto name = instrument_name(*currency_pair, extra_params);
  if (!name) return lx_core::Err<Error>{std::move(name).error()};
  // Replaces the pair's symbol with the full contract name, the same correction cancel_all_orders
  // makes to its body.
  query.value()["symbol"] = std::move(name->symbol);
  return query;
}

// The parameters are taken by value so that the coroutine frame keeps them alive while the paging
// helper calls back through the lambda, which captures them by reference.
template <class S>
Task<Res<std::vector<Order<models::GetOrderData>>>> BasicFuturesClient<S>::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  // The linear market follows the pages; the others read the first one.
  auto orders = co_await frame::fetch_open_orders<models::GetOrderResult>(
      rest_client_, base_url_, "/v5/order/realtime", extra_params,
      [&] { return open_orders_query(currency_pair, extra_params); }, log_spec(),
      frame::OrderPaging{market_.linear, std::nullopt});
  if (!orders) co_return lx_core::Err<Error>{std::move(orders).error()};
  auto unified = models::into_unified(std::move(orders).value());
  co_return unified;
}

template <class S>
Task<Res<UnifiedOrderUpdate>> BasicFuturesClient<S>::get_order_details(CurrencyPair currency_pair,
                                                               std::string client_order_id) const {
  using lx_core::domain::exchanges::entities::OrderStatus;
  // Only the plain linear market is served. The others fail before a request is built.
  if (!market_.linear || market_.copy_trade || market_.option) co_return lx_core::fail("not yet implemented");
  // The order is looked up by the client's own id, so an order placed without one cannot be found
  // this way.
  const Query query{{"category", std::string(market_.category)},
                    {"orderLinkId", std::move(client_order_id)},
                    {"symbol", currency_pair.symbol()}};
  auto sent = co_await send_get("/v5/order/realtime", query, "Get order", "get_order_details");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::GetOrderResult>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // This also keeps front() below from being called on an empty list.
  if (reply->result.list.empty()) co_return lx_core::fail("Order does not exist");
  // A reference into `reply`, which therefore must not be moved from or reassigned before the
  // update is complete.
  const models::GetOrderData& o = reply->result.list.front();

  const auto usdt = o.symbol.find("USDT");
  // Everything before the first "USDT" is the base, so "BTCUSDT" gives "BTC" and the pair becomes
  // BTC/USDT.
  const std::string base = usdt == std::string::npos ? o.symbol : o.symbol.substr(0, usdt);
  const auto time_of = [](std::uint64_t millis) {
    auto t = models::datetime_from_millis(millis);
    if (t) return t.value();
    // A time that cannot be converted becomes the current time, so it does not lose the whole
    // update. The cast to milliseconds is needed because both returns of the lambda must have the
    // same type.
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  };
  UnifiedOrderUpdate u;
  u.symbol = CurrencyPair(base, "USDT");
  // A stop keeps its kind once it has fired, so that the refresh can tell
  // what the record's status alone does not: that it waited for its trigger.
  u.order_type = models::queried_order_type(o.orderType, o.stopOrderType, o.triggerPrice, o.triggerDirection, o.side);
  u.side = o.side;
  u.time_in_force = o.timeInForce;
  u.exchange_order_id = o.orderId;
  u.order_time = time_of(o.createdTime);
  u.updated_time = time_of(o.updatedTime);
  u.size = o.qty;
  // An absent filled amount counts as zero, which the remaining size, the price and the status
  // below all build on.
  u.filled_size = o.cumExecQty.value_or(0.0);
  // Plain subtraction of doubles leaves binary residue, as 0.3 - 0.1 gives 0.19999999999999998.
  // The decimal difference gives 0.2.
  u.remain_size = lx_core::utils::decimal::difference(u.size, u.filled_size);
  // The price is chosen from the average, order and trigger prices with the help of the filled
  // size, so filled_size has to be set before this line.
  u.price = common::reported_price(o.avgPrice, u.filled_size, o.price, o.triggerPrice);
  u.client_order_id = o.orderLinkId;
  // The exchange's status alone does not say whether a cancelled order had fills. An order for 5
  // with 2 filled becomes PartiallyFilledCancelled, while one with none filled stays Cancelled.
  u.status = o.orderStatus == OrderStatus::Cancelled && u.filled_size != 0.0 ? OrderStatus::PartiallyFilledCancelled
                                                                               : o.orderStatus;
  u.exchange = market_.exchange;
  u.is_reduce_only = o.reduceOnly;
  u.is_hedge_mode = false;
  co_return u;
}

// ---------------------------------------------------------------- batches

template <class S>
Task<Res<std::vector<Order<models::CreateBatchOrderResult>>>> BasicFuturesClient<S>::place_batch_order(
    std::vector<OrderRequest> orders) const {
  if (!market_.linear || market_.copy_trade) {
    co_return lx_core::Err<Error>{not_implemented(market_.exchange, NativeOp::place_batch_order)};
  }
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place batch order for " + lx_core::fmt::debug_string(orders); });
  boost::json::array items;
  items.reserve(orders.size());
  for (const auto& order : orders) {
    // Each item passes the same checks as a single order. The first one that fails ends the call,
    // so no order of the batch is sent.
    auto item = order_params(order, /*with_category=*/false, nullptr);
    if (!item) co_return lx_core::Err<Error>{std::move(item).error()};
    // The item becomes a JSON object because the batch body holds its orders as an array under
    // "request".
    items.push_back(as_object(item.value()));
  }
  Body body{{"category", json_text(market_.category)}, {"request", std::move(items)}};
  auto sent = co_await send_post("/v5/order/create-batch", std::move(body), std::nullopt, std::move(label),
                                 "place_batch_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CreateBatchOrderInfo>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // Single orders may have failed even though the reply as a whole passed; they are logged here
  // and the converted reply is returned either way.
  warn_failed_entries("place_batch_order", reply->retExtInfo);
  co_return models::into_unified(reply.value(), market_.exchange);
}

template <class S>
Task<Res<std::vector<Order<models::CancelBatchOrderResult>>>> BasicFuturesClient<S>::cancel_batch_order(
    std::vector<CancelOrderRequest> requests) const {
  if (!market_.linear || market_.copy_trade) {
    co_return lx_core::Err<Error>{not_implemented(market_.exchange, NativeOp::cancel_batch_order)};
  }
  boost::json::array items;
  items.reserve(requests.size());
  for (const auto& request : requests) {
    // One request without a pair refuses the whole batch before anything is sent.
    if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
    auto name = instrument_name(*request.currency_pair, request.extra_params);
    if (!name) co_return lx_core::Err<Error>{std::move(name).error()};
    Body item{{"symbol", json_text(market_.option ? name->symbol : request.currency_pair->symbol())}};
    // Each item picks its own id key, so one batch may mix exchange ids and client ids.
    put_order_id(item, request.order_id);
    items.push_back(as_object(item));
  }
  Body body{{"category", json_text(market_.category)}, {"request", std::move(items)}};
  // The option market labels its batch like a single cancellation.
  auto sent = co_await send_post("/v5/order/cancel-batch", std::move(body), std::nullopt,
                                 market_.option ? "Cancel order" : "Cancel batch order", "cancel_batch_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::CancelBatchOrderInfo>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // An order the exchange could not cancel shows up here as a warning, not as a failed call.
  warn_failed_entries("cancel_batch_order", reply->retExtInfo);
  co_return models::cancel_into_unified(reply.value(), market_.exchange);
}

template <class S>
Task<Res<std::vector<Order<models::ReplaceBatchOrderResult>>>> BasicFuturesClient<S>::replace_batch_order(
    std::vector<ReplaceOrderRequest> requests) const {
  if (!market_.linear || market_.copy_trade) {
    co_return lx_core::Err<Error>{not_implemented(market_.exchange, NativeOp::replace_batch_order)};
  }
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace order for " + lx_core::fmt::debug_string(requests); });
  boost::json::array items;
  items.reserve(requests.size());
  for (const auto& request : requests) {
    // One amendment outside the quantity limits stops the batch, and none of the others are sent.
    auto item = amend_params(request);
    if (!item) co_return lx_core::Err<Error>{std::move(item).error()};
    items.push_back(as_object(item.value()));
  }
  Body body{{"category", json_text(market_.category)}, {"request", std::move(items)}};
  auto sent = co_await send_post("/v5/order/amend-batch", std::move(body), std::nullopt, std::move(label),
                                 "replace_batch_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = read_reply<models::ReplaceBatchOrderInfo>(sent.value(), "Unable to parse order: ");
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  // Rejected amendments are logged by their position in the reply, and the call still succeeds.
  warn_failed_entries("replace_batch_order", reply->retExtInfo);
  co_return models::cancel_into_unified(reply.value(), market_.exchange);
}

// ---------------------------------------------------------------- construction

namespace {

// The futures instrument list of one market, followed page by page: one reply
// carries at most one page and the linear market has more than a page.
struct InstrumentSource {
  using Reply = models::GetFuturesSymbolResult;
  using Record = models::GetFuturesSymbolData;
  // Held by value, so the source stays complete when it is moved into the loader.
  Market market;

  std::string_view log_target() const { return market.log_target; }

  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    // fetch_instrument_pages repeats this first query on each page and adds the cursor, so
    // category and limit hold throughout. A list of 1,200 instruments would take two requests.
    Query first{{"category", std::string(market.category)}, {"limit", std::to_string(kInstrumentPageLimit)}};
    // The query is moved into the paging coroutine, but the transport and the base address are
    // kept there as references and must outlive the returned task.
    return frame::fetch_instrument_pages<Reply>(rest_c, base, std::move(first), {market.log_target, market.raw_level});
  }

  std::vector<Record>& records(Reply& reply) const { return reply.list; }
  // The key must be the text instrument_name produces, since checked_quantity looks the limits up
  // by it.
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

// The copy-trading list: one reply, no paging.
struct CopyTradeSource {
  using Reply = copy_trade::models::GetFuturesSymbolResult;
  using Record = copy_trade::models::GetFuturesSymbolData;

  std::string_view log_target() const { return kCopyTrade.log_target; }

  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    // The empty query is a temporary that lives until the end of this co_await expression, so the
    // request has to be awaited here and not stored for later.
    auto sent = co_await common::send_get(rest_c, base, "/contract/v3/public/copytrading/symbol/list", Query{},
                                          "Get symbol info", "get_symbol_info",
                                          common::RawLog{kCopyTrade.log_target, kCopyTrade.raw_level});
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    auto reply = read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
    if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
    // Only the result is kept; the envelope around it is dropped.
    co_return std::move(reply).value().result;
  }

  std::vector<Record>& records(Reply& reply) const { return reply.list; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return copy_trade::models::into_unified(reply); }
};

// The options list, followed page by page from "category=option" alone.
struct OptionSource {
  using Reply = models::GetOptionSymbolResult;
  using Record = models::GetOptionSymbolData;

  std::string_view log_target() const { return kOption.log_target; }

  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    // No limit is given, so the page size is left to the exchange and the cursor decides when the
    // list ends.
    Query first{{"category", std::string(kOption.category)}};
    return frame::fetch_instrument_pages<Reply>(rest_c, base, std::move(first), {kOption.log_target, kOption.raw_level});
  }

  std::vector<Record>& records(Reply& reply) const { return reply.list; }
  // For options this is the full contract name, matching the symbol option_symbol builds.
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

// The transport, base address, identifier and cache key of a market.
struct Frame {
  Transport rest_client;
  std::string base_url;
  // The caller's identifier, or the name of the market's API when none was given.
  std::string client_id;
  // Moved into the caching settings by load_parts, while the other three members go to the client.
  std::string cache_key;
};

// Takes the configuration by reference and moves the API key out of it, so it is to be called once
// per configuration. The cache handle stays untouched, because load_parts reads it afterwards.
Res<Frame> make_frame(const Market& market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>& config,
                      std::optional<std::string> client_id, std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  std::string id = client_id ? std::move(*client_id) : bybit::to_string(market.api);
  // Without a configured receive window the signer uses its default.
  HeadersBuilderBybit signer(market.api, std::move(config.api_key), config.api_secret,
                            config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  // The identifier is passed without a move because the returned Frame still needs it.
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerBybit> handler(id, false, market.exchange);
  // A given sender replaces the transport's own, and signing and error handling stay the same.
  // That lets tests run the full path without a network.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));
  auto base = common::client_base_url(kRestUrlExchange, bybit::base_url(market.api, config.environment),
                                      config.base_url);
  if (!base) return lx_core::Err<Error>{std::move(base).error()};
  // API and environment are both part of the key, so that a list cached for one environment is not
  // read back for another.
  auto key = get_cache_key(market.api, config.environment, "symbol_info");
  if (!key) return lx_core::Err<Error>{std::move(key).error()};
  return Frame{std::move(rest_c), std::move(base).value(), std::move(id), std::move(key).value()};
}

// The parts of `market`'s client, its list read through the cache as a raw
// reply from `source`.
template <class Source>
Task<Res<BasicClientParts<typename Source::Record>>> load_parts(
    Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
    std::optional<std::string> client_id, std::shared_ptr<lx_core::client::rest::HttpSender> sender, Source source) {
  // Must come before the caching settings, which take the key from this frame. A bad address or
  // key ends the construction before the list is read.
  auto frame = make_frame(market, config, std::move(client_id), std::move(sender));
  if (!frame) co_return lx_core::Err<Error>{std::move(frame).error()};
  // The loader gets a plain pointer to the cache. It stays valid because `config` is a by-value
  // parameter of this coroutine, which waits for the loader before it ends.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(frame->cache_key)};
  // Awaited here and not simply returned: returning the inner task would let `config`, and with it
  // this hold on the cache, go before the load had finished.
  co_return co_await common::load_client_parts(std::move(frame->rest_client), std::move(frame->base_url),
                                               std::move(frame->client_id), std::move(source), std::move(caching));
}

}  // namespace

Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // The market is passed twice: once for signer, address and cache key, and once inside the source
  // for the category it fetches. The two must agree, or one market's list would be cached under
  // another's key.
  return load_parts(market, std::move(config), std::move(client_id), std::move(sender), InstrumentSource{market});
}

Task<Res<CopyTradeClientParts>> load_copy_trade_parts(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // The market is fixed to kCopyTrade here, in step with the source, which reads its log settings
  // from the same constant.
  return load_parts(kCopyTrade, std::move(config), std::move(client_id), std::move(sender), CopyTradeSource{});
}

Task<Res<OptionClientParts>> load_option_parts(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                               std::optional<std::string> client_id,
                                               std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // OptionSource takes its category from kOption, so this market argument has to remain the same
  // constant.
  return load_parts(kOption, std::move(config), std::move(client_id), std::move(sender), OptionSource{});
}

// The member functions are defined in this source file, so other files can link only against the
// record types instantiated here. A new market with its own record type needs another line.
template class BasicFuturesClient<models::GetFuturesSymbolData>;
template class BasicFuturesClient<models::GetOptionSymbolData>;
template class BasicFuturesClient<copy_trade::models::GetFuturesSymbolData>;

}  // namespace lx_exchanges::bybit::futures
