/*
 * Names option contracts, loads the contract list into a client, and turns unified requests into
 * Gate.io calls and the replies back into unified records. Operations follow one path: local
 * checks first, then frame::send, then the reply is checked or read and converted, and the first
 * failure ends the call. Two maps filled at construction and keyed by contract name carry the
 * shared state: symbol_info_ gives multipliers and size bounds, while unified_symbol_info_ answers
 * symbol queries and converts order replies. option_contract_name has to build exactly those keys,
 * or lookups miss.
 */
#include "lx_exchanges/gateio/option/rest/client.hpp"

#include <cctype>
#include <cmath>
#include <map>
#include <span>
#include <utility>

#include <boost/json/value.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/domain/exchanges/option_delivery_date.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/gateio/frame.hpp"
#include "lx_exchanges/gateio/order_text.hpp"

namespace lx_exchanges::gateio::option::rest {

using frame::HTTPMethod;
using frame::NoParams;
using frame::read_reply;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;

namespace {

using Err = lx_core::Err<lx_core::Error>;
using Params = common::Query;
// A JSON order body.
using OrderBody = std::map<std::string, boost::json::value>;

// Shared by placing, listing and both ways of cancelling; the HTTP method tells them apart, and a
// single cancel appends "/" and the order id.
constexpr std::string_view kOrdersPath = "/api/v4/options/orders";
constexpr std::string_view kParsePrefix = "Unable to parse order: ";
constexpr std::string_view kContractsPrefix = "Unable to parse symbol_info: ";
// The extra parameters an open-orders query passes on.
constexpr std::string_view kOpenOrderFilters[] = {"to", "from", "limit", "offset", "underlying"};
// The extra parameters that narrow a cancel-all.
constexpr std::string_view kCancelAllFilters[] = {"side", "underlying"};

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so a char with the high bit set
  // has to pass through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Copies each present filter of `extra_params` into `query`, refusing text
// that could change the query.
Res<void> copy_filters(const ExtraParams& extra_params, std::span<const std::string_view> filters, Params& query) {
  // No extra parameters means nothing to narrow by, which is a success and leaves the query as the
  // caller built it.
  if (!extra_params) return {};
  for (const std::string_view filter : filters) {
    const auto it = extra_params->find(std::string(filter));
    // Keys outside the filter list are never looked up, so option_price and the other naming
    // parameters in the same map do not reach the query from here.
    if (it == extra_params->end()) continue;
    LX_TRY_VOID(common::check_query_text(filter, it->second));
    // Assignment would replace an entry of the same name. Neither filter list holds "contract" or
    // "status", so the entries the callers set beforehand survive; keep that in mind when
    // extending a list.
    query[it->first] = it->second;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- contract names

Res<std::string> option_contract_name(const CurrencyPair& pair, const ExtraParams& extra_params) {
  std::string price;
  std::string date;
  std::string type;
  if (extra_params && !extra_params->empty()) {
    if (const auto it = extra_params->find("option_price"); it != extra_params->end()) price = it->second;
    if (const auto it = extra_params->find("option_delivery_date"); it != extra_params->end()) {
      // The text in milliseconds becomes the date part, so "1719561600000" gives 20240628. LX_TRY
      // leaves the function on a bad date, before any name is built.
      LX_TRY(date, lx_core::domain::exchanges::get_option_delivery_date(it->second, Exchange::GateIoOption));
    }
    if (const auto it = extra_params->find("option_type"); it != extra_params->end()) {
      // Only the comparison uses the lowered copy: "Call" matches "call" and yields C, while the
      // refusal below quotes the caller's text unchanged.
      const std::string kind = lower(it->second);
      if (kind == "c" || kind == "call") {
        type = "C";
      } else if (kind == "p" || kind == "put") {
        type = "P";
      } else {
        return lx_core::fail("Invalid option_type: " + it->second);
      }
    }
  }
  // The dashes are written even around empty parts, so a missing parameter yields a name that the
  // map lookups can refuse instead of one that resembles another contract.
  std::string name = pair.base + "_" + pair.quote + "-" + date + "-" + price + "-" + type;
  // The whole name is checked, not just the price, because the pair's coins are caller text too
  // and the name later becomes a query value.
  LX_TRY_VOID(common::check_query_text("contract", name));
  return name;
}

// ---------------------------------------------------------------- construction

Task<Res<lx_core::serde::SkippingList<models::SymbolInfoResult>>> get_symbol_info(
    const std::string& base_url, std::optional<CurrencyPair> underlying, const Transport& rest_client) {
  // Stays empty without an underlying, which asks for the contracts of all underlyings.
  Params query;
  if (underlying) {
    // The pair is joined with an underscore, as in BTC_USDT, the same form the contract records
    // carry in their underlying field.
    std::string text = underlying->symbol(U'_');
    auto ok = common::check_query_text("underlying", text);
    // A coroutine cannot use a plain return, so errors are handed on with co_return here and in
    // the other coroutines below.
    if (!ok) co_return Err{std::move(ok).error()};
    query.emplace("underlying", std::move(text));
  }
  // The query is passed by address and lives in this coroutine's frame, so it stays valid while
  // the send is suspended. base_url and rest_client are reference parameters, which the frame does
  // not keep alive: the caller has to hold both until the task has finished.
  auto sent = co_await frame::send(rest_client, kLogTarget, base_url, HTTPMethod::GET, "/api/v4/options/contracts",
                                   &query, std::optional<NoParams>(), "Get Exchange Info", "get_symbol_info");
  if (!sent) co_return Err{std::move(sent).error()};
  co_return read_reply<lx_core::serde::SkippingList<models::SymbolInfoResult>>(sent.value(), kContractsPrefix);
}

namespace {

// The contracts of BTC_USDT followed by those of ETH_USDT.
struct ContractSource {
  using Record = models::SymbolInfoResult;
  using Reply = frame::ListReply<Record>;

  std::string_view log_target() const { return kLogTarget; }

  // Asks for one underlying after the other and joins the lists in that order. A failure on either
  // drops what was already joined, so a client never starts with the contracts of only one coin.
  Task<Res<Reply>> fetch(const Transport& rest_client, const std::string& base) const {
    Reply joined;
    for (const char* base_coin : {"BTC", "ETH"}) {
      auto listed = co_await rest::get_symbol_info(base, CurrencyPair(base_coin, "USDT"), rest_client);
      if (!listed) co_return Err{std::move(listed).error()};
      // The records are moved out of the listed reply, which is not used again.
      for (auto& contract : listed.value()) joined.records.push_back(std::move(contract));
    }
    co_return joined;
  }

  std::vector<Record>& records(Reply& reply) const { return reply.records; }
  // The contract name is the key under which orders and positions later find their record, so it
  // must stay the text that option_contract_name produces.
  std::string key_of(const Record& record) const { return record.name; }
  // One contract that cannot be converted fails the whole map, unlike an unreadable one, which is
  // already skipped while the list is read.
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply.records); }
};

}  // namespace

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderGateIo::Clock clock) {
  // No Gate.io host serves Demo: refused before the cache or the network.
  auto host = gateio::base_url(API::Option, config.environment);
  if (!host) co_return Err{std::move(host).error()};
  // The spot host is resolved only for cross_margin_base_url_; the requests in this client go to
  // base_url_.
  auto spot_host = gateio::base_url(API::Spot, config.environment);
  if (!spot_host) co_return Err{std::move(spot_host).error()};
  // The host is part of the key, so contracts from the test host and from the main host do not
  // share a cache entry.
  auto key = get_cache_key(API::Option, config.environment, "option_symbol_info");
  if (!key) co_return Err{std::move(key).error()};
  // The override address (or a configured one) stands for both hosts.
  auto base = common::client_base_url(kRestUrlExchange, std::string(host.value()), config.base_url);
  if (!base) co_return Err{std::move(base).error()};
  auto cross = common::client_base_url(kRestUrlExchange, std::string(spot_host.value()), config.base_url);
  if (!cross) co_return Err{std::move(cross).error()};

  std::string id = client_id ? std::move(*client_id) : to_string(API::Option);
  // id is passed without a move because the client parts below still need it; it is given away
  // there, in its last use.
  Transport rest_c = frame::make_transport<error::ErrorHandlerGateIo>(API::Option, Exchange::GateIoOption, id, config,
                                                                      std::move(sender), clock);
  // The caching settings take a plain pointer from config.cache. config is a by-value parameter,
  // so the coroutine frame holds on to it across the await below.
  common::SymbolCaching caching{common::SymbolCacheUse::UnifiedMap, config.cache.get(), std::move(key).value()};
  auto parts = co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                                  ContractSource{}, std::move(caching));
  if (!parts) co_return Err{std::move(parts).error()};
  co_return Client(std::move(parts).value(), std::move(cross).value());
}

