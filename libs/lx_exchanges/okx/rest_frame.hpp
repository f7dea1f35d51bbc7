#pragma once
// The steps every OKX market client's operations share: one signed request
// through the client's transport (the environment goes along for the signer),
// the raw reply logged under the client's target, the reply's envelope read,
// and the acknowledgement and order records turned into unified orders.

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/okx/error.hpp"
#include "lx_exchanges/okx/headers_builder.hpp"
#include "lx_exchanges/okx/models.hpp"

namespace lx_exchanges::okx::frame {

using lx_core::Error;
using lx_core::Res;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerOkx, HeadersBuilderOkx>;
using Params = std::map<std::string, std::string>;
template <class R>
using Order = lx_core::domain::exchanges::UnifiedOrder<R>;

// Where a client's requests go and where their raw replies are logged. It
// points into the client (or the parts it is being built from), which
// outlives every request it makes.
struct RequestFrame {
  const Transport* rest_client;
  const std::string* base_url;
  Environment env;
  std::string_view log_target;
  lx_core::log::Level raw_level = lx_core::log::Level::Debug;

  // "Raw response from [<operation>]: <reply>" at the raw-reply level.
  void log_raw(std::string_view operation, const RestResponse& response) const {
    if (!lx_core::log::enabled(raw_level, log_target)) return;
    std::string message = "Raw response from [";
    message += operation;
    message += "]: ";
    message += response.debug();
    lx_core::log::write(raw_level, log_target, std::move(message));
  }
};

// GET <base><path>?<query>, signed; the reply logged. The frame is taken by
// value: the coroutine keeps its own copy.
inline Task<Res<RestResponse>> send_get(RequestFrame frame, std::string_view path, const Params& query,
                                        std::string label, std::string_view operation) {
  auto uri = common::build_uri(*frame.base_url, path, &query);
  if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
  auto sent = co_await frame.rest_client->get<lx_core::client::rest::NoParams>(
      boost::urls::url(uri.value()), std::nullopt, headers_builder::environment_extra(frame.env), std::move(label),
      operation);
  if (!sent) co_return lx_core::Err<Error>{sent.error().to_error()};
  frame.log_raw(operation, sent.value());
  co_return std::move(sent).value();
}

// POST <base><path> with `body` as JSON, signed; the reply logged.
template <class Body>
Task<Res<RestResponse>> send_post(RequestFrame frame, std::string_view path, Body body, std::string label,
                                  std::string_view operation) {
  auto uri = common::build_uri(*frame.base_url, path);
  if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
  auto sent = co_await frame.rest_client->template post<Body>(
      boost::urls::url(uri.value()), std::optional<Body>(std::move(body)),
      headers_builder::environment_extra(frame.env), std::move(label), operation);
  if (!sent) co_return lx_core::Err<Error>{sent.error().to_error()};
  frame.log_raw(operation, sent.value());
  co_return std::move(sent).value();
}

// The reply's envelope over `T`, or the ParsingError "<prefix><reader error>".
template <class Reply>
Res<Reply> read_envelope(const RestResponse& response, std::string_view prefix) {
  auto read = Reply::parse(response.content);
  if (!read) return lx_core::Err<Error>{common::parsing_error(prefix, read.error())};
  return std::move(read).value();
}

// A reply whose every entry must read.
template <class T>
Res<models::Response<T>> read_reply(const RestResponse& response, std::string_view prefix) {
  return read_envelope<models::Response<T>>(response, prefix);
}

// A reply listing records: those that do not read are skipped with a warning.
template <class T>
Res<models::ListResponse<T>> read_list(const RestResponse& response, std::string_view prefix) {
  return read_envelope<models::ListResponse<T>>(response, prefix);
}

// A fetched instrument list (models::InstrumentList): records that do not
// read are skipped with a warning.
template <class Reply>
Res<Reply> read_instruments(const RestResponse& response, std::string_view prefix) {
  auto read = Reply::parse_reply(response.content);
  if (!read) return lx_core::Err<Error>{common::parsing_error(prefix, read.error())};
  return std::move(read).value();
}

// The first entry of a reply whose first entry is used; an empty list is the
// ParsingError "<prefix>empty data list".
template <class T, class List>
Res<T> first_entry(models::Envelope<T, List>& reply, std::string_view prefix) {
  if (reply.result.empty()) {
    using lx_core::domain::exchanges::common::ExchangeError;
    using lx_core::domain::exchanges::common::ExchangeErrorKind;
    return lx_core::Err<Error>{
        ExchangeError{ExchangeErrorKind::ParsingError, std::string(prefix) + "empty data list", std::nullopt}
            .to_error()};
  }
  return std::move(reply.result.front());
}

// An acknowledged order: its two identifiers and the record.
template <class R>
Order<R> acknowledged(R entry, Exchange exchange) {
  Order<R> out;
  out.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(entry.order_id);
  out.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(entry.order_link_id);
  out.exchange = exchange;
  out.orig = std::move(entry);
  return out;
}

// The unified type and time in force of an OKX "ordType".
inline std::pair<OrderType, TimeInForce> order_kind(std::string_view ord_type) {
  std::string lower(ord_type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "market") return {OrderType(OrderType::Kind::Market), TimeInForce::GTC};
  if (lower == "post_only") return {OrderType(OrderType::Kind::LimitMaker), TimeInForce::PostOnly};
  if (lower == "fok") return {OrderType(OrderType::Kind::Limit), TimeInForce::FOK};
  if (lower == "ioc") return {OrderType(OrderType::Kind::Limit), TimeInForce::IOC};
  return {OrderType(OrderType::Kind::Limit), TimeInForce::GTC};
}

// Every entry of a batch reply as an acknowledged order, with a warning for
// each entry OKX refused (its "sCode" other than "0"). The refused entries
// still reach the caller, their code in the record.
template <class R>
std::vector<Order<R>> batch_entries(std::vector<R>& entries, Exchange exchange, std::string_view log_target,
                                    std::string_view what) {
  std::vector<Order<R>> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    std::string code;
    std::string msg;
    if constexpr (requires { entry.code; }) {
      code = entry.code;
      msg = entry.msg;
    } else if constexpr (requires { entry.s_code.value(); }) {
      code = entry.s_code.value_or("0");
      msg = entry.s_msg.value_or("");
    } else {
      code = entry.s_code;
      msg = entry.s_msg;
    }
    if (code != "0") {
      LX_WARN(log_target, "OKX refused to " + std::string(what) + " order " +
                              lx_core::fmt::debug_string(entry.order_link_id.empty() ? entry.order_id
                                                                                     : entry.order_link_id) +
                              ": sCode " + code + ", sMsg " + lx_core::fmt::debug_string(msg));
    }
    out.push_back(acknowledged(std::move(entry), exchange));
  }
  return out;
}

