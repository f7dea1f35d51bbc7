/*
 * Renders a whole Bybit message as text, leaving each order to the BybitOrder overload.
 */
#include "exchanges_ws/bybit/message_text.hpp"

#include <variant>

namespace exchanges_ws::bybit::models {

std::string debug_string(const Message& message) {
  if (const auto* reply = std::get_if<Operation>(&message)) return "reply " + std::to_string(reply->index());
  // Response has a single alternative, so a message that is no reply must hold an Order.
  const auto& push = std::get<Order>(std::get<Response>(message));
  std::string out = push.id + " " + std::to_string(push.creation_time) + " skipped " + std::to_string(push.data.skipped);
  for (const auto& o : push.data) out += "\n" + debug_string(o);
  return out;
}

}  // namespace exchanges_ws::bybit::models
