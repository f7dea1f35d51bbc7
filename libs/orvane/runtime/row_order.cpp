#include "orvane/runtime/row_order.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/topic.hpp"

namespace orvane::runtime {

namespace {

std::optional<std::string_view> lookup(const datasource::Row& row, const char* field) {
  auto it = row.find(field);
  if (it == row.end()) return std::nullopt;
  return std::string_view(it->second);
}
std::optional<std::string_view> lookup(const rows::RowView& row, const char* field) {
  const std::string_view f(field);
  if (f == "start_time") return row.start_time();
  if (f == "end_time") return row.end_time();
  return row.find(f);
}

template <class Int, class R>
lx_core::Res<Int> read_time(const R& row, const char* field, const char* missing) {
  auto found = lookup(row, field);
  if (!found) return lx_core::err(lx_core::Error(missing));
  const std::string_view text = *found;
  const char* first = text.data();
  const char* last = first + text.size();
  // Up to 18 digits cannot overflow: the usual millisecond time is read digit
  // by digit, anything else as std::from_chars reads it.
  const bool negative = std::is_signed_v<Int> && first != last && *first == '-';
  const char* digits = negative ? first + 1 : first;
  if (digits != last && last - digits <= 18) {
    std::uint64_t v = 0;
    const char* p = digits;
    for (; p != last; ++p) {
      const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (p == last) return negative ? -static_cast<Int>(v) : static_cast<Int>(v);
  }
  Int value{};
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last) return lx_core::err(lx_core::Error("Received NaN time in data"));
  return value;
}

}  // namespace

lx_core::Res<std::uint64_t> row_end_time(const datasource::Row& row) {
  return read_time<std::uint64_t>(row, "end_time", "End time not present in data.");
}

lx_core::Res<std::int64_t> row_start_time(const datasource::Row& row) {
  return read_time<std::int64_t>(row, "start_time", "Start time not present in data.");
}

lx_core::Res<std::uint64_t> row_end_time(const rows::RowView& row) {
  // A row held as numbers has its times as they were written: read then.
  if (const auto end = row.held_end_ms()) {
    if (*end < 0) return lx_core::err(lx_core::Error("Received NaN time in data"));
    return static_cast<std::uint64_t>(*end);
  }
  return read_time<std::uint64_t>(row, "end_time", "End time not present in data.");
}

lx_core::Res<std::int64_t> row_start_time(const rows::RowView& row) {
  if (const auto start = row.held_start_ms()) return *start;
  return read_time<std::int64_t>(row, "start_time", "Start time not present in data.");
}

namespace {

template <class Key, class Read>
lx_core::Res<std::vector<Key>> read_keys(const datasource::Rows* plain, const std::vector<TaggedRow>* tagged, const char* field,
                                         Read read) {
  const std::size_t n = plain ? plain->size() : tagged->size();
  std::vector<Key> keys;
  keys.reserve(n);
  const bool end = std::string_view(field) == "end_time";
  for (std::size_t i = 0; i < n; ++i) {
    const datasource::Row& row = plain ? (*plain)[i] : (*tagged)[i].row;
    auto it = row.find(field);
    if (it == row.end())
      return lx_core::fail(end ? "End time not present in data." : "Start time not present in data.");
    auto v = read(it->second);
    if (!v) return lx_core::fail("Received NaN time in data");
    keys.push_back(*v);
  }
  return keys;
}

// Stable sort of `items` by precomputed keys.
template <class T, class Key>
void sort_by_keys(std::vector<T>& items, const std::vector<Key>& keys) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

lx_core::Res<lx_core::Unit> sort_rows_by_end_time(datasource::Rows& rows) {
  auto keys = read_keys<std::int64_t>(&rows, nullptr, "end_time", datasource::read_signed_time);
  if (!keys) return lx_core::Err<lx_core::Error>{keys.error()};
  sort_by_keys(rows, *keys);
  return lx_core::Unit{};
}

lx_core::Res<lx_core::Unit> sort_tagged_rows_by_start_time(std::vector<TaggedRow>& rows) {
  auto keys = read_keys<std::int64_t>(nullptr, &rows, "start_time", datasource::read_signed_time);
  if (!keys) return lx_core::Err<lx_core::Error>{keys.error()};
  sort_by_keys(rows, *keys);
  return lx_core::Unit{};
}

lx_core::Res<lx_core::Unit> sort_tagged_rows_by_end_time(std::vector<TaggedRow>& rows) {
  auto keys = read_keys<std::uint64_t>(nullptr, &rows, "end_time", datasource::read_unsigned_time);
  if (!keys) return lx_core::Err<lx_core::Error>{keys.error()};
  sort_by_keys(rows, *keys);
  return lx_core::Unit{};
}

lx_core::Res<lx_core::Unit> retain_rows_in_window(datasource::Rows& rows, std::int64_t start_ms, std::int64_t end_ms) {
  auto keys = read_keys<std::int64_t>(&rows, nullptr, "start_time", datasource::read_signed_time);
  if (!keys) return lx_core::Err<lx_core::Error>{keys.error()};
  datasource::Rows kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (start_ms <= (*keys)[i] && (*keys)[i] <= end_ms) kept.push_back(std::move(rows[i]));
  rows = std::move(kept);
  return lx_core::Unit{};
}

std::optional<std::int64_t> row_end_ms(const datasource::Row& row) {
  auto it = row.find("end_time");
  return it == row.end() ? std::nullopt : datasource::read_signed_time(it->second);
}

void keep_last_closed(datasource::Rows& rows, std::size_t count, std::int64_t end_ms) {
  datasource::Rows kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    const auto end = row_end_ms(row);
    if (!end || *end <= end_ms) kept.push_back(std::move(row));
  }
  if (kept.size() > count) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
  rows = std::move(kept);
}

std::vector<std::string> strip_normalized_suffix(std::vector<std::string> topics) {
  for (auto& t : topics) {
    const auto p = t.find("|Normalized");
    if (p != std::string::npos) t.erase(p);
  }
  return topics;
}

lx_core::Res<std::vector<lx_core::domain::exchanges::entities::CurrencyPair>> pairs_from_candle_topics(
    std::vector<std::string> topics) {
  std::vector<lx_core::domain::exchanges::entities::CurrencyPair> out;
  out.reserve(topics.size());
  for (const auto& t : topics) {
    std::string_view rest(t);
    std::optional<std::string_view> piece;
    for (int i = 0; i < 2 && !rest.empty(); ++i) {
      const auto d = rest.find('-');
      rest = d == std::string_view::npos ? std::string_view{} : rest.substr(d + 1);
    }
    if (!rest.empty()) piece = rest.substr(0, rest.find('-'));
    const auto slash = piece ? piece->find('/') : std::string_view::npos;
    if (!piece || slash == std::string_view::npos) return lx_core::fail("Invalid candle topic: " + t);
    auto quote = piece->substr(slash + 1);
    quote = quote.substr(0, quote.find('/'));
    out.emplace_back(std::string(piece->substr(0, slash)), std::string(quote));
  }
  return out;
}

}  // namespace orvane::runtime

