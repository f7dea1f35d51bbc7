#pragma once
// Reading OrderType from exchange JSON (the other order enumerations are read
// through their text tables in order.hpp by the generic enumeration reader).
//
//   auto t = lx_core::serde::from_str<OrderType>(R"("LIMIT")");
//
// Accepted forms:
//   "LIMIT"                                   a member without trigger
//   {"Market": null}                          the same, as a single-key object
//   {"StopMarket": {"trigger_direction": "Up", "trigger_price": 27000.5}}
//   {"StopMarket": ["Up", 27000.5]}           trigger as a two-element array
// StopMarket needs both trigger fields; StopLimit defaults them to Up and 0.0.
// The stop members cannot be given as a plain string: they need their trigger.
//
// The writer produces the object form for the stop members and the member's
// name otherwise, which the reader reads back to an equal value.

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace lx_core::serde {

template <>
struct Codec<lx_core::domain::exchanges::entities::OrderType> {
  static bool read(Reader& r, lx_core::domain::exchanges::entities::OrderType& out);
  static void write(Writer& w, const lx_core::domain::exchanges::entities::OrderType& v);
};

}  // namespace lx_core::serde
