#pragma once
// The reader of the kept orders as earlier versions left them: a JSON file
// beside the keys file (`<keys file>.unsettled.json`) and a journal of its
// changes (`<file>.journal`). Only the carry-over into the database reads
// them; nothing writes them any more.
//
// The file is a JSON list of entries {"market", "pair", "client_order_id",
// "exchange_order_id", "size", "end_filled" (null: no end told), "owner"
// (optional), "check" (optional: the CRC-32 of the entry's bytes up to
// the check, closed with "}")}. The journal is a run of records
// "LLLLLLLL CCCCCCCC <JSON>\n" (the JSON's length and CRC-32 in hexadecimal),
// each {"put": <entry>} or {"settle": {"market", "client_order_id"}}, or the
// journal's name {"journal": <id>}, which changes nothing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/trader/kept_orders/kept_orders.hpp"

namespace orvane::trader::exchange_trader {

// The bounds of what is read: larger files were never written.
inline constexpr std::size_t kMaxLegacyFileBytes = 16u << 20;
inline constexpr std::size_t kMaxLegacyJournalBytes = 32u << 20;
inline constexpr std::size_t kMaxLegacyRecord = 8192;

struct LegacyRead {
  std::vector<KeptOrder> orders;  // the file's entries, then the journal's records applied in order
  std::vector<std::string> skipped;    // each stretch that did not read ("file entry 2: ...", "journal bytes ...")
};

// The orders the file's text and the journal's bytes hold together (either
// may be empty: no such file). Pure: no I/O, any bytes, never throws.
// Numbers are read correctly rounded; an entry's check is taken over its
// bytes as they stand; what does not read is skipped and named, and every
// other entry and record taken. A record cut short at the journal's very
// end (a kill in the middle of an append) is not named.
LegacyRead read_legacy_orders(std::string_view file_text, std::string_view journal_bytes);

}  // namespace orvane::trader::exchange_trader
