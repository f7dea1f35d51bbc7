#pragma once
// The kept orders' file and journal as earlier versions wrote them, for the
// tests of their reader and of their carry-over into the database.

#include <cstdio>
#include <string>
#include <vector>

#include <boost/crc.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lx_core/describe/enum_table.hpp"
#include "orvane/trader/kept_orders/kept_orders.hpp"

namespace orvane::trader::exchange_trader {

struct LegacyChange {
  KeptOrder order;
  bool settled = false;
};

inline boost::json::object legacy_entry(const KeptOrder& o) {
  boost::json::object e;
  e["market"] = lx_core::serde::enum_text(o.exchange);
  e["pair"] = o.symbol.to_string();
  e["client_order_id"] = o.client_order_id;
  e["exchange_order_id"] = o.exchange_order_id;
  e["size"] = o.size;
  if (o.end_filled)
    e["end_filled"] = *o.end_filled;
  else
    e["end_filled"] = nullptr;
  if (!o.owner.empty()) e["owner"] = o.owner;
  return e;
}

inline unsigned legacy_crc(const std::string& text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

// The file: each entry with its check, the CRC-32 of its text before it.
inline std::string legacy_file_text(const std::vector<KeptOrder>& orders) {
  std::string out = "[";
  char check[24];
  for (const auto& o : orders) {
    std::string entry = boost::json::serialize(legacy_entry(o));
    std::snprintf(check, sizeof check, ",\"check\":\"%08x\"}", legacy_crc(entry));
    entry.pop_back();
    if (out.size() > 1) out += ',';
    out += entry + check;
  }
  return out + "]";
}

// The journal: its naming record, then one framed record per change.
inline std::string legacy_journal_text(const std::vector<LegacyChange>& changes) {
  const auto framed = [](const std::string& payload) {
    char head[24];
    std::snprintf(head, sizeof head, "%08zx %08x ", payload.size(), legacy_crc(payload));
    return std::string(head) + payload + "\n";
  };
  std::string out = framed(R"({"journal":"0123456789abcdef"})");
  for (const auto& c : changes) {
    boost::json::object record;
    if (c.settled) {
      boost::json::object key;
      key["market"] = lx_core::serde::enum_text(c.order.exchange);
      key["client_order_id"] = c.order.client_order_id;
      record["settle"] = std::move(key);
    } else {
      record["put"] = legacy_entry(c.order);
    }
    out += framed(boost::json::serialize(record));
  }
  return out;
}

}  // namespace orvane::trader::exchange_trader
