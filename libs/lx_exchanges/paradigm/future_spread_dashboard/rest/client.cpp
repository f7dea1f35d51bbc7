#include "lx_exchanges/paradigm/future_spread_dashboard/rest/client.hpp"

#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/path_request.hpp"

namespace lx_exchanges::paradigm::future_spread_dashboard::rest::client {

namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorType;
using lx_core::domain::exchanges::entities::CurrencyPair;
using Body = std::map<std::string, boost::json::value>;
using Err = lx_core::Err<Error>;

constexpr common::RawLog kRaw{kLogTarget, lx_core::log::Level::Debug};
constexpr std::string_view kOrdersPath = "/v1/fs/orders";
constexpr std::string_view kParseOrder = "Unable to parse order: ";

boost::json::value text(std::string_view s) { return boost::json::value(boost::json::string(s)); }

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

const std::string* find_param(const ExtraParams& params, const std::string& key) {
  if (!params) return nullptr;
  const auto it = params->find(key);
  return it == params->end() ? nullptr : &it->second;
}

// "/v1/fs/orders/<id><suffix>" for an exchange order identifier; a client
// identifier, or one that could name another resource, is refused.
Res<std::string> order_path(const lx_core::domain::exchanges::entities::OrderId& id, std::string_view suffix) {
  if (id.is_client()) return lx_core::fail("Client order id is not allowed! " + id.str());
  auto checked = common::check_path_text("order id", id.str());
  if (!checked) return Err{std::move(checked).error()};
  std::string path(kOrdersPath);
  path += '/';
  path += id.str();
  path += suffix;
  return path;
}

// One request on `path`, without query, through the client's transport.
template <class P = lx_core::client::rest::NoParams>
Task<Res<RestResponse>> send(const Transport& transport, const std::string& base, HTTPMethod method,
                             std::string_view path, std::type_identity_t<std::optional<P>> body,
                             std::string description, std::string_view operation) {
  return common::send_to_path<P>(transport, method, base, path, nullptr, std::move(body), std::move(description),
                                 operation, kRaw);
}

// A cancellation's reply must have a success status: anything else is the
// exchange's refusal, {Unknown, body, status}.
Res<void> accepted(const RestResponse& response) {
  if (response.status >= 200 && response.status < 300) return Res<void>{};
  return Err{ExchangeError{ExchangeErrorType(), response.content, static_cast<std::int64_t>(response.status)}.to_error()};
}

// Every page of a cursor-paged listing at `path`: the first request without
// query, each later one with "cursor" = the previous page's "next"; the
// pages' results in order, the last page's "prev", no "next".
template <class Page>
Task<Res<Page>> gather_pages(const Transport& transport, const std::string& base, std::string_view path,
                             std::string_view description, std::string_view operation, std::string_view prefix) {
  Page all;
  std::set<std::string> cursors_seen;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxPages) {
      co_return lx_core::fail("The listing of " + std::string(path) + " did not end within " +
                              std::to_string(kMaxPages) + " pages");
    }
    common::Query query;
    if (cursor) query["cursor"] = *cursor;
    auto uri = common::build_uri(base, path, &query);
    if (!uri) co_return Err{std::move(uri).error()};
    auto sent = co_await common::send_url(transport, HTTPMethod::GET, std::move(uri).value(), std::string(description),
                                          operation, kRaw);
    if (!sent) co_return Err{std::move(sent).error()};
    auto read = common::read_reply<Page>(sent.value(), prefix);
    if (!read) co_return Err{std::move(read).error()};
    Page& got = read.value();
    for (auto& entry : got.results) all.results.push_back(std::move(entry));
    all.prev = std::move(got.prev);
    if (!got.next) break;
    if (!cursors_seen.insert(*got.next).second) {
      co_return lx_core::fail("The listing of " + std::string(path) + " named the page cursor " +
                              lx_core::fmt::debug_string(*got.next) + " twice");
    }
    cursor = std::move(got.next);
  }
  all.next.reset();
  co_return all;
}

// The strategy list for the shared construction sequence: gathered once,
// cached as its JSON text.
struct StrategySource {
  using Reply = models::Strategies;
  std::string_view log_target() const { return kLogTarget; }
  Task<Res<Reply>> fetch(const Transport& transport, const std::string& base) const {
    return get_strategies(base, transport);
  }
};

}  // namespace