// Takes over finished parts and does no checking or loading of its own; create is the path that
// fills them.
Client::Client(ClientParts parts, std::string cross_margin_base_url)
    : rest_client_(std::move(parts.rest_client)),
      base_url_(std::move(parts.base_url)),
      cross_margin_base_url_(std::move(cross_margin_base_url)),
      client_id_(std::move(parts.client_id)),
      symbol_info_(std::move(parts.symbol_info)),
      unified_symbol_info_(std::move(parts.unified_symbol_info)) {}

Task<std::string> Client::base_url() const { co_return base_url_; }

void Client::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("get_cross_margin_base_url", cross_margin_base_url_)
      .field("client_id", client_id_)
      .field_with("symbol_info", [this](lx_core::fmt::DebugWriter& dw) {
        // symbol_info_ is an unordered map, so the entries come out in no fixed order and the text
        // should not be compared as a whole.
        auto m = dw.map();
        for (const auto& [k, v] : symbol_info_) m.entry(k, v);
        m.finish();
      })
      .field("unified_symbol_info", unified_symbol_info_)
      .finish();
}

// ---------------------------------------------------------------- symbol information

Task<Res<SymbolInfoMap>> Client::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                 ExtraParams extra_params) const {
  // Answers from memory with a copy of the full map. Contracts listed after construction appear
  // only in a newly created client.
  if (!currency_pair) co_return unified_symbol_info_;
  auto name = option_contract_name(*currency_pair, extra_params);
  if (!name) co_return Err{std::move(name).error()};
  // With a pair, the extra parameters must name the option fully: a bare BTC_USDT becomes
  // BTC_USDT--- and is looked up under that text.
  const auto it = unified_symbol_info_.find(name.value());
  if (it == unified_symbol_info_.end()) co_return lx_core::fail("Unable to find symbol info for " + name.value());
  SymbolInfoMap one;
  one.emplace(it->first, it->second);
  co_return one;
}

