/*
 * Checks market rows before they are used, at two levels: a candle's four prices, and a row's
 * start and end times. The price rules live in one template that takes a field lookup, so a
 * RowView and a Row are judged alike. The checks return the first fault found, or nullopt when
 * there is none; the text functions turn a fault into a sentence. The two drop functions erase
 * failing rows in place, note each one in a PassedOver that lives for that call, and return
 * whether anything was removed.
 */
#include "orvane/runtime/candle_check.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <unordered_set>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {
namespace {

using datasource::bounded_quote;

// The order matters twice: check() unpacks its parsed values by these positions, and when several
// prices are bad the earliest one here is the one reported.
constexpr std::string_view kPriceFields[] = {"open", "high", "low", "close"};

// The number a price text holds; a fault naming the field otherwise.
std::optional<CandleFault> read_price(std::string_view field, std::optional<std::string_view> text, double& out) {
  // The name is copied because CandleFault is built from it, both as the field and as the start of
  // the reason.
  const std::string name(field);
  if (!text) return CandleFault{name, name + " is missing"};
  if (text->empty()) return CandleFault{name, name + " is empty"};
  std::string_view digits = *text;
  // from_chars rejects a leading plus, so one is stripped: "+1.5" reads as 1.5. A second sign
  // keeps the plus in place, so "+-1.5" still fails as not a number instead of passing as -1.5.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, out);
  if (ec == std::errc::result_out_of_range) return CandleFault{name, name + " " + bounded_quote(*text) + " is not finite"};
  // Comparing p with end refuses trailing characters, so "12x" is not taken as 12. from_chars also
  // accepts the word "nan", which is caught here; "inf" parses too and falls to the isfinite test
  // below.
  if (ec != std::errc{} || p != end || std::isnan(out))
    return CandleFault{name, name + " " + bounded_quote(*text) + " is not a number"};
  if (!std::isfinite(out)) return CandleFault{name, name + " " + bounded_quote(*text) + " is not finite"};
  if (!(out > 0.0)) return CandleFault{name, name + " " + bounded_quote(*text) + " is not above zero"};
  return std::nullopt;
}

// Find maps a field name to an optional text. It is called again when a message is built, so it
// must give the same answer each time; dereferencing it there is sound because read_price has
// already returned a fault for any missing field.
template <class Find>
std::optional<CandleFault> check(Find find) {
  double v[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; k < 4; ++k) {
    if (auto fault = read_price(kPriceFields[k], find(kPriceFields[k]), v[k])) return fault;
  }
  const double open = v[0], high = v[1], low = v[2], close = v[3];
  // Tested before open and close so that their messages quote a real range. The bounds are
  // inclusive, so a flat candle with four equal prices passes. With low 9, high 12, open 10 and
  // close 13, the fault names close.
  if (high < low) return CandleFault{"high", "high " + bounded_quote(*find("high")) + " is below low " + bounded_quote(*find("low"))};
  if (open < low || open > high)
    return CandleFault{"open", "open " + bounded_quote(*find("open")) + " lies outside low .. high (" + std::string(*find("low")) +
                                   " .. " + std::string(*find("high")) + ")"};
  if (close < low || close > high)
    return CandleFault{"close", "close " + bounded_quote(*find("close")) + " lies outside low .. high (" +
                                    std::string(*find("low")) + " .. " + std::string(*find("high")) + ")"};
  return std::nullopt;
}

}  // namespace

std::optional<CandleFault> candle_fault(const rows::RowView& row) {
  return check([&](std::string_view f) { return row.find(f); });
}

std::optional<CandleFault> candle_fault(const datasource::Row& row) {
  return check([&](std::string_view f) -> std::optional<std::string_view> {
    // A row without the field gives nullopt, which read_price reports as missing, apart from a
    // field that is there but empty. The returned view points into the row's own string.
    auto it = row.find(std::string(f));
    if (it == row.end()) return std::nullopt;
    return std::string_view(it->second);
  });
}

std::string candle_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault) {
  return "The candle of " + std::string(topic) + " starting at " + datasource::candle_time_text(start_time) +
         " is not a candle: " + fault.reason;
}

bool drop_broken_candles(std::string_view topic, datasource::Rows& rows) {
  const auto before = rows.size();
  datasource::PassedOver passed;
  std::erase_if(rows, [&](const datasource::Row& row) {
    auto fault = candle_fault(row);
    if (!fault) return false;
    auto it = row.find("start_time");
    const std::optional<std::string_view> start =
        it == row.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    // Noted before returning true, while the row that start points into is still intact.
    passed.note(datasource::PassedOver::Kind::NotACandle, topic, start, fault->reason);
    return true;
  });
  return rows.size() != before;
}

namespace {
std::optional<std::string_view> field_of(const datasource::Row& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return std::string_view(it->second);
}
}  // namespace

// Only a readable end before a readable start is a fault. A missing or unreadable time gives
// nullopt, and equal times pass: start 2000 with end 2000 is accepted, with end 1999 it is not.
std::optional<CandleFault> series_fault(std::optional<std::string_view> start_time,
                                        std::optional<std::string_view> end_time) {
  if (!start_time || !end_time) return std::nullopt;
  const auto start = datasource::read_signed_time(*start_time);
  const auto end = datasource::read_signed_time(*end_time);
  if (!start || !end || *end >= *start) return std::nullopt;
  return CandleFault{"end_time", "end_time " + bounded_quote(*end_time) + " is before its start_time " + bounded_quote(*start_time)};
}

std::optional<CandleFault> series_fault(const datasource::Row& row) {
  return series_fault(field_of(row, "start_time"), field_of(row, "end_time"));
}

std::string series_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault) {
  return "The row of " + std::string(topic) + " starting at " + datasource::candle_time_text(start_time) +
         " is not a row: " + fault.reason;
}

std::string series_repeat_text(std::string_view topic, std::optional<std::string_view> start_time) {
  return "The data service gave two rows of " + std::string(topic) + " starting at " +
         datasource::candle_time_text(start_time) + ": the first is played";
}

bool drop_broken_series_rows(std::string_view topic, datasource::Rows& rows) {
  const auto before = rows.size();
  // Start times of the rows kept so far, held as parsed numbers so that two spellings of the same
  // time count as one.
  std::unordered_set<std::int64_t> starts;
  datasource::PassedOver passed;
  std::erase_if(rows, [&](const datasource::Row& row) {
    const auto start = field_of(row, "start_time");
    // This comes before the insert below, so a broken row never claims its start time and a later
    // sound row with the same start is kept.
    if (auto fault = series_fault(start, field_of(row, "end_time"))) {
      passed.note(datasource::PassedOver::Kind::NotARow, topic, start, fault->reason);
      return true;
    }
    const auto ms = start ? datasource::read_signed_time(*start) : std::nullopt;
    // insert().second is true only for a start not yet seen. Starts of 1000, 1000 and 2000 keep
    // the first and third rows. Rows whose start is missing or unreadable are kept, since they
    // can't be compared.
    if (!ms || starts.insert(*ms).second) return false;
    passed.note(datasource::PassedOver::Kind::DoubledRow, topic, start);
    return true;
  });
  return rows.size() != before;
}

}  // namespace orvane::runtime
