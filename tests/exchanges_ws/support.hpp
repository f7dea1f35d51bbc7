#pragma once
// What the stream tests share: waiting for a condition and the symbol
// information of the ETH/USDT swap the pushes name.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "exchanges_ws/okx/client.hpp"

namespace exchanges_ws::testing {

// Waits until `pred` holds (polling), at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// ETH/USDT: contracts of 0.1 ETH, sizes to two decimals.
inline SymbolInfoHandle eth_symbols() {
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair("ETH", "USDT");
  info.quanto_multiplier = 0.1;
  info.quantity_precision = 2;
  return std::make_shared<const PairSymbolInfo>(PairSymbolInfo{{info.symbol, info}});
}

}  // namespace exchanges_ws::testing