// ---------------------------------------------------------------- orders

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  using Kind = OrderType::Kind;
  std::string label = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  auto name = option_contract_name(order.currency_pair, order.extra_params);
  if (!name) co_return Err{std::move(name).error()};
  // The native record is used rather than the unified one, because the checks below need its
  // multiplier and its size bounds in contracts.
  const auto it = symbol_info_.find(name.value());
  if (it == symbol_info_.end()) {
    co_return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  }
  const models::SymbolInfoResult& contract = it->second;
  const Kind kind = order.order_type.kind();
  if (kind != Kind::Market && kind != Kind::Limit) {
    co_return lx_core::fail(std::string(lx_core::domain::exchanges::entities::debug_name(Exchange::GateIoOption)) +
                            " does not support order type " + order.order_type.to_string());
  }
  // The comparison is negated so that NaN, for which every ordering test is false, is refused as
  // well. Infinity would pass it and is caught by isfinite.
  if (!(order.quantity >= contract.multiplier) || !std::isfinite(order.quantity)) {
    co_return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(order.quantity) +
                            ", quantity must be greater: " + lx_core::fmt::f64_debug(contract.multiplier));
  }
  // A market order skips this check because its price field is not sent; 0.0 goes out in its
  // place.
  if (kind == Kind::Limit && !std::isfinite(order.price)) {
    co_return lx_core::fail("The price is invalid: " + lx_core::fmt::f64_debug(order.price));
  }
  // From here on the amount is a count of contracts: a quantity of 0.05 at a multiplier of 0.01 is
  // a size of 5.
  auto contracts = common::whole_contracts(order.quantity, contract.multiplier);
  if (!contracts) co_return Err{std::move(contracts).error()};
  const double size = contracts.value();
  // Both bounds are inclusive and count contracts, so they are compared with size and not with
  // order.quantity.
  if (size < static_cast<double>(contract.order_size_min) || size > static_cast<double>(contract.order_size_max)) {
    co_return lx_core::fail("The quote amount is invalid: " + lx_core::fmt::f64_debug(size) +
                            ", quote amount must be greater: " + std::to_string(contract.order_size_min));
  }

  OrderBody body;
  body["contract"] = boost::json::string(name.value());
  // The sign carries the side, as the body has no side field: selling 5 contracts sends -5, buying
  // them sends 5. models::into_unified reads the sign back the same way.
  body["size"] = order.side == OrderSide::Sell ? -size : size;
  body["price"] = kind == Kind::Limit ? order.price : 0.0;
  // The order of the cases matters: a market order is "ioc" whatever else is set, then post_only
  // wins over time_in_force, and only a plain limit order sends its own time in force in lower
  // case.
  const std::string tif = kind == Kind::Market ? std::string("ioc")
                          : order.post_only    ? std::string("poc")
                                               : lower(lx_core::domain::exchanges::entities::to_string(order.time_in_force));
  body["tif"] = boost::json::string(tif);
  body["reduce_only"] = order.reduce_only;
  if (order.reduce_only) body["close"] = false;
  if (order.client_order_id) {
    // An id that order_text refuses ends the call before anything is sent.
    auto text = order_text(*order.client_order_id);
    if (!text) co_return Err{std::move(text).error()};
    body["text"] = boost::json::string(text.value());
  }

  auto sent = co_await frame::send<OrderBody>(rest_client_, kLogTarget, base_url_, HTTPMethod::POST, kOrdersPath,
                                              nullptr, std::move(body), std::move(label), "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  // An error from here on comes after the request went out, so it does not prove that no order was
  // placed.
  auto record = read_reply<models::CreateOrderResult>(sent.value(), kParsePrefix);
  if (!record) co_return Err{std::move(record).error()};
  // The conversion looks the reply's contract up in the unified map to turn the size back into a
  // quantity.
  co_return models::into_unified(std::move(record).value(), unified_symbol_info_);
}

