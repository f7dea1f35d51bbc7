/*
 * Works on requests and replies by kind, with std::visit or std::holds_alternative over the closed
 * variants of request.hpp. A request may start with a nil id; ensure_request_id fills it where the
 * request has to be told apart from others, and the reply made by refusal repeats it, so
 * response_id can be matched with request_id. Log and error texts come in two forms: debug_string
 * shows the fields, request_subject a short phrase. Adding a request kind means touching
 * request_subject and ReplyOf, where the compiler insists, and checking is_placement and
 * reaches_exchange, where it does not.
 */
#include "orvane/strategy/request.hpp"
#include "orvane/strategy/request_text.hpp"

#include <type_traits>

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/utils/random.hpp"

namespace orvane::strategy {

Uuid new_request_id() { return lx_core::utils::random::random_uuid(); }

// The lambda spells out its reference return type: plain deduction would copy the id and leave the
// caller a reference to a dead temporary. The result points into `request`, so it lasts no longer
// than the request does.
const Uuid& request_id(const StrategyRequest& request) noexcept {
  return std::visit([](const auto& r) -> const Uuid& { return r.id; }, request);
}

void ensure_request_id(StrategyRequest& request) {
  std::visit(
      [](auto& r) {
        // Only a nil id is replaced, so a second call keeps the id that a reply may already be
        // matched against.
        if (r.id.is_nil()) r.id = new_request_id();
      },
      request);
}

// The held alternative is formatted, not the variant, so the text starts with the kind's own name,
// such as "Open {".
std::string debug_string(const StrategyRequest& request, bool pretty) {
  return std::visit([pretty](const auto& r) { return lx_core::fmt::debug_string(r, pretty); }, request);
}

namespace {

// The leading space is part of the result, so callers append it straight after a name.
std::string on_market(entities::Exchange exchange) { return " on " + std::string(entities::to_string(exchange)); }

std::string pair_on_market(const entities::CurrencyPair& pair, entities::Exchange exchange) {
  return pair.to_string() + on_market(exchange);
}

std::string order_subject(const std::optional<std::string>& id, const entities::CurrencyPair& pair,
                          entities::Exchange exchange) {
  // An empty id counts as absent; otherwise the text would read "order  on ..." and name nothing.
  if (id && !id->empty()) return "order " + *id + on_market(exchange);
  return "order for " + pair_on_market(pair, exchange);
}

}  // namespace

// The alias below finds the namespace although the parameter is also called `request`, because an
// alias definition looks up namespace names only. The visitor's argument is `q`, leaving `r` to
// the alias.
std::string request_subject(const StrategyRequest& request) {
  namespace r = request;
  // The return type is stated because some branches return string literals and others std::string,
  // and std::visit needs one type for every alternative.
  return std::visit(
      [](const auto& q) -> std::string {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, r::Order>) {
          return order_subject(q.params.client_order_id, q.params.symbol, q.params.exchange);
        } else if constexpr (std::is_same_v<T, r::Open>) {
          return order_subject(q.client_order_id, q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::Close>) {
          // A close request carries no client order id, so the position stands in for the order's
          // name.
          return "order closing the " + pair_on_market(q.symbol, q.exchange) + " position";
        } else if constexpr (std::is_same_v<T, r::Cancel>) {
          return "cancel of order " + q.order_id + on_market(q.exchange);
        } else if constexpr (std::is_same_v<T, r::OrderDetail>) {
          return "query of order " + q.client_order_id + on_market(q.exchange);
        } else if constexpr (std::is_same_v<T, r::GetCurrentAvailableBalance> ||
                             std::is_same_v<T, r::GetBalanceData>) {
          return "balance query for " + pair_on_market(q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::GetCurrentPrice>) {
          return "price query for " + pair_on_market(q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::GetOpenOrders>) {
          return "open orders query for " + pair_on_market(q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::GetOrderBook>) {
          return "order book query for " + pair_on_market(q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::Position>) {
          return "position query for " + pair_on_market(q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::SymbolInfo>) {
          return "symbol information query for " + pair_on_market(q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::AllPosition>) {
          return "query of every position" + on_market(q.exchange);
        } else if constexpr (std::is_same_v<T, r::Update>) {
          return "market update of " + pair_on_market(q.symbol, q.exchange);
        } else if constexpr (std::is_same_v<T, r::HandleOrderUpdate>) {
          return "order update of order " + q.update.client_order_id + on_market(q.update.exchange);
        } else if constexpr (std::is_same_v<T, r::ResyncDataMap>) {
          return "resynchronisation of " + q.topic;
        } else if constexpr (std::is_same_v<T, r::WriteBacktestResult>) {
          return "backtest result";
        } else if constexpr (std::is_same_v<T, r::InitializeSymbolInfo>) {
          return "symbol information set-up";
        } else if constexpr (std::is_same_v<T, r::GetConfig>) {
          return "configuration query";
        } else {
          // A new alternative without a branch above stops the build here instead of being
          // described as a shutdown.
          static_assert(std::is_same_v<T, r::Shutdown>);
          return "shutdown";
        }
      },
      request);
}

// A cancel acts on an order but places none, so it gives false.
bool is_placement(const StrategyRequest& request) noexcept {
  return std::holds_alternative<request::Order>(request) || std::holds_alternative<request::Open>(request) ||
         std::holds_alternative<request::Close>(request);
}

// This lists the kinds that stay inside, so a new kind counts as reaching the exchange until it is
// added here. The test goes by kind alone, whatever the engine in use does with the request.
bool reaches_exchange(const StrategyRequest& request) noexcept {
  return !std::holds_alternative<request::Update>(request) &&
         !std::holds_alternative<request::HandleOrderUpdate>(request) &&
         !std::holds_alternative<request::ResyncDataMap>(request) &&
         !std::holds_alternative<request::Shutdown>(request) &&
         !std::holds_alternative<request::WriteBacktestResult>(request) &&
         !std::holds_alternative<request::InitializeSymbolInfo>(request) &&
         !std::holds_alternative<request::GetConfig>(request);
}

const Uuid& response_id(const StrategyResponse& response) noexcept {
  return std::visit([](const auto& r) -> const Uuid& { return r.id; }, response);
}

namespace {

// Left undefined on purpose of the lookup: a request kind without a line below fails to compile in
// `refusal` when its reply type is asked for.
template <class Request>
struct ReplyOf;
// The reply's name is pasted from the request's: Open gives OpenReply. The two names therefore
// have to keep matching.
#define ORVANE_REPLY_OF(Name)          \
  template <>                          \
  struct ReplyOf<request::Name> {      \
    using type = Name##Reply;          \
  };
ORVANE_REPLY_OF(Update)
ORVANE_REPLY_OF(HandleOrderUpdate)
ORVANE_REPLY_OF(Open)
ORVANE_REPLY_OF(Order)
ORVANE_REPLY_OF(Cancel)
ORVANE_REPLY_OF(Close)
ORVANE_REPLY_OF(GetCurrentAvailableBalance)
ORVANE_REPLY_OF(GetBalanceData)
ORVANE_REPLY_OF(GetCurrentPrice)
ORVANE_REPLY_OF(GetOpenOrders)
ORVANE_REPLY_OF(GetOrderBook)
ORVANE_REPLY_OF(Position)
ORVANE_REPLY_OF(AllPosition)
ORVANE_REPLY_OF(SymbolInfo)
ORVANE_REPLY_OF(WriteBacktestResult)
ORVANE_REPLY_OF(InitializeSymbolInfo)
ORVANE_REPLY_OF(OrderDetail)
ORVANE_REPLY_OF(GetConfig)
ORVANE_REPLY_OF(ResyncDataMap)
#undef ORVANE_REPLY_OF

}  // namespace

// Builds the reply kind the caller waits for, with the request's id and `text` as the error. The
// visitor runs for one alternative only, so moving `text` out of the captured reference happens
// once.
StrategyResponse refusal(const StrategyRequest& request, std::string text) {
  return std::visit(
      [&text](const auto& q) -> StrategyResponse {
        using T = std::decay_t<decltype(q)>;
        // ReplyOf has no entry for Shutdown, so its lookup must stay in the else branch, which is
        // discarded for that type.
        if constexpr (std::is_same_v<T, request::Shutdown>) {
          // Nothing answers a shutdown: the closest kind carries the text.
          return GetConfigReply{q.id, lx_core::err(std::move(text))};
        } else {
          using R = typename ReplyOf<T>::type;
          return R{q.id, lx_core::err(std::move(text))};
        }
      },
      request);
}

}  // namespace orvane::strategy

// Writes the 36-character hyphenated form; a nil id shows as 00000000-0000-0000-0000-000000000000.
void lx_core::fmt::Debug<boost::uuids::uuid>::fmt(DebugWriter& w, const boost::uuids::uuid& id) {
  w.write(boost::uuids::to_string(id));
}
