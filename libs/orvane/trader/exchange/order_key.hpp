#pragma once
// How the live trader knows an order: by its market and its client order
// id. Two markets may each hold an order of the same id, and what happens
// to one never touches the other.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/exchange.hpp"

namespace orvane::trader {

// An order's key without a copy of its id, to look one up on the hot path.
struct OrderKeyRef {
  lx_core::domain::exchanges::entities::Exchange exchange;
  std::string_view id;
};

struct OrderKey {
  lx_core::domain::exchanges::entities::Exchange exchange = lx_core::domain::exchanges::entities::Exchange::BybitLinear;
  std::string id;  // the client order id

  operator OrderKeyRef() const noexcept { return {exchange, id}; }  // NOLINT: a view of it

  friend bool operator==(const OrderKey&, const OrderKey&) = default;
  friend std::strong_ordering operator<=>(const OrderKey& a, const OrderKey& b) {
    if (const auto c = a.exchange <=> b.exchange; c != 0) return c;
    return a.id.compare(b.id) <=> 0;
  }
};

// The key of anything with a market and a client order id (an order update,
// an active order, an order the trader follows).
template <class Order>
OrderKey key_of(const Order& o) {
  return OrderKey{o.exchange, o.client_order_id};
}

// Whether `o` is the order `key` names (no copy of its id made).
template <class Order>
bool is_order(const Order& o, const OrderKey& key) noexcept {
  return o.exchange == key.exchange && o.client_order_id == key.id;
}

// Hash and equality of the tables keyed by order: a key or a reference to
// one looks up alike.
struct OrderKeyHash {
  using is_transparent = void;
  std::size_t operator()(OrderKeyRef k) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(k.id);
    return h ^ (static_cast<std::size_t>(k.exchange) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const OrderKey& k) const noexcept { return (*this)(OrderKeyRef{k.exchange, k.id}); }
};
struct OrderKeyEqual {
  using is_transparent = void;
  static OrderKeyRef ref(const OrderKey& k) noexcept { return {k.exchange, k.id}; }
  static OrderKeyRef ref(OrderKeyRef k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const OrderKeyRef x = ref(a);
    const OrderKeyRef y = ref(b);
    return x.exchange == y.exchange && x.id == y.id;
  }
};

template <class Order>
OrderKeyRef key_ref(const Order& o) noexcept {
  return OrderKeyRef{o.exchange, o.client_order_id};
}

}  // namespace orvane::trader
