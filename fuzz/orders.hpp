#pragma once
// What a stream's order conversion promises, whatever the exchange: an order
// the exchange cancelled after part of it filled is told as a cancel with
// a fill, never as a plain cancel, and its fill is the pushed one.

#include <string>
#include <vector>

#include "elements.hpp"
#include "harness.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"

namespace fuzz {

inline void keeps_fill(const lx_core::domain::exchanges::entities::UnifiedOrderUpdate& u) {
  using lx_core::domain::exchanges::entities::OrderStatus;
  check(!(u.status == OrderStatus::Cancelled && u.filled_size > 0.0),
        "an order cancelled after a fill is told as a plain cancel", debug_string(u));
  check(!(u.status == OrderStatus::PartiallyFilledCancelled && !(u.filled_size > 0.0)),
        "an order cancelled without a fill is told as a cancel with a fill", debug_string(u));
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A push's orders as its frame read them against each element of its "data"
// read alone (`read_order` of the element's text, `show` of an order): the
// same orders in the same order, and as many skipped as did not read alone.
template <class Orders, class ReadOrder, class Show>
void frame_reads_as_its_elements(std::string_view text, const Orders& orders, ReadOrder&& read_order,
                                 Show&& show) {
  const auto data_text = member_text(text, "data");
  check(data_text.has_value(), "a push read has no \"data\"");
  const auto elements = element_texts(*data_text);
  check(elements.has_value(), "a push read has no list of orders");
  std::vector<std::string> alone;
  std::size_t unread = 0;
  for (const auto element : *elements) {
    if (auto order = read_order(element))
      alone.push_back(show(*order));
    else
      ++unread;
  }
  std::vector<std::string> in_frame;
  for (const auto& order : orders) in_frame.push_back(show(order));
  same(joined(in_frame), joined(alone), "a push's orders are not its elements read alone");
  check(orders.skipped == unread, "a push skips otherwise than its elements read alone");
}

}  // namespace fuzz
