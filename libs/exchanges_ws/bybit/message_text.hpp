#pragma once
// The debug text of a whole message of Bybit's private order stream, for
// comparing two readings of one frame.

#include <string>

#include "exchanges_ws/bybit/models.hpp"

namespace exchanges_ws::bybit::models {

// A reply: "reply <its place in Operation>"; a push: "<id> <creationTime>
// skipped <n>", then each order's debug text on a line of its own.
std::string debug_string(const Message& message);

}  // namespace exchanges_ws::bybit::models
