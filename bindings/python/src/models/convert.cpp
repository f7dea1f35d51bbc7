#include "models/convert.hpp"

#include <cctype>
#include <utility>

#include "lx_core/log/log.hpp"

namespace orvane::bindings::models {

namespace {

constexpr std::string_view kLogTarget = "orvane::models";

}  // namespace

namespace engine {

std::string_view exchange_name(Exchange e) noexcept {
  switch (e) {
    case Exchange::BinanceSpot: return "BinanceSpot";
    case Exchange::BinanceLinear: return "BinanceLinear";
    case Exchange::BinanceInverse: return "BinanceInverse";
    case Exchange::BinanceOption: return "BinanceOption";
    case Exchange::BybitSpot: return "BybitSpot";
    case Exchange::BybitLinear: return "BybitLinear";
    case Exchange::BybitOption: return "BybitOption";
    case Exchange::BybitCopyTrade: return "BybitCopyTrade";
    case Exchange::BybitInverse: return "BybitInverse";
    case Exchange::ZoomexLinear: return "ZoomexLinear";
    case Exchange::ZoomexSpot: return "ZoomexSpot";
    case Exchange::ZoomexInverse: return "ZoomexInverse";
    case Exchange::ZoomexCopyTrade: return "ZoomexCopyTrade";
    case Exchange::OkxSpot: return "OkxSpot";
    case Exchange::OkxLinear: return "OkxLinear";
    case Exchange::OkxInverse: return "OkxInverse";
    case Exchange::OkxOption: return "OkxOption";
    case Exchange::KucoinSpot: return "KucoinSpot";
    case Exchange::KucoinLinear: return "KucoinLinear";
    case Exchange::KucoinInverse: return "KucoinInverse";
    case Exchange::GateIoSpot: return "GateIoSpot";
    case Exchange::GateIoLinear: return "GateIoLinear";
    case Exchange::GateIoInverse: return "GateIoInverse";
    case Exchange::GateIoOption: return "GateIoOption";
    case Exchange::ParadigmFutureSpreadDashboard: return "ParadigmFutureSpreadDashboard";
    case Exchange::BinanceSpotMargin: return "BinanceSpotMargin";
    case Exchange::BybitSpotMargin: return "BybitSpotMargin";
    case Exchange::OkxSpotMargin: return "OkxSpotMargin";
    case Exchange::GateIoSpotMargin: return "GateIoSpotMargin";
    case Exchange::KucoinSpotMargin: return "KucoinSpotMargin";
    case Exchange::BitmartSpot: return "BitmartSpot";
    case Exchange::BitmartSpotMargin: return "BitmartSpotMargin";
    case Exchange::BitmartLinear: return "BitmartLinear";
    case Exchange::BitmartInverse: return "BitmartInverse";
    case Exchange::MexcSpot: return "MexcSpot";
    case Exchange::MexcLinear: return "MexcLinear";
    case Exchange::MexcInverse: return "MexcInverse";
    case Exchange::GmexSpot: return "GmexSpot";
    case Exchange::ApexProLinear: return "ApexProLinear";
    case Exchange::BitgetSpot: return "BitgetSpot";
    case Exchange::BitgetLinear: return "BitgetLinear";
    case Exchange::BitgetInverse: return "BitgetInverse";
  }
  return "?";
}

std::string exchange_text(Exchange e) {
  std::string out;
  for (const char c : exchange_name(e)) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Exchange> exchange_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < lx_core::domain::exchanges::entities::kExchangeCount; ++i) {
    const auto e = static_cast<Exchange>(i);
    if (exchange_name(e) == name) return e;
  }
  return std::nullopt;
}

namespace {

// Text in the debug form: between double quotes, with quotes, backslashes
// and control characters escaped.
std::string debug_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// A value in the structured debug form: a struct with named fields, a map,
// a list or a leaf text.
struct DebugNode {
  enum class Kind { Leaf, Struct, Map, List } kind = Kind::Leaf;
  std::string text;                                   // leaf text or struct name
  std::vector<std::pair<std::string, DebugNode>> fields;  // struct fields
  std::vector<std::pair<DebugNode, DebugNode>> entries;   // map entries
  std::vector<DebugNode> items;                            // list items
};

DebugNode leaf(std::string text) { return DebugNode{DebugNode::Kind::Leaf, std::move(text), {}, {}, {}}; }

void write_debug(const DebugNode& n, bool pretty, std::size_t level, std::string& out) {
  using K = DebugNode::Kind;
  const auto indent = [&](std::size_t l) { out.append(4 * l, ' '); };
  switch (n.kind) {
    case K::Leaf: out += n.text; return;
    case K::Struct: {
      out += n.text;
      if (n.fields.empty()) return;
      out += pretty ? " {\n" : " { ";
      for (std::size_t i = 0; i < n.fields.size(); ++i) {
        if (pretty) indent(level + 1);
        else if (i) out += ", ";
        out += n.fields[i].first;
        out += ": ";
        write_debug(n.fields[i].second, pretty, level + 1, out);
        if (pretty) out += ",\n";
      }
      if (pretty) indent(level);
      out += pretty ? "}" : " }";
      return;
    }
    case K::Map:
    case K::List: {
      const bool map = n.kind == K::Map;
      const std::size_t count = map ? n.entries.size() : n.items.size();
      out += map ? '{' : '[';
      if (pretty && count) out += '\n';
      for (std::size_t i = 0; i < count; ++i) {
        if (pretty) indent(level + 1);
        else if (i) out += ", ";
        if (map) {
          write_debug(n.entries[i].first, pretty, level + 1, out);
          out += ": ";
          write_debug(n.entries[i].second, pretty, level + 1, out);
        } else {
          write_debug(n.items[i], pretty, level + 1, out);
        }
        if (pretty) out += ",\n";
      }
      if (pretty && count) indent(level);
      out += map ? '}' : ']';
      return;
    }
  }
}

}  // namespace

std::string debug_text(const Performance& p, bool pretty) {
  using K = DebugNode::Kind;
  DebugNode map{K::Map, {}, {}, {}, {}};
  for (const auto& [pair, trades] : p.trades) {
    DebugNode key{K::Struct, "CurrencyPair", {}, {}, {}};
    key.fields.emplace_back("base", leaf(debug_string(pair.base)));
    key.fields.emplace_back("quote", leaf(debug_string(pair.quote)));
    DebugNode list{K::List, {}, {}, {}, {}};
    for (const Trade& t : trades) {
      DebugNode trade{K::Struct, "Trade", {}, {}, {}};
      trade.fields.emplace_back("quantity", leaf(debug_float_text(t.quantity)));
      trade.fields.emplace_back("side", leaf(t.side == OrderSide::Buy ? "Buy" : "Sell"));
      trade.fields.emplace_back("entry_price", leaf(debug_float_text(t.entry_price)));
      trade.fields.emplace_back("entry_time", leaf(std::to_string(t.entry_time)));
      trade.fields.emplace_back("trade_type", leaf(t.trade_type == TradeType::Open ? "Open" : "Close"));
      list.items.push_back(std::move(trade));
    }
    map.entries.emplace_back(std::move(key), std::move(list));
  }
  DebugNode root{K::Struct, "Performance", {}, {}, {}};
  root.fields.emplace_back("trades", std::move(map));
  std::string out;
  write_debug(root, pretty, 0, out);
  return out;
}

}  // namespace engine

