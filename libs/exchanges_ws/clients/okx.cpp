/*
 * Connects the shared stream connector to OKX's private order channel and converts the orders it
 * pushes. spec() gathers the address, the login and subscription in that order, the plain-text
 * heartbeat and the reply tests; its callbacks keep copies of what they need. into_unified() takes
 * one order together with the push's arguments and a symbol table, and turns OKX's contract counts
 * into quantities of the base currency. A missing instrument, an unknown pair, a quantity that
 * cannot be rounded or a time out of range ends the conversion with an error before the update is
 * built.
 */
#include "exchanges_ws/clients/okx.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "exchanges_ws/clients/operation.hpp"
#include "exchanges_ws/clients/passphrase_login.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/order_price.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace exchanges_ws::okx::client {

namespace json = boost::json;
using connector::Error;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value in the range of unsigned char; a negative plain char would be undefined
  // behaviour, hence the lambda's parameter type.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string login_message(const ConnectionOptions& options, std::int64_t unix_seconds) {
  return passphrase_login(options, unix_seconds, "/users/self/verify");
}

std::string make_authentication_message(const ConnectionOptions& options) {
  return login_message(options, unix_seconds_now());
}

std::string make_subscription_message(const ConnectionOptions& options) {
  json::object args;
  // Only the first topic is used, since the one argument object names one channel; further topics
  // have no effect.
  args["channel"] = options.topics.empty() ? json::string_view("orders")
                                           : json::string_view(options.topics.front().data(), options.topics.front().size());
  args["instType"] = "SWAP";
  return operation_message(json::array{std::move(args)}, "subscribe");
}

lx_core::Result<std::string, Error> endpoint(bool testnet) {
  auto base = lx_exchanges::common::ws_url_override("okx");
  if (!base) return lx_core::Err<Error>{Error::websocket(base.error().to_string())};
  // The test path carries its broker query, so an override used with a test account gets it too.
  // The constants returned below are complete addresses and need no path added.
  const std::string_view path = testnet ? "/ws/v5/private?brokerId=9999" : "/ws/v5/private";
  if (*base) return **base + std::string(path);
  return std::string(testnet ? kDemoAddress : kMainAddress);
}

std::optional<std::string> refusal(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  if (op == nullptr) return std::nullopt;
  if (const auto* e = std::get_if<models::ErrorEvent>(op)) return "error " + e->code + ": " + e->msg;
  // The code is held as text, so it is compared with a string and not a number. A login reply is
  // either refused here or accepted by logged_in().
  if (const auto* l = std::get_if<models::Login>(op); l != nullptr && l->code != "0") {
    return "login refused with code " + l->code + ": " + l->msg;
  }
  return std::nullopt;
}

bool subscribed(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  return op != nullptr && std::holds_alternative<models::Subscribe>(*op);
}

bool logged_in(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  const auto* login = op != nullptr ? std::get_if<models::Login>(op) : nullptr;
  return login != nullptr && login->code == "0";
}

std::shared_ptr<const connector::ClientSpec> spec(const OkxClient& client) {
  auto s = std::make_shared<connector::ClientSpec>();
  s->name = "OKX";
  s->log_target = std::string(kTarget);
  s->market = "OkxLinear";
  s->disconnected_text = "Disconnected from OKX";
  s->failure_level = lx_core::log::Level::Warn;
  s->announce_prefix = "Attempting reconnect in ";
  // OKX closes a connection that stayed quiet for 30 s: "ping" every 25 s,
  // answered with "pong".
  s->heartbeat_period = std::chrono::seconds(25);
  s->heartbeat_message = connector::Outgoing::text("ping");
  s->liveness_check = true;
  s->decode = connector::decode_with<&models::read_message>;
  s->refusal = connector::refusal_with<models::Message, &refusal>;
  s->subscribed = connector::holds_with<models::Message, &subscribed>;
  s->logged_in = connector::holds_with<models::Message, &logged_in>;
  s->heartbeat_reply = connector::heartbeat_reply_text("pong");
  // Copies the options and signs a new login on each call, so a later connection does not reuse an
  // old timestamp.
  s->connect_messages = [options = client.options] {
    return std::vector<connector::QueueEntry>{
        {connector::Outgoing::text(make_authentication_message(options)), true, true},
        {connector::Outgoing::text(make_subscription_message(options)), false, false},
    };
  };
  s->address = [testnet = client.options.testnet]() -> boost::asio::awaitable<lx_core::Result<std::string, Error>> {
    co_return endpoint(testnet);
  };
  return s;
}

