#include "orvane/runtime/candle_check.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <unordered_set>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {
namespace {

constexpr std::string_view kTarget = "orvane::runtime";
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::string_view kPriceFields[] = {"open", "high", "low", "close"};

std::string quoted(std::string_view text) {
  // A text from the data service, shown bounded.
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  out += text.substr(0, kShown);
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

// The number a price text holds; a fault naming the field otherwise.
std::optional<CandleFault> read_price(std::string_view field, std::optional<std::string_view> text, double& out) {
  const std::string name(field);
  if (!text) return CandleFault{name, name + " is missing"};
  if (text->empty()) return CandleFault{name, name + " is empty"};
  std::string_view digits = *text;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, out);
  if (ec == std::errc::result_out_of_range) return CandleFault{name, name + " " + quoted(*text) + " is not finite"};
  if (ec != std::errc{} || p != end || std::isnan(out))
    return CandleFault{name, name + " " + quoted(*text) + " is not a number"};
  if (!std::isfinite(out)) return CandleFault{name, name + " " + quoted(*text) + " is not finite"};
  if (!(out > 0.0)) return CandleFault{name, name + " " + quoted(*text) + " is not above zero"};
  return std::nullopt;
}

template <class Find>
std::optional<CandleFault> check(Find find) {
  double v[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; k < 4; ++k) {
    if (auto fault = read_price(kPriceFields[k], find(kPriceFields[k]), v[k])) return fault;
  }
  const double open = v[0], high = v[1], low = v[2], close = v[3];
  if (high < low) return CandleFault{"high", "high " + quoted(*find("high")) + " is below low " + quoted(*find("low"))};
  if (open < low || open > high)
    return CandleFault{"open", "open " + quoted(*find("open")) + " lies outside low .. high (" + std::string(*find("low")) +
                                   " .. " + std::string(*find("high")) + ")"};
  if (close < low || close > high)
    return CandleFault{"close", "close " + quoted(*find("close")) + " lies outside low .. high (" +
                                    std::string(*find("low")) + " .. " + std::string(*find("high")) + ")"};
  return std::nullopt;
}

}  // namespace

std::optional<CandleFault> candle_fault(const RowView& row) {
  return check([&](std::string_view f) { return row.find(f); });
}

std::optional<CandleFault> candle_fault(const datasource::Row& row) {
  return check([&](std::string_view f) -> std::optional<std::string_view> {
    auto it = row.find(std::string(f));
    if (it == row.end()) return std::nullopt;
    return std::string_view(it->second);
  });
}

std::string candle_time_text(std::optional<std::string_view> start_time) {
  if (!start_time) return "(none)";
  if (auto ms = read_signed_time(*start_time)) {
    if (lx_core::utils::time::get_datetime_from_millis(*ms))
      return lx_core::utils::time::format_rfc3339_millis(
          lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(*ms)));
  }
  return quoted(*start_time);
}

std::string candle_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault) {
  return "The candle of " + std::string(topic) + " starting at " + candle_time_text(start_time) +
         " is not a candle: " + fault.reason;
}

std::optional<std::int64_t> candle_grid_millis(std::string_view candle_topic) {
  auto interval = datasource::parse_topic_interval(candle_topic);
  if (!interval) return std::nullopt;
  const std::int64_t bar = lx_core::domain::exchanges::entities::interval_millis(*interval);
  if (bar <= 0 || bar > kDayMs || kDayMs % bar != 0) return std::nullopt;
  return bar;
}

