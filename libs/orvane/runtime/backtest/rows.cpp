#include "orvane/runtime/backtest/rows.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_order.hpp"
#include "orvane/runtime/backtest/asks.hpp"

namespace orvane::runtime::setup {
namespace {

constexpr std::string_view kTarget = "orvane::runtime";

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

class CandleRowCheck {
 public:
  CandleRowCheck(const rows::RowStore& store, datasource::PassedOver& passed, std::uint32_t vouched_below)
      : store_(store), passed_(passed), vouched_below_(vouched_below) {}
  // Whether the row numbered `id` of `topic` is played; an error for a row
  // that is not a candle. A row the cache gave was judged as it was read.
  lx_core::Res<bool> keep(const std::string& topic, std::uint32_t id) {
    if (id < vouched_below_) return true;
    const rows::RowView row = store_.view(id);
    if (auto fault = candle_fault(row)) return lx_core::err(fail(candle_fault_text(topic, row.start_time(), *fault)));
    const auto grid = datasource::candle_grid_millis(topic);
    const auto start = row.start_time() ? datasource::read_signed_time(*row.start_time()) : std::nullopt;
    if (!grid || !start || datasource::on_grid(*start, *grid)) return true;
    passed_.note(datasource::PassedOver::Kind::OffGrid, topic, *start);
    return false;
  }

 private:
  const rows::RowStore& store_;
  datasource::PassedOver& passed_;
  const std::uint32_t vouched_below_;
};

// What a data series' rows must be before any is played. A row that ends
// before it starts refuses the backtest, naming the topic, its start and
// the field; of two rows of one series with the same start time, the first
// in play order is kept and the other told of once. The warm-up and the
// played rows are each checked on their own.
class SeriesRowCheck {
 public:
  SeriesRowCheck(const rows::RowStore& store, datasource::PassedOver& passed, std::uint32_t vouched_below)
      : store_(store), passed_(passed), vouched_below_(vouched_below) {}
  // Whether the row numbered `id` of `topic` (of series `series`) is
  // played; an error for a row that ends before it starts (a row the cache
  // gave was judged as it was read: only its start is looked at).
  lx_core::Res<bool> keep(const std::string& topic, std::size_t series, std::uint32_t id) {
    const rows::RowView row = store_.view(id);
    if (id >= vouched_below_) {
      if (auto fault = series_fault(row.start_time(), row.end_time()))
        return lx_core::err(fail(series_fault_text(topic, row.start_time(), *fault)));
    }
    // A row held as numbers has its start as it was written.
    auto start = row.held_start_ms();
    if (!start && row.start_time()) start = datasource::read_signed_time(*row.start_time());
    if (!start) return true;
    if (series >= starts_.size()) starts_.resize(series + 1);
    if (starts_[series].insert(*start)) return true;
    passed_.note(datasource::PassedOver::Kind::DoubledRow, topic, *start);
    return false;
  }