Task<Res<models::Strategies>> get_strategies(const std::string& base_url, const Transport& transport) {
  co_return co_await gather_pages<models::Strategies>(transport, base_url, "/v1/fs/strategies", "Get Strategies",
                                                      "get_strategies", "Unable to parse strategies: ");
}

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // Demo has no Paradigm host; a secret that is not Base64 makes no signer.
  // Both are refused before the cache or the network.
  auto base = rest_base_url(config.environment);
  if (!base) co_return Err{std::move(base).error()};
  auto key = get_cache_key(config.environment, "strategies");
  if (!key) co_return Err{std::move(key).error()};
  auto signer = HeaderBuilderParadigm::create(std::move(config.api_key), config.api_secret,
                                              config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  config.api_secret.clear();
  if (!signer) co_return Err{std::move(signer).error()};

  std::string id = client_id ? std::move(*client_id) : paradigm::to_string(API::FutureSpreadDashboard);
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerParadigm> handler(
      id, false, Exchange::ParadigmFutureSpreadDashboard);
  Transport transport = sender ? Transport(std::move(handler), std::move(signer).value(), std::move(sender))
                               : Transport(std::move(handler), std::move(signer).value());

  const common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  auto strategies = co_await common::cached_or_fetched(transport, base.value(), StrategySource{}, caching);
  config.cache.reset();
  if (!strategies) co_return Err{std::move(strategies).error()};
  if (lx_core::log::enabled(lx_core::log::Level::Debug, kLogTarget)) {
    LX_DEBUG(kLogTarget, lx_core::fmt::debug_string(strategies.value()));
  }
  co_return Client(std::move(transport), std::move(base).value(), std::move(id), std::move(strategies).value());
}

// ---------------------------------------------------------------- orders

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place order for " + lx_core::fmt::debug_string(order); });
  const auto exchange = Exchange::ParadigmFutureSpreadDashboard;
  Body body{
      {"side", text(upper(lx_core::domain::exchanges::entities::to_string(order.side)))},
      {"price", text(lx_core::fmt::f64_display(order.price))},
      {"amount_decimal", text(lx_core::fmt::f64_display(order.quantity))},
      {"type", text(order.order_type.to_exchange_format(exchange))},
      {"post_only", boost::json::value(order.post_only)},
      {"time_in_force", text(lx_core::domain::exchanges::entities::to_exchange_format(order.time_in_force, exchange))},
  };
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params) {
      if (key == "account_name") {
        body["account_name"] = text(value);
      } else if (key == "strategy_name") {
        const models::StrategiesResult* found = nullptr;
        for (const auto& strategy : strategies_.results) {
          if (strategy.name == value) {
            found = &strategy;
            break;
          }
        }
        if (found == nullptr) co_return lx_core::fail("Unable to find strategy_id for strategy_name: " + value);
        body["strategy_id"] = text(found->id);
      }
    }
  }
  auto sent = co_await send<Body>(rest_client_, base_url_, HTTPMethod::POST, kOrdersPath, std::move(body),
                                  std::move(description), "place_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = common::read_reply<models::CreateOrderResult>(sent.value(), kParseOrder);
  if (!reply) co_return Err{std::move(reply).error()};
  Order<models::CreateOrderResult> out;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(reply->id);
  out.client_order_id = order.client_order_id ? *order.client_order_id : lx_core::domain::exchanges::entities::ClientOrderId();
  out.price = order.price;
  out.quantity = order.quantity;
  out.order_type = order.order_type;
  out.side = order.side;
  out.reduce_only = order.reduce_only;
  out.time_in_force = order.time_in_force;
  out.exchange = exchange;
  out.orig = std::move(reply).value();
  co_return out;
}