// ---------------------------------------------------------------------------

lx_core::Res<Exchange> exchange_from_engine(engine::Exchange e) {
  using E = engine::Exchange;
  switch (e) {
    case E::BinanceSpot: return Exchange::BinanceSpot;
    case E::BinanceLinear: return Exchange::BinanceLinear;
    case E::BinanceInverse: return Exchange::BinanceInverse;
    case E::BybitSpot: return Exchange::BybitSpot;
    case E::BybitLinear: return Exchange::BybitLinear;
    case E::BybitInverse: return Exchange::BybitInverse;
    case E::OkxSpot: return Exchange::OkxSpot;
    case E::OkxLinear: return Exchange::OkxLinear;
    case E::OkxInverse: return Exchange::OkxInverse;
    case E::KucoinSpot: return Exchange::KucoinSpot;
    case E::KucoinLinear: return Exchange::KucoinLinear;
    case E::KucoinInverse: return Exchange::KucoinInverse;
    case E::GateIoSpot: return Exchange::GateIoSpot;
    case E::GateIoLinear: return Exchange::GateIoLinear;
    case E::GateIoInverse: return Exchange::GateIoInverse;
    case E::ZoomexLinear: return Exchange::ZoomexLinear;
    case E::ZoomexInverse: return Exchange::ZoomexInverse;
    case E::BitgetLinear: return Exchange::BitgetLinear;
    default: break;
  }
  return lx_core::fail("exchange " + engine::exchange_text(e) + " has no counterpart in orvane.models.Exchange");
}

