#include "lx_core/domain/exchanges/rest_caller.hpp"

#include <boost/json.hpp>

#include <ostream>

#include "lx_core/fmt/number.hpp"

namespace lx_core::domain::exchanges {

void debug_json_value(fmt::DebugWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.unit("Null"); return;
    case boost::json::kind::bool_: w.tuple("Bool").field(v.get_bool()).finish(); return;
    case boost::json::kind::int64: w.tuple("Number").field(v.get_int64()).finish(); return;
    case boost::json::kind::uint64: w.tuple("Number").field(v.get_uint64()).finish(); return;
    case boost::json::kind::double_:
      w.tuple("Number").field_with([&](fmt::DebugWriter& o) { o.write(fmt::f64_json(v.get_double())); }).finish();
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      w.tuple("String").field(std::string_view(s.data(), s.size())).finish();
      return;
    }
    case boost::json::kind::array: {
      w.write("Array ");
      auto list = w.list();
      for (const auto& e : v.get_array()) list.entry_with([&](fmt::DebugWriter& o) { debug_json_value(o, e); });
      list.finish();
      return;
    }
    case boost::json::kind::object: {
      w.write("Object ");
      auto map = w.map();
      for (const auto& kv : v.get_object())
        map.entry_with([&](fmt::DebugWriter& o) { o.str(std::string_view(kv.key().data(), kv.key().size())); },
                       [&](fmt::DebugWriter& o) { debug_json_value(o, kv.value()); });
      map.finish();
      return;
    }
  }
}

void debug_fmt(fmt::DebugWriter& w, const OrderResponse& r) {
  w.struct_("OrderResponse")
      .field("exchange", r.exchange)
      .field("exchange_order_id", r.exchange_order_id)
      .field("client_order_id", r.client_order_id)
      .field_with("orig", [&](fmt::DebugWriter& o) { debug_json_value(o, r.orig); })
      .finish();
}

std::string UnifiedRestClientError::to_string() const {
  if (const auto* e = exchange_error())
    return "An error occurred while calling the exchange's rest API: " + e->to_string();
  return "An error occurred while parsing the response from the exchange's rest API: " + serde_error()->to_string();
}

std::string UnifiedRestClientError::debug() const { return fmt::debug_string(*this); }

std::ostream& operator<<(std::ostream& os, const UnifiedRestClientError& e) { return os << e.to_string(); }

void debug_fmt(fmt::DebugWriter& w, const UnifiedRestClientError& e) {
  if (const auto* x = e.exchange_error())
    w.tuple("Exchange").field_with([&](fmt::DebugWriter& o) { o.write(x->diagnostic()); }).finish();
  else
    w.tuple("SerDe").field_with([&](fmt::DebugWriter& o) { o.write(e.serde_error()->debug()); }).finish();
}

}  // namespace lx_core::domain::exchanges
