#pragma once
// Zoomex's private order stream speaks Bybit's messages; its order record is
// Bybit's, converted with the Zoomex exchange tag. The message is a type of
// its own so the connector can tell the two streams apart.

#include <string_view>

#include "exchanges_ws/bybit/models.hpp"

namespace exchanges_ws::zoomex::models {

using ZoomexOrder = bybit::models::BybitOrder;

struct Message {
  bybit::models::Message message;
};

}  // namespace exchanges_ws::zoomex::models