engine::Exchange exchange_to_engine(Exchange e) noexcept {
  using E = engine::Exchange;
  static constexpr E kTable[] = {
      E::BinanceSpot,  E::BinanceLinear, E::BinanceInverse, E::BybitSpot,    E::BybitLinear,
      E::BybitInverse, E::OkxSpot,       E::OkxLinear,      E::OkxInverse,   E::KucoinSpot,
      E::KucoinLinear, E::KucoinInverse, E::GateIoSpot,     E::GateIoLinear, E::GateIoInverse,
      E::ZoomexLinear, E::ZoomexInverse, E::BitgetLinear,
  };
  return kTable[static_cast<std::size_t>(e)];
}

Symbol symbol_from_pair(engine::CurrencyPair pair) { return Symbol{std::move(pair.base), std::move(pair.quote)}; }

engine::CurrencyPair pair_from_symbol(const Symbol& symbol) { return engine::CurrencyPair{symbol.base, symbol.quote}; }

namespace {

OrderSide side_from_engine(engine::OrderSide s) noexcept {
  return s == engine::OrderSide::Buy ? OrderSide::Buy : OrderSide::Sell;
}

lx_core::Res<OrderType> order_type_from_engine(const engine::OrderType& t) {
  using K = engine::OrderType::Kind;
  switch (t.kind) {
    case K::Market:
    case K::StopMarket:
    case K::BinanceStopMarket:
      return OrderType::Market;
    case K::Limit:
    case K::StopLimit:
    case K::TakeProfit:
    case K::TakeProfitMarket:
    case K::BinanceStopLimit:
      return OrderType::Limit;
    case K::LimitMaker: return lx_core::fail("order type LimitMaker has no counterpart in orvane.models.OrderType");
    case K::BlockTrade: return lx_core::fail("order type BlockTrade has no counterpart in orvane.models.OrderType");
    case K::BlockTradeLimit:
      return lx_core::fail("order type BlockTradeLimit has no counterpart in orvane.models.OrderType");
  }
  return lx_core::fail("unknown order type");
}

lx_core::Res<TimeInForce> time_in_force_from_engine(engine::TimeInForce t) {
  switch (t) {
    case engine::TimeInForce::GTC: return TimeInForce::GTC;
    case engine::TimeInForce::IOC: return TimeInForce::IOC;
    case engine::TimeInForce::FOK: return TimeInForce::FOK;
    case engine::TimeInForce::PostOnly: return TimeInForce::PostOnly;
    case engine::TimeInForce::UNKNOWN: break;
  }
  return lx_core::fail("time in force UNKNOWN has no counterpart in orvane.models.TimeInForce");
}

lx_core::Res<OrderStatus> status_from_engine(engine::OrderStatus s) {
  using S = engine::OrderStatus;
  switch (s) {
    case S::Created: return OrderStatus::Created;
    case S::PartiallyFilled: return OrderStatus::PartiallyFilled;
    case S::PartiallyFilledCancelled: return OrderStatus::PartiallyFilledCancelled;
    case S::Filled: return OrderStatus::Filled;
    case S::Cancelled: return OrderStatus::Cancelled;
    case S::Untriggered: return OrderStatus::Untriggered;
    case S::Triggered: return OrderStatus::Triggered;
    case S::Deactivated: return OrderStatus::Deactivated;
    case S::Active: return OrderStatus::Active;
    case S::Rejected: return OrderStatus::Rejected;
    case S::Updated: return OrderStatus::Updated;
    case S::CancelRejected: return OrderStatus::CancelRejected;
    case S::ReplaceRejected: return OrderStatus::ReplaceRejected;
    case S::UselessStatus: break;
  }
  return lx_core::fail("order status UselessStatus has no counterpart in orvane.models.OrderStatus");
}

DateTime datetime_from_instant(engine::Instant t) noexcept {
  return datetime_from_unix_nanos(t.time_since_epoch().count());
}

}  // namespace