Task<Res<Order<models::CancelRecord>>> Client::cancel_order(CancelOrderRequest request) const {
  auto path = order_path(request.order_id, "");
  if (!path) co_return Err{std::move(path).error()};
  auto sent = co_await send(rest_client_, base_url_, HTTPMethod::DELETE, path.value(), std::nullopt, "Cancel order",
                            "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto ok = accepted(sent.value());
  if (!ok) co_return Err{std::move(ok).error()};
  Order<models::CancelRecord> out;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(request.order_id.str());
  out.exchange = Exchange::ParadigmFutureSpreadDashboard;
  out.orig = models::CancelRecord{request.order_id.str(), ""};
  co_return out;
}

Task<Res<void>> Client::cancel_all_orders(CancelAllOrdersRequest) const {
  auto sent = co_await send(rest_client_, base_url_, HTTPMethod::DELETE, kOrdersPath, std::nullopt,
                            "Cancel all order", "cancel_all_orders");
  if (!sent) co_return Err{std::move(sent).error()};
  co_return accepted(sent.value());
}

Task<Res<std::vector<Order<models::OrderResult>>>> Client::get_open_orders(std::optional<CurrencyPair>,
                                                                           ExtraParams) const {
  auto pages = co_await gather_pages<models::GetOrderResult>(rest_client_, base_url_, kOrdersPath, "Get open orders",
                                                             "get_open_orders", kParseOrder);
  if (!pages) co_return Err{std::move(pages).error()};
  std::vector<Order<models::OrderResult>> out;
  out.reserve(pages->results.size());
  for (auto& result : pages->results) {
    Order<models::OrderResult> o;
    o.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(result.id);
    o.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(result.label.value_or(""));
    o.price = result.price;
    o.quantity = result.amount_decimal;
    o.order_type = result.order_type;
    o.side = result.side;
    o.time_in_force = result.time_in_force;
    o.exchange = Exchange::ParadigmFutureSpreadDashboard;
    o.orig = std::move(result);
    out.push_back(std::move(o));
  }
  co_return out;
}

Task<Res<Order<models::ReplaceOrderResult>>> Client::replace_order(ReplaceOrderRequest request) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Replace order for " + lx_core::fmt::debug_string(request); });
  if (request.order_id.is_client()) co_return lx_core::fail("Client order id is not allowed! " + request.order_id.str());
  if (!request.order_type) co_return lx_core::fail("Order type is required!");
  auto path = order_path(request.order_id, "/replace");
  if (!path) co_return Err{std::move(path).error()};
  Body body{
      {"price", text(lx_core::fmt::f64_display(request.price))},
      {"amount_decimal", text(lx_core::fmt::f64_display(request.quantity))},
      {"type", text(upper(request.order_type->to_string()))},
  };
  if (const std::string* account = find_param(request.extra_params, "account_name")) {
    body["account_name"] = text(*account);
  }
  auto sent = co_await send<Body>(rest_client_, base_url_, HTTPMethod::POST, path.value(), std::move(body),
                                  std::move(description), "replace_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = common::read_reply<models::ReplaceOrderResult>(sent.value(), kParseOrder);
  if (!reply) co_return Err{std::move(reply).error()};
  Order<models::ReplaceOrderResult> out;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(reply->id);
  out.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(reply->label.value_or(""));
  out.price = request.price;
  out.quantity = request.quantity;
  out.side = request.side;
  out.reduce_only = request.reduce_only;
  out.exchange = Exchange::ParadigmFutureSpreadDashboard;
  out.orig = std::move(reply).value();
  co_return out;
}

// ---------------------------------------------------------------- book, symbols

Task<Res<UnifiedOrderBook>> Client::get_order_book_snapshot(CurrencyPair, ExtraParams extra_params) const {
  const std::string* strategy_id = find_param(extra_params, "strategy_id");
  if (strategy_id == nullptr) co_return lx_core::fail("strategy_id is required!");
  auto checked = common::check_path_text("strategy_id", *strategy_id);
  if (!checked) co_return Err{std::move(checked).error()};
  const std::string path = "/v1/fs/strategies/" + *strategy_id + "/order-book";
  auto sent = co_await send(rest_client_, base_url_, HTTPMethod::GET, path, std::nullopt,
                            "Order book for Paradigm future spread dashboard", "get_order_book_snapshot");
  if (!sent) co_return Err{std::move(sent).error()};
  auto reply = common::read_reply<models::OrderBookSnapshot>(sent.value(), "Unable to parse order book: ");
  if (!reply) co_return Err{std::move(reply).error()};
  UnifiedOrderBook book;
  book.symbol = CurrencyPair("NOT", "REQUIRED");
  book.last_update_id = reply->id;
  book.last_update_time = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto levels = [](const std::vector<models::Level>& in) {
    std::vector<lx_core::domain::exchanges::entities::UnifiedLevel> out;
    out.reserve(in.size());
    for (const auto& l : in) out.push_back({l.price, l.amount_decimal, l.action});
    return out;
  };
  book.bids = levels(reply->bids);
  book.asks = levels(reply->asks);
  book.book_kind = lx_core::domain::exchanges::entities::kSpreadDashboardBookKind;
  book.exchange = Exchange::ParadigmFutureSpreadDashboard;
  co_return book;
}

Task<Res<SymbolInfoMap>> Client::get_symbol_info(std::optional<CurrencyPair>, ExtraParams) const {
  co_return models::symbol_info_of(strategies_, kLogTarget);
}

void Client::debug(lx_core::fmt::DebugWriter& w) const {
  w.struct_("Client")
      .field_with("rest_client", [this](lx_core::fmt::DebugWriter& dw) { dw.write(rest_client_.debug()); })
      .field("base_url", base_url_)
      .field("client_id", client_id_)
      .field("strategies", strategies_)
      .finish();
}

}  // namespace lx_exchanges::paradigm::future_spread_dashboard::rest::client
