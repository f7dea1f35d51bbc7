#pragma once
// What the stream tests share: waiting for a condition and the symbol
// information of the ETH/USDT swap the pushes name.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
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

// Members of a JSON object, each with its raw JSON value.
using Members = std::vector<std::pair<std::string, std::string>>;
// Changes to them: a raw JSON value replaces a member's (or is added at the
// end); nullopt removes the member.
using Edits = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The object text of `members` with `edits` applied, in member order.
inline std::string object_json(const Members& members, const Edits& edits = {}) {
  std::map<std::string, std::optional<std::string>> changes(edits.begin(), edits.end());
  std::string out = "{";
  auto add = [&out](const std::string& k, const std::string& v) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  };
  for (const auto& [k, v] : members) {
    auto it = changes.find(k);
    if (it == changes.end()) {
      add(k, v);
      continue;
    }
    if (it->second) add(k, *it->second);
    changes.erase(it);
  }
  for (const auto& [k, v] : changes)
    if (v) add(k, *v);
  return out + "}";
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
