/*
 * Reads an order type from JSON and writes it back. Reading settles the member first, from a plain
 * string or an object key, and the member then decides the payload: null for plain members, an
 * object or array of trigger data for the two stop members. Helpers record a failure on the reader
 * and return false, which their callers pass on.
 */
#include "lx_core/domain/exchanges/entities/order_serde.hpp"

#include <string>
#include <string_view>

namespace lx_core::serde {

namespace {

using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::OrderType;
using Kind = OrderType::Kind;

constexpr std::string_view kTriggerDirection = "trigger_direction";
constexpr std::string_view kTriggerPrice = "trigger_price";

// Splits the members by payload for both input forms; a new member with a trigger must be listed
// here, or its payload would be read as null.
bool is_stop(Kind k) { return k == Kind::StopMarket || k == Kind::StopLimit; }

// The member named by `text`; the first listing of a text wins.
bool lookup(Reader& r, std::string_view text, Kind& out) {
  if (const auto k = enum_parse<Kind>(text)) {
    out = *k;
    return true;
  }
  r.fail_custom(unknown_variant_message<Kind>(text));
  r.fix_position();
  return false;
}

// The member's name as a string (a plain value, or the key of the object form).
bool read_identifier(Reader& r, Kind& out) {
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '"') return r.peek_invalid_type("variant identifier");
  r.eat();
  std::string_view text;
  if (!r.parse_string(text)) return false;
  return lookup(r, text, out);
}

// Accepts only null: the first letter is eaten here, so parse_ident is given just the remaining
// three.
bool read_unit(Reader& r) {
  const int c = r.peek_ws();
  if (c == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return r.peek_invalid_type("unit");
}

// The defaults stand in for what a stop-limit payload omits. The flags serve the object form
// alone, where keys may come in either order; the array form judges by element count.
struct Trigger {
  bool has_direction = false;
  bool has_price = false;
  Direction direction = Direction::Up;
  double price = 0.0;
};

bool read_trigger_fields(Reader& r, Kind kind, Trigger& t) {
  bool first = true;
  std::string_view key;
  for (;;) {
    const int n = r.next_key(first, key);
    if (n < 0) return false;
    if (n == 0) break;
    if (key == kTriggerDirection) {
      // The flag is tested before the value is read, so a repeated key fails even when both values
      // agree.
      if (t.has_direction) return r.fail_custom("duplicate field `trigger_direction`");
      if (!r.parse_colon() || !read_value(r, t.direction)) return false;
      t.has_direction = true;
    } else if (key == kTriggerPrice) {
      if (t.has_price) return r.fail_custom("duplicate field `trigger_price`");
      if (!r.parse_colon() || !read_value(r, t.price)) return false;
      t.has_price = true;
    } else if (!r.parse_colon() || !r.skip_ignored()) {
      return false;
    }
  }
  // A stop-limit order may leave its trigger out; a stop-market order may not.
  if (kind == Kind::StopMarket) {
    if (!t.has_direction) return r.fail_custom("missing field `trigger_direction`");
    if (!t.has_price) return r.fail_custom("missing field `trigger_price`");
  }
  return true;
}

bool read_trigger_elements(Reader& r, Kind kind, Trigger& t) {
  static constexpr std::string_view kExpected = "struct variant OrderType::StopMarket with 2 elements";
  bool first = true;
  int n = r.next_element(first);
  if (n < 0) return false;
  // Zero elements leave a stop-limit order at Up and 0.0, while a stop-market order fails with
  // length 0. After one element the same choice is made below, keeping price 0.0.
  if (n == 0) return kind == Kind::StopMarket ? r.invalid_length(0, kExpected) : true;
  if (!read_value(r, t.direction)) return false;
  n = r.next_element(first);
  if (n < 0) return false;
  if (n == 0) return kind == Kind::StopMarket ? r.invalid_length(1, kExpected) : true;
  if (!read_value(r, t.price)) return false;
  if (r.buffered()) return detail::fail_excess_elements(r, 2);
  return true;  // in text, end_seq refuses a third element
}

bool read_trigger(Reader& r, Kind kind, OrderType& out) {
  Trigger t;
  const int c = r.peek_ws();
  if (c == '{' || c == '[') {
    const bool object = c == '{';
    if (!r.enter()) return false;
    const bool ok = object ? read_trigger_fields(r, kind, t) : read_trigger_elements(r, kind, t);
    // Runs before the result is looked at, so a successful enter is paired with a leave even when
    // the payload failed.
    r.leave();
    if (!ok) {
      if (object)
        r.claim_after_map();
      else
        r.claim_after_seq();
      return false;
    }
    if (!(object ? r.end_map() : r.end_seq())) return false;
  } else if (c == Reader::kEof) {
    return r.fail_peek("EOF while parsing a value");
  } else if (r.buffered()) {
    return r.peek_invalid_type("struct variant");
  } else {
    return r.peek_invalid_type(kind == Kind::StopMarket ? "struct variant OrderType::StopMarket"
                                                        : "struct variant OrderType::StopLimit");
  }
  // Reached only once the closing bracket was accepted; the failure paths above leave out
  // unassigned.
  out = kind == Kind::StopMarket ? OrderType::stop_market(t.direction, t.price)
                                 : OrderType::stop_limit(t.direction, t.price);
  return true;
}

// The value under the member's key in the object form.
bool read_payload(Reader& r, Kind kind, OrderType& out) {
  if (is_stop(kind)) return read_trigger(r, kind, out);
  if (!read_unit(r)) return false;
  out = OrderType(kind);
  return true;
}

}  // namespace

// The payload callback relies on the kind that the identifier or named callback stored, so one of
// those must have run before it.
bool Codec<OrderType>::read(Reader& r, OrderType& out) {
  Kind kind{};
  auto bare = [&](Reader& rr) {
    if (!read_identifier(rr, kind)) return false;
    // A bare stop-limit name is refused too, although its object form accepts an empty trigger
    // payload.
    if (is_stop(kind)) return rr.invalid_type("unit variant", "struct variant");
    out = OrderType(kind);
    return true;
  };
  auto identifier = [&](Reader& rr) { return read_identifier(rr, kind); };
  auto named = [&](Reader& rr, std::string_view name) { return lookup(rr, name, kind); };
  auto payload = [&](Reader& rr) { return read_payload(rr, kind, out); };
  return detail::read_externally_tagged(r, bare, identifier, named, payload, r.mode());
}

// Chooses the form by whether a trigger is present, not by the kind. With one, the member name
// becomes the single key of an outer object, and direction and price go into an inner one.
void Codec<OrderType>::write(Writer& w, const OrderType& v) {
  const std::string_view name = enum_name(v.kind());
  if (!v.has_trigger()) {
    w.string(name);
    return;
  }
  w.begin_object();
  w.key(name);
  w.begin_object();
  w.key(kTriggerDirection);
  w.string(enum_name(v.trigger_direction()));
  w.comma();
  w.key(kTriggerPrice);
  w.f64(v.trigger_price());
  w.end_object();
  w.end_object();
}

}  // namespace lx_core::serde