Task<Res<Order<models::CancelOrderResult>>> Client::cancel_order(CancelOrderRequest request) const {
  auto id = order_ref(request.order_id);
  if (!id) co_return Err{std::move(id).error()};
  // The id becomes a path segment, so it is checked with the path rule and not with the query rule
  // used for filters.
  auto ok = common::check_path_text("order_id", id.value());
  if (!ok) co_return Err{std::move(ok).error()};
  std::string path(kOrdersPath);
  path += '/';
  path += id.value();
  auto sent = co_await frame::send(rest_client_, kLogTarget, base_url_, HTTPMethod::DELETE, path, nullptr,
                                   std::optional<NoParams>(), "Cancel order", "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto record = read_reply<models::CancelOrderResult>(sent.value(), kParsePrefix);
  if (!record) co_return Err{std::move(record).error()};
  co_return models::into_unified(std::move(record).value(), unified_symbol_info_);
}

Task<Res<void>> Client::cancel_all_orders(CancelAllOrdersRequest request) const {
  auto name = option_contract_name(request.currency_pair, request.extra_params);
  if (!name) co_return Err{std::move(name).error()};
  // The contract is set on every cancel-all, so the call cannot reach beyond the named option; the
  // filters can only narrow it further.
  Params query{{"contract", std::move(name).value()}};
  auto filtered = copy_filters(request.extra_params, kCancelAllFilters, query);
  if (!filtered) co_return Err{std::move(filtered).error()};
  auto sent = co_await frame::send(rest_client_, kLogTarget, base_url_, HTTPMethod::DELETE, kOrdersPath, &query,
                                   std::optional<NoParams>(), "Cancel all order", "cancel_all_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  // The reply is not read, but a refused request is no success.
  co_return frame::check_cancel_all_status(sent.value());
}

Task<Res<std::vector<Order<models::GetOrderResult>>>> Client::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  // The pair is optional in the signature but needed here, since the contract name is built from
  // it.
  if (!currency_pair) co_return lx_core::fail("Symbol is required!");
  auto name = option_contract_name(*currency_pair, extra_params);
  if (!name) co_return Err{std::move(name).error()};
  // The status is fixed to open and is not among the filters a caller can pass.
  Params query{{"contract", std::move(name).value()}, {"status", "open"}};
  auto filtered = copy_filters(extra_params, kOpenOrderFilters, query);
  if (!filtered) co_return Err{std::move(filtered).error()};
  auto sent = co_await frame::send(rest_client_, kLogTarget, base_url_, HTTPMethod::GET, kOrdersPath, &query,
                                   std::optional<NoParams>(), "Get all open order", "get_open_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  // A record that cannot be read is skipped, so the result may be shorter than the reply.
  auto records = read_reply<lx_core::serde::SkippingList<models::GetOrderResult>>(sent.value(), kParsePrefix);
  if (!records) co_return Err{std::move(records).error()};
  std::vector<Order<models::GetOrderResult>> out;
  out.reserve(records->size());
  for (auto& record : records.value()) {
    auto order = models::into_unified(std::move(record), unified_symbol_info_);
    // A record that reads but does not convert, for instance with a contract missing from the map,
    // fails the whole call instead of being skipped.
    if (!order) co_return Err{std::move(order).error()};
    out.push_back(std::move(order).value());
  }
  co_return out;
}

// ---------------------------------------------------------------- account

Task<Res<std::vector<UnifiedPosition>>> Client::get_open_positions(std::optional<CurrencyPair> /*currency_pair*/,
                                                                   ExtraParams /*extra_params*/) const {
  auto sent = co_await frame::send(rest_client_, kLogTarget, base_url_, HTTPMethod::GET, "/api/v4/options/positions",
                                   nullptr, std::optional<NoParams>(), "Get open positions", "get_open_positions");
  if (!sent) co_return Err{std::move(sent).error()};
  auto positions =
      read_reply<lx_core::serde::SkippingList<models::Position>>(sent.value(), "Unable to parse positions: ");
  if (!positions) co_return Err{std::move(positions).error()};
  std::vector<UnifiedPosition> out;
  out.reserve(positions->size());
  for (const models::Position& position : positions.value()) {
    // Position sizes count contracts, and the multiplier that turns them into quantities is found
    // only in the contract record.
    const auto it = symbol_info_.find(position.contract);
    if (it == symbol_info_.end()) {
      // A position in a contract the client did not load ends the call, so the caller gets an
      // error rather than a list with a position silently left out.
      co_return Err{models::unknown_contract(position.contract)};
    }
    auto unified = models::into_unified(position, it->second.multiplier);
    if (!unified) co_return Err{std::move(unified).error()};
    out.push_back(std::move(unified).value());
  }
  co_return out;
}

Task<Res<std::vector<UnifiedBalance>>> Client::get_account_balance(std::optional<std::vector<std::string>> /*coins*/,
                                                                   ExtraParams /*extra_params*/) const {
  auto sent = co_await frame::send(rest_client_, kLogTarget, base_url_, HTTPMethod::GET, "/api/v4/options/accounts",
                                   nullptr, std::optional<NoParams>(), "Get wallet balance", "get_account_balance");
  if (!sent) co_return Err{std::move(sent).error()};
  auto account = read_reply<models::OptionsAccount>(sent.value(), "Unable to parse balance: ");
  if (!account) co_return Err{std::move(account).error()};
  // The endpoint yields a single account, so the list has exactly one balance.
  co_return std::vector<UnifiedBalance>{models::into_unified(account.value())};
}

}  // namespace lx_exchanges::gateio::option::rest