namespace orvane::runtime {

namespace {

// A topic's place in a moment: candles first, by pair, interval, source.
struct MomentKey {
  bool series = true;
  std::string_view pair;
  std::int64_t interval = 0;
  std::string_view source;
  std::string_view text;

  auto tie() const noexcept { return std::tie(series, pair, interval, source, text); }
};

MomentKey moment_key(std::string_view topic) {
  MomentKey k;
  k.text = topic;
  constexpr std::string_view kCandles = "candles-";
  if (!topic.starts_with(kCandles)) return k;
  const auto rest = topic.substr(kCandles.size());
  const auto d1 = rest.find('-');
  if (d1 == std::string_view::npos) return k;
  const auto d2 = rest.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return k;
  k.series = false;
  const auto ms = datasource::get_topic_interval_millis(rest.substr(0, d1));
  k.interval = ms ? *ms : std::numeric_limits<std::int64_t>::max();
  k.pair = rest.substr(d1 + 1, d2 - d1 - 1);
  k.source = rest.substr(d2 + 1);
  return k;
}

}  // namespace

bool earlier_in_moment(std::string_view a, std::string_view b) {
  return moment_key(a).tie() < moment_key(b).tie();
}

lx_core::Res<void> sort_into_play_order(TaggedRows& rows) {
  // Each topic's place in a moment, found once.
  const auto& topics = rows.topics();
  std::vector<std::uint32_t> by_place(topics.size());
  std::iota(by_place.begin(), by_place.end(), std::uint32_t{0});
  std::sort(by_place.begin(), by_place.end(),
            [&](std::uint32_t a, std::uint32_t b) { return earlier_in_moment(topics[a], topics[b]); });
  std::vector<std::uint32_t> place(topics.size());
  for (std::uint32_t k = 0; k < by_place.size(); ++k) place[by_place[k]] = k;

  auto& items = rows.items();
  // Rows in play order already (a backtest of one topic) are read once, and
  // nothing is allocated for them.
  bool in_order = true;
  std::uint64_t last_end = 0;
  std::uint32_t last_place = 0;
  for (std::size_t i = 0; i < items.size() && in_order; ++i) {
    auto end = row_end_time(rows.view(i));
    if (!end) return lx_core::err(std::move(end).error());
    const std::uint32_t at = place[items[i].topic];
    in_order = i == 0 || std::tie(last_end, last_place) <= std::tie(*end, at);
    last_end = *end;
    last_place = at;
  }
  if (in_order) return {};
  struct Key {
    std::uint64_t end;
    std::uint32_t place;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto end = row_end_time(rows.view(i));
    if (!end) return lx_core::err(std::move(end).error());
    keys.push_back(Key{*end, place[items[i].topic], i});
  }
  auto before = [](const Key& a, const Key& b) {
    return std::tie(a.end, a.place, a.at) < std::tie(b.end, b.place, b.at);
  };
  std::sort(keys.begin(), keys.end(), before);
  std::vector<TaggedRows::Item> sorted;
  sorted.reserve(items.size());
  for (const Key& k : keys) sorted.push_back(items[k.at]);
  items = std::move(sorted);
  return {};
}

std::vector<std::string> in_moment_order(std::vector<std::string> topics) {
  std::stable_sort(topics.begin(), topics.end(),
                   [](const std::string& a, const std::string& b) { return earlier_in_moment(a, b); });
  return topics;
}

}  // namespace orvane::runtime