// `contracts` of an instrument whose one contract is `unit` of the unit orders
// are placed in, as decimals (10 × 0.01 is 0.1, not the binary product's).
inline double in_units(double contracts, double unit) {
  using lx_core::precision::Decimal;
  if (unit == 1.0) return contracts;
  auto n = Decimal::from_double(contracts);
  auto u = Decimal::from_double(unit);
  if (n && u) {
    if (auto product = n->mul(u.value())) return product->to_double();
  }
  return contracts * unit;
}

// A text flag as OKX writes it ("true"/"false", any case); a flag is kept.
inline bool flag_of(bool flag) { return flag; }
inline bool flag_of(std::string_view text) {
  if (text.size() != 4) return false;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

// One listed order of a pending-orders reply: price as listed, the size in
// the unit orders are placed in (the listed size × `unit`), the instrument id
// as symbol, the type and time in force from "ordType", the reduce-only flag.
template <class R>
Order<R> open_order(R record, Exchange exchange, double unit) {
  const auto [type, tif] = order_kind(record.order_type);
  Order<R> o;
  o.exchange = exchange;
  o.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(record.order_id);
  o.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(record.order_link_id);
  // A record without a price or size (a market order) lists it as 0.
  const auto listed = [](const auto& v) -> double {
    if constexpr (requires { v.value_or(0.0); }) {
      return v.value_or(0.0);
    } else {
      return v;
    }
  };
  o.price = listed(record.price);
  o.quantity = in_units(listed(record.size), unit);
  o.symbol = record.instrument_id;
  o.order_type = type;
  o.side = record.side;
  o.reduce_only = flag_of(record.reduce_only);
  o.time_in_force = tif;
  o.orig = std::move(record);
  return o;
}

// The listed orders of the instruments a client holds. `unit_of(instrument
// id)` is the unit factor of an instrument, none for one the client does not
// hold: its orders are skipped with a debug record.
template <class R, class UnitOf>
std::vector<Order<R>> open_orders(std::vector<R>& records, Exchange exchange, std::string_view log_target,
                                  const UnitOf& unit_of) {
  std::vector<Order<R>> out;
  out.reserve(records.size());
  for (auto& record : records) {
    const std::optional<double> unit = unit_of(record.instrument_id);
    if (!unit) {
      LX_DEBUG(log_target, "Skipping open order " + lx_core::fmt::debug_string(record.order_id) + " of " +
                               record.instrument_id + ": not an instrument of this client");
      continue;
    }
    out.push_back(open_order(std::move(record), exchange, *unit));
  }
  return out;
}

}  // namespace lx_exchanges::okx::frame