lx_core::Result<UnifiedOrderUpdate, Error> into_unified(models::OkxOrder order,
                                                        const models::SubscribeResponseArguments& arg,
                                                        const PairSymbolInfo& symbols) {
  // inst is a view into order or arg, so the string behind it must stay unmoved while it is in
  // use. The order's own id wins over the one in the push arguments.
  std::string_view inst = order.inst_id;
  if (inst.empty() && arg.inst_id) inst = *arg.inst_id;
  if (inst.empty()) return lx_core::Err<Error>{Error::exchange_response("OKX order without an instrument id")};
  // BASE-QUOTE-SWAP: the base before the first "-", the quote after it.
  const auto dash = inst.find('-');
  // BTC-USDT-SWAP gives base BTC and, from the rest USDT-SWAP, quote USDT. Without a dash, substr
  // takes the whole id as the base and the quote stays USDT; an empty quote part keeps USDT as
  // well.
  std::string base(inst.substr(0, dash));
  std::string quote = "USDT";
  if (dash != std::string_view::npos) {
    const auto rest = inst.substr(dash + 1);
    const auto quote_end = rest.find('-');
    if (!rest.substr(0, quote_end).empty()) quote = std::string(rest.substr(0, quote_end));
  }
  CurrencyPair pair(std::move(base), std::move(quote));
  const auto info = symbols.find(pair);
  if (info == symbols.end()) {
    return lx_core::Err<Error>{Error::exchange_response("Could not retrieve symbol info for " + pair.base + pair.quote)};
  }
  // Sizes arrive as contract counts, and the multiplier is the amount of base currency in one
  // contract. Without one, 1.0 leaves the counts unscaled.
  const double m = info->second.quanto_multiplier.value_or(1.0);
  const std::uint32_t p = info->second.quantity_precision;
  auto cut = [p](double contracts, double multiplier) -> lx_core::Result<double, Error> {
    auto r = lx_core::precision::round_with_precision(contracts * multiplier, p);
    if (!r) return lx_core::Err<Error>{Error::exchange_response("OKX quantity cannot be cut: " + r.error().to_string())};
    return *r;
  };
  auto size = cut(order.sz, m);
  auto filled = cut(order.acc_fill_sz, m);
  // The remainder is taken in contracts and only then scaled and rounded. With sz 5, 2 filled, a
  // multiplier of 0.01 and precision 2, the three results are 0.05, 0.02 and 0.03.
  auto remain = cut(order.sz - order.acc_fill_sz, m);
  if (!size) return lx_core::Err<Error>{size.error()};
  if (!filled) return lx_core::Err<Error>{filled.error()};
  if (!remain) return lx_core::Err<Error>{remain.error()};
  auto order_time = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(order.c_time));
  auto updated_time = lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(order.u_time));
  if (!order_time || !updated_time) return lx_core::Err<Error>{Error::exchange_response("OKX order time out of range")};

  UnifiedOrderUpdate u;
  u.symbol = std::move(pair);
  // ord_type carries both the order type and the time in force: post_only becomes a Limit order
  // with PostOnly, market becomes Market with GTC.
  u.order_type = order.ord_type == "market" ? OrderType::Kind::Market : OrderType::Kind::Limit;
  u.side = order.side;
  const std::string tif = lower(order.ord_type);
  u.time_in_force = tif == "fok"         ? TimeInForce::FOK
                    : tif == "ioc"       ? TimeInForce::IOC
                    : tif == "post_only" ? TimeInForce::PostOnly
                                         : TimeInForce::GTC;
  u.exchange_order_id = std::move(order.ord_id);
  u.order_time = *order_time;
  u.updated_time = *updated_time;
  u.size = *size;
  u.filled_size = *filled;
  u.remain_size = *remain;
  // The fills' average once something filled (the last fill's price where
  // the average is blank); the order's own price before.
  const auto positive = [](const std::optional<double>& v) { return v && *v > 0.0; };
  // Zero counts as blank in both picks, so an order without a price of its own, such as a market
  // order, offers its last fill price instead, which may itself be absent.
  u.price = lx_exchanges::common::reported_price(positive(order.avg_px) ? order.avg_px : order.fill_px, *filled,
                                                 positive(order.px) ? order.px : order.fill_px);
  u.client_order_id = std::move(order.cl_ord_id);
  u.status = order.state;
  // A cancel after part of the order filled, as the order query reports it.
  if (u.status == OrderStatus::Cancelled && *filled > 0.0) u.status = OrderStatus::PartiallyFilledCancelled;
  u.exchange = Exchange::OkxLinear;
  u.is_reduce_only = order.reduce_only;
  const std::string pos = lower(order.pos_side);
  // The one-way value net, like any other text, gives false.
  u.is_hedge_mode = pos == "long" || pos == "short";
  return u;
}

}  // namespace exchanges_ws::okx::client