lx_core::Res<OrderResponse> order_response_from_engine(engine::OrderResponse response) {
  LX_TRY(const Exchange exchange, exchange_from_engine(response.exchange));
  return OrderResponse{exchange, std::move(response.exchange_order_id), std::move(response.client_order_id)};
}

lx_core::Res<OrderUpdate> order_update_from_engine(engine::UnifiedOrderUpdate u) {
  LX_TRY(const OrderType order_type, order_type_from_engine(u.order_type));
  LX_TRY(const TimeInForce time_in_force, time_in_force_from_engine(u.time_in_force));
  LX_TRY(const OrderStatus status, status_from_engine(u.status));
  LX_TRY(const Exchange exchange, exchange_from_engine(u.exchange));
  OrderUpdate out;
  out.symbol = symbol_from_pair(std::move(u.symbol));
  out.order_type = order_type;
  out.side = side_from_engine(u.side);
  out.time_in_force = time_in_force;
  out.exchange_order_id = std::move(u.exchange_order_id);
  out.order_time = datetime_from_instant(u.order_time);
  out.updated_time = datetime_from_instant(u.updated_time);
  out.size = u.size;
  out.filled_size = u.filled_size;
  out.remain_size = u.remain_size;
  out.price = u.price;
  out.client_order_id = std::move(u.client_order_id);
  out.status = status;
  out.exchange = exchange;
  out.is_reduce_only = u.is_reduce_only;
  out.is_hedge_mode = u.is_hedge_mode;
  return out;
}

lx_core::Res<ActiveOrder> active_order_from_engine(engine::ActiveOrder o) {
  LX_TRY(const Exchange exchange, exchange_from_engine(o.exchange));
  ActiveOrder out;
  out.params = ActiveOrderParams{o.params.quantity,    o.params.take_profit, o.params.stop_loss,
                                 side_from_engine(o.params.side), o.params.reduce_only, o.params.price};
  out.symbol = symbol_from_pair(std::move(o.symbol));
  out.client_order_id = std::move(o.client_order_id);
  out.exchange_order_id = std::move(o.exchange_order_id);
  out.created_time = o.created_time;
  out.updated_time = o.updated_time;
  out.exchange = exchange;
  return out;
}

Position position_from_engine(engine::Position p) {
  return Position{symbol_from_pair(std::move(p.symbol)), PositionData{p.long_side.quantity, p.long_side.avg_price},
                  PositionData{p.short_side.quantity, p.short_side.avg_price}, p.updated_time};
}

Performance performance_from_engine(engine::Performance performance) {
  Performance out;
  std::map<std::string, engine::CurrencyPair> source;  // key -> pair that filled it
  for (auto& [pair, trades] : performance.trades) {
    std::string key = pair.base + pair.quote;
    std::vector<OpenedTrade> list;
    list.reserve(trades.size());
    for (const engine::Trade& t : trades)
      list.push_back(OpenedTrade{t.quantity, side_from_engine(t.side), t.entry_price, t.entry_time});
    if (const auto it = source.find(key); it != source.end()) {
      LX_WARN(kLogTarget, "Performance: the pairs " + it->second.base + "/" + it->second.quote + " and " + pair.base +
                              "/" + pair.quote + " share the key \"" + key + "\"; the " +
                              std::to_string(out.trades[key].size()) + " trade(s) of " + it->second.base + "/" +
                              it->second.quote + " are replaced by those of " + pair.base + "/" + pair.quote);
      it->second = pair;
    } else {
      source.emplace(key, pair);
    }
    out.trades.insert_or_assign(std::move(key), std::move(list));
  }
  return out;
}

}  // namespace orvane::bindings::models