 private:
  const rows::RowStore& store_;
  datasource::PassedOver& passed_;
  const std::uint32_t vouched_below_;
  // The starts of a series' rows so far: those that came in ascending order
  // in a list (the most), the others in a set.
  struct Starts {
    std::vector<std::int64_t> ascending;
    std::unordered_set<std::int64_t> others;
    // Whether `start` is new.
    bool insert(std::int64_t start) {
      if (ascending.empty() || start > ascending.back()) {
        ascending.push_back(start);
        return true;
      }
      if (std::binary_search(ascending.begin(), ascending.end(), start)) return false;
      return others.insert(start).second;
    }
  };
  std::vector<Starts> starts_;
};

}  // namespace


lx_core::Res<bool> in_window(const rows::RowView& row, std::int64_t start_ms, std::int64_t end_ms) {
  auto s = row_start_time(row);
  if (!s) return lx_core::err(std::move(s).error());
  if (*s > end_ms) return false;
  auto e = row_end_time(row);
  if (!e) return lx_core::err(std::move(e).error());
  return end_ms >= 0 && *e <= static_cast<std::uint64_t>(end_ms) &&
         (start_ms < 0 || *e > static_cast<std::uint64_t>(start_ms));
}

void keep_closed_warmup(WarmupMap& warmup, std::int64_t start_ms, std::size_t count, datasource::PassedOver* passed) {
  datasource::PassedOver own;
  datasource::PassedOver& tally = passed != nullptr ? *passed : own;
  for (auto& [key, list] : warmup) {
    const bool series = !is_candle_topic(key);
    const auto grid = series ? std::nullopt : datasource::candle_grid_millis(key);
    std::vector<std::pair<std::uint64_t, std::size_t>> closed;  // (end, position)
    closed.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const rows::RowView v = list.view(i);
      auto e = row_end_time(v);
      if (e && (start_ms < 0 || *e > static_cast<std::uint64_t>(start_ms))) continue;
      auto s = row_start_time(v);
      if (s && *s < datasource::kEarliestSeriesMillis) continue;
      // A candle off its grid takes no place of the history.
      if (grid && s && !datasource::on_grid(*s, *grid)) {
        tally.note(datasource::PassedOver::Kind::OffGrid, key, *s);
        continue;
      }
      // Unreadable ends keep their place among the rows before them.
      closed.emplace_back(e ? *e : (closed.empty() ? 0 : closed.back().first), i);
    }
    if (series) std::stable_sort(closed.begin(), closed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> kept;
    kept.reserve(closed.size());
    std::unordered_map<std::int64_t, std::size_t> starts;  // start -> rows of it
    for (const auto& [end, i] : closed) {
      if (series) {
        auto s = row_start_time(list.view(i));
        if (s && starts[*s]++ > 0) continue;
      }
      kept.push_back(list.ids()[i]);
    }
    if (kept.size() > count) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
    // A start of the history the data service gave twice is told once.
    for (const std::uint32_t id : series ? kept : std::vector<std::uint32_t>{}) {
      const rows::RowView v = list.store()->view(id);
      auto s = row_start_time(v);
      if (s && starts[*s] > 1) tally.note(datasource::PassedOver::Kind::DoubledRow, key, *s);
    }
    if (kept != list.ids()) list = RowList(list.store(), std::move(kept));
  }
}

// What a candle topic's rows must be before any is played. A row that is
// not a candle refuses the backtest, naming the topic, its start and the
// field; a candle that starts off its interval's grid is told of once and
// neither played nor in the warm-up.
lx_core::Res<void> check_played_rows(BacktestData& data, datasource::PassedOver* passed, std::uint32_t vouched_below) {
  if (!data.rows.store()) return {};
  datasource::PassedOver own;
  datasource::PassedOver& tally = passed != nullptr ? *passed : own;
  CandleRowCheck check(*data.rows.store(), tally, vouched_below);
  for (auto& [key, list] : data.datacount) {
    if (list.empty()) continue;
    SeriesRowCheck series(*data.rows.store(), tally, vouched_below);
    const bool candle = is_candle_topic(key);
    std::vector<std::uint32_t> kept;
    kept.reserve(list.size());
    for (const std::uint32_t id : list.ids()) {
      auto k = candle ? check.keep(key, id) : series.keep(key, 0, id);
      if (!k) return lx_core::err(std::move(k).error());
      if (*k) kept.push_back(id);
    }
    if (kept.size() != list.size()) list = RowList(list.store(), std::move(kept));
  }
  // The rows left out are marked, then taken out in place: a copy of the
  // play order is as large as the rows of a year of many pairs allow.
  auto& items = data.rows.items();
  std::vector<bool> left_out;
  SeriesRowCheck series(*data.rows.store(), tally, vouched_below);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const std::string& topic = data.rows.topics()[item.topic];
    auto k = is_candle_topic(topic) ? check.keep(topic, item.row) : series.keep(topic, item.topic, item.row);
    if (!k) return lx_core::err(std::move(k).error());
    if (*k) continue;
    if (left_out.empty()) left_out.resize(items.size());
    left_out[i] = true;
  }
  if (left_out.empty()) return {};
  std::size_t to = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!left_out[i]) items[to++] = items[i];
  }
  items.resize(to);
  return {};
}

std::optional<std::string> no_whole_candle_text(const std::string& topic, std::int64_t start_ms,
                                                std::int64_t end_ms) {
  const auto bar = datasource::candle_grid_millis(topic);
  if (!bar) return std::nullopt;
  // The window starts after 2009 (see check_window): no negative times.
  // The first candle to close after the start is the one across it, or
  // the one from it when it starts a bar.
  const std::int64_t first = start_ms / *bar * *bar;
  if (saturating_add(first, *bar) <= end_ms) return std::nullopt;
  return ": the first candle of this topic to close after the window's start starts at " + time_text(first) +
         " and closes at " + time_text(saturating_add(first, *bar)) +
         ", after its end (a candle plays when it closes after the window's start and by its end)";
}

std::string shortfall_text(std::int64_t count, std::int64_t expected, std::int64_t after_now, std::int64_t cache,
                           bool repeated) {
  std::vector<std::string> parts;
  if (after_now > 0) parts.push_back(std::to_string(after_now) + " close after now");
  const std::int64_t missing = std::max<std::int64_t>(expected - after_now - count, 0);
  cache = std::min(cache, missing);
  if (missing > cache && repeated) {
    parts.push_back("the data service answered the question for " + std::to_string(missing - cache) +
                    " of them with candles it had given");
  } else if (missing > cache) {
    parts.push_back("the data service lacks " + std::to_string(missing - cache));
  }
  if (cache > 0) {
    parts.push_back("the cache lacks " + std::to_string(cache) + " and the data service could not be asked for them");
  }
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::int64_t window_candles(std::int64_t first, std::int64_t length, std::int64_t bar, std::int64_t start_ms,
                            std::int64_t end_ms) {
  // The candles close at first + length + k * bar, for every k: those that
  // close after `start_ms` and by `end_ms`.
  const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
  const std::int64_t close = saturating_add(first, length);
  return floor_div(end_ms - close, bar) - floor_div(start_ms - close, bar);
}

std::string time_text(std::int64_t ms) { return lx_core::utils::time::format_rfc3339_millis(to_date(ms)); }

}  // namespace orvane::runtime::setup