bool drop_broken_candles(std::string_view topic, datasource::Rows& rows) {
  const auto before = rows.size();
  PassedOver passed;
  std::erase_if(rows, [&](const datasource::Row& row) {
    auto fault = candle_fault(row);
    if (!fault) return false;
    auto it = row.find("start_time");
    const std::optional<std::string_view> start =
        it == row.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    passed.note(PassedOver::Kind::NotACandle, topic, start, fault->reason);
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

std::optional<CandleFault> series_fault(std::optional<std::string_view> start_time,
                                        std::optional<std::string_view> end_time) {
  if (!start_time || !end_time) return std::nullopt;
  const auto start = read_signed_time(*start_time);
  const auto end = read_signed_time(*end_time);
  if (!start || !end || *end >= *start) return std::nullopt;
  return CandleFault{"end_time", "end_time " + quoted(*end_time) + " is before its start_time " + quoted(*start_time)};
}

std::optional<CandleFault> series_fault(const datasource::Row& row) {
  return series_fault(field_of(row, "start_time"), field_of(row, "end_time"));
}

std::string series_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault) {
  return "The row of " + std::string(topic) + " starting at " + candle_time_text(start_time) +
         " is not a row: " + fault.reason;
}

std::string series_repeat_text(std::string_view topic, std::optional<std::string_view> start_time) {
  return "The data service gave two rows of " + std::string(topic) + " starting at " +
         candle_time_text(start_time) + ": the first is played";
}

bool drop_broken_series_rows(std::string_view topic, datasource::Rows& rows) {
  const auto before = rows.size();
  std::unordered_set<std::int64_t> starts;
  PassedOver passed;
  std::erase_if(rows, [&](const datasource::Row& row) {
    const auto start = field_of(row, "start_time");
    if (auto fault = series_fault(start, field_of(row, "end_time"))) {
      passed.note(PassedOver::Kind::NotARow, topic, start, fault->reason);
      return true;
    }
    const auto ms = start ? read_signed_time(*start) : std::nullopt;
    if (!ms || starts.insert(*ms).second) return false;
    passed.note(PassedOver::Kind::DoubledRow, topic, start);
    return true;
  });
  return rows.size() != before;
}

void PassedOver::note(Kind kind, std::string_view topic, std::optional<std::string_view> start_time,
                      std::string_view reason) {
  auto it = std::find_if(tallies_.begin(), tallies_.end(),
                         [&](const Tally& t) { return t.kind == kind && t.topic == topic; });
  if (it == tallies_.end()) {
    tallies_.push_back(Tally{kind, std::string(topic), {}, {}, std::string(reason)});
    it = std::prev(tallies_.end());
  }
  std::string text(start_time.value_or("(none)"));
  if (std::find(it->starts.begin(), it->starts.end(), text) != it->starts.end()) return;
  if (const auto ms = start_time ? read_signed_time(*start_time) : std::nullopt) {
    auto& e = it->earliest;
    e.emplace(std::upper_bound(e.begin(), e.end(), std::pair{*ms, text}), *ms, text);
    if (e.size() > kShown) e.pop_back();
  }
  it->starts.push_back(std::move(text));
}

void PassedOver::note(Kind kind, std::string_view topic, std::int64_t start_ms) {
  const std::string text = std::to_string(start_ms);
  note(kind, topic, std::optional<std::string_view>(text));
}

void PassedOver::tell() {
  for (const Tally& t : tallies_) {
    const std::size_t n = t.starts.size();
    const bool one = n == 1;
    std::string times;
    for (const auto& [ms, text] : t.earliest) times += (times.empty() ? "" : ", ") + candle_time_text(text);
    if (times.empty()) times = candle_time_text(t.starts.front());
    if (n > t.earliest.size() && !t.earliest.empty()) {
      times += (t.earliest.size() > 1 ? ", ... (the first " + std::to_string(t.earliest.size()) + ")" : ", ... (the first)");
    }
    const std::string count = std::to_string(n);
    std::string grid;  // "1m " of "candles-1m-BTC/USDT-bybit"
    if (const auto dash = t.topic.find('-'); dash != std::string::npos) {
      grid = t.topic.substr(dash + 1, t.topic.find('-', dash + 1) - dash - 1) + " ";
    }
    std::string text;
    switch (t.kind) {
      case Kind::OffGrid:
        text = "The data service gave " + count + " candle" + (one ? "" : "s") + " of " + t.topic + " off " +
               (one ? "its " : "their ") + grid + "grid, which " + (one ? "is" : "are") + " not played: " + times;
        break;
      case Kind::DoubledCandle:
        text = "The data service gave two or more candles of " + t.topic + " at " + count + " start time" +
               (one ? "" : "s") + ": the first of each is kept: " + times;
        break;
      case Kind::DoubledRow:
        text = "The data service gave two or more rows of " + t.topic + " at " + count + " start time" +
               (one ? "" : "s") + ": the first of each is played: " + times;
        break;
      case Kind::NotACandle:
      case Kind::NotARow:
        text = "The data service gave " + count + (t.kind == Kind::NotACandle ? " candle" : " row") +
               (one ? "" : "s") + " of " + t.topic + " that " + (one ? "is not a" : "are not") +
               (t.kind == Kind::NotACandle ? " candle" : " row") + (one ? "" : "s") + ", skipped: " + times +
               " (the first: " + t.first_reason + ")";
        break;
    }
    LX_WARN(kTarget, text);
  }
  tallies_.clear();
}

}  // namespace orvane::runtime
