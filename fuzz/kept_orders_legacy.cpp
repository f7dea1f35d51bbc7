// The kept orders as earlier versions left them (a file and its journal),
// read for their carry-over into the database. The input is the file's
// text, a NUL byte, then the journal's bytes. Against an independent
// reading of the same bytes (Boost.JSON and the documented fields of an
// entry): every order taken holds what an entry of the file or a "put"
// record of the journal holds, field by field; a file that is a plain list
// of sound entries, without a journal, is taken whole and as it stands.
// What reads, written again as those versions wrote it, reads back the
// same and whole.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/crc.hpp>

#include "harness.hpp"
#include "independent.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/fmt/debug.hpp"
#include "orvane/trader/kept_orders/kept_orders_legacy.hpp"
#include "orvane/trader/kept_orders/legacy_writer.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

using namespace orvane::trader::exchange_trader;
namespace entities = lx_core::domain::exchanges::entities;
namespace json = boost::json;

std::string text_of_orders(const std::vector<KeptOrder>& orders) {
  std::string out;
  for (const auto& o : orders) out += legacy_file_text({o}) + "\n";
  return out;
}

// The objects of the file (each '{' the scan comes to that starts a JSON
// value, as the reader scans) and the bodies of the journal's "put" records (each whole record,
// "LLLLLLLL CCCCCCCC <JSON>\n", that holds one).
// An entry that names a member twice is one the reader may take either of
// (Boost.JSON keeps the last): it stands for any order.
struct Source {
  json::value entry;
  bool ambiguous = false;
};
std::vector<Source> entries_in(std::string_view file, std::string_view journal) {
  std::vector<Source> out;
  for (auto& found : fuzz::independent::objects_in(file, kMaxLegacyRecord, fuzz::independent::Utf8::Checked))
    out.push_back({std::move(found.value), fuzz::independent::repeats_a_key(found.bytes)});
  const auto hex = [](std::string_view s) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return std::nullopt;
    std::from_chars(s.data(), s.data() + 8, v, 16);
    return v;
  };
  for (std::size_t at = 0; at + 18 < journal.size(); ++at) {
    if (journal[at + 8] != ' ' || journal[at + 17] != ' ') continue;
    const auto length = hex(journal.substr(at, 8));
    const auto crc = hex(journal.substr(at + 9, 8));
    if (!length || !crc || *length > kMaxLegacyRecord || journal.size() < at + 18 + *length + 1 ||
        journal[at + 18 + *length] != '\n')
      continue;
    const std::string_view payload = journal.substr(at + 18, *length);
    boost::crc_32_type sum;
    sum.process_bytes(payload.data(), payload.size());
    if (sum.checksum() != *crc) continue;
    if (auto record = fuzz::independent::parse(payload)) {
      if (const auto* put = fuzz::independent::member(*record, "put"); put != nullptr && record->as_object().size() == 1)
        out.push_back({*put, fuzz::independent::repeats_a_key(payload)});
    }
    at += 18 + *length;
  }
  return out;
}

// Whether `o` holds what the entry `e` does, field by field; `why` says
// which field differs.
bool holds(const KeptOrder& o, const json::value& e, std::string& why) {
  using fuzz::independent::member;
  const auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto* v = member(e, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
  };
  const auto market = text("market");
  if (!market || lx_core::serde::enum_parse<entities::Exchange>(*market) != o.exchange) return false;
  if (text("client_order_id") != o.client_order_id) return false;
  // The entry of this order: from here on a difference is a misread field.
  const auto pair = text("pair");
  const auto read_pair = entities::CurrencyPair::from_text(pair.value_or(""));
  if (!pair || !read_pair || *read_pair != o.symbol) {
    why = "\"pair\": the bytes hold " + fuzz::independent::shown(member(e, "pair")) + ", the reader took " + o.symbol.to_string();
    return false;
  }
  if (text("exchange_order_id") != o.exchange_order_id) {
    why = "\"exchange_order_id\": the bytes hold " + fuzz::independent::shown(member(e, "exchange_order_id"));
    return false;
  }
  const auto size = fuzz::independent::number(member(e, "size"));
  if (!size || !fuzz::independent::close(*size, o.size)) {
    why = "\"size\": the bytes hold " + fuzz::independent::shown(member(e, "size")) + ", the reader took " + std::to_string(o.size);
    return false;
  }
  const json::value* filled = member(e, "end_filled");
  const bool no_end = filled == nullptr || filled->is_null();
  const auto end = fuzz::independent::number(filled);
  if (no_end ? o.end_filled.has_value() : !o.end_filled || !end || !fuzz::independent::close(*end, *o.end_filled)) {
    why = "\"end_filled\": the bytes hold " + fuzz::independent::shown(filled) + ", the reader took " +
          (o.end_filled ? std::to_string(*o.end_filled) : std::string("none"));
    return false;
  }
  const json::value* owner = member(e, "owner");
  const std::string_view bytes_owner = owner != nullptr && owner->is_string() ? std::string_view(owner->get_string()) : "";
  if (bytes_owner != o.owner) {
    why = "\"owner\": the bytes hold " + fuzz::independent::shown(owner) + ", the reader took \"" + o.owner + "\"";
    return false;
  }
  return true;
}

// A quantity (Boost.JSON takes a number beyond a double's range as
// infinite, and one below its least normal as zero or subnormal, which the
// reader refuses: such are left out, as zero is with them).
bool quantity(const json::value* v, bool may_be_null) {
  if (v == nullptr || v->is_null()) return may_be_null;
  const auto n = fuzz::independent::number(v);
  return n && std::isfinite(*n) && *n >= std::numeric_limits<double>::min();
}

bool short_text(const json::value* v, bool may_be_empty) {
  return v != nullptr && v->is_string() && v->get_string().size() <= kMaxKeptText &&
         (may_be_empty || !v->get_string().empty());
}

// An entry of the documented form, without a check: a known market, a pair
// that reads, the ids and the quantities; none when it is anything else.
bool sound(const json::value& e) {
  using fuzz::independent::member;
  if (!e.is_object() || e.as_object().contains("check")) return false;
  const auto* market = member(e, "market");
  if (!short_text(market, false) || !lx_core::serde::enum_parse<entities::Exchange>(market->get_string())) return false;
  const auto* pair = member(e, "pair");
  if (!short_text(pair, false) || !entities::CurrencyPair::from_text(pair->get_string())) return false;
  if (!short_text(member(e, "client_order_id"), false) || !short_text(member(e, "exchange_order_id"), true)) return false;
  if (!quantity(member(e, "size"), false) || !quantity(member(e, "end_filled"), true)) return false;
  const auto* owner = member(e, "owner");
  if (owner == nullptr || owner->is_null()) return true;
  if (!owner->is_string()) return false;
  const std::string_view id = owner->get_string();
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file as a plain list of sound entries (none longer than the reader
// takes, none naming a member twice), no two for one order; none otherwise.
std::optional<std::vector<json::value>> plain_list(std::string_view file) {
  const auto v = fuzz::independent::parse(file, fuzz::independent::Utf8::Checked);
  if (!v || !v->is_array() || file.size() > kMaxLegacyRecord || fuzz::independent::repeats_a_key(file))
    return std::nullopt;
  const auto market = [](const json::value& e) {
    return lx_core::serde::enum_parse<entities::Exchange>(e.at("market").get_string());
  };
  std::vector<json::value> out;
  for (const auto& e : v->as_array()) {
    if (!sound(e)) return std::nullopt;
    for (const auto& before : out)
      if (market(before) == market(e) && before.at("client_order_id") == e.at("client_order_id"))
        return std::nullopt;
    out.push_back(e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view file = input.substr(0, cut);
  const std::string_view journal = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  const LegacyRead read = read_legacy_orders(file, journal);

  const auto entries = entries_in(file, journal);
  for (const auto& o : read.orders) {
    std::string why;
    const bool found = std::any_of(entries.begin(), entries.end(), [&](const Source& e) { return e.ambiguous || holds(o, e.entry, why); });
    if (!found)
      fuzz::fail(why.empty() ? "an order taken that no entry of the bytes holds" : "a field read otherwise than its bytes say",
                 lx_core::fmt::debug_string(o.symbol) + " " + o.client_order_id + ": " + why);
  }
  if (journal.empty()) {
    if (const auto list = plain_list(file)) {
      fuzz::check(read.skipped.empty(), "a sound entry skipped", read.skipped.empty() ? "" : read.skipped.front());
      fuzz::check(read.orders.size() == list->size(), "a plain list of sound entries not taken whole");
      for (std::size_t i = 0; i < list->size(); ++i) {
        std::string why;
        if (!holds(read.orders[i], (*list)[i], why))
          fuzz::fail("a plain list's entry taken otherwise than it stands", "entry " + std::to_string(i + 1) + ": " + why);
      }
    }
  }

  const LegacyRead again = read_legacy_orders(legacy_file_text(read.orders), {});
  fuzz::check(again.skipped.empty(), "an order read, written again, does not read",
              again.skipped.empty() ? std::string() : again.skipped.front());
  fuzz::same(text_of_orders(read.orders), text_of_orders(again.orders), "an order read back differs");
  return 0;
}
