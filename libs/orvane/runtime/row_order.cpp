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

namespace {

// A list of rows to merge: the rows of one topic (`rows`), or of several
// (`items`, with the place of each of its topics).
struct Source {
  const rows::RowStore* store = nullptr;
  const std::uint32_t* rows = nullptr;
  const TaggedRows::Item* items = nullptr;
  std::size_t size = 0;
  std::uint32_t place = 0;
  std::vector<std::uint32_t> places;

  rows::RowView view(std::size_t i) const noexcept { return store->view(items ? items[i].row : rows[i]); }
  std::uint32_t place_of(std::size_t i) const noexcept { return items ? places[items[i].topic] : place; }
};

// A stretch of one list whose rows are of one topic and in end order.
struct Run {
  std::size_t next;   // its next row in the list
  std::size_t last;   // one past its last row
  std::uint64_t head;  // the end time of row `next`
  std::uint32_t place;  // its topic's place in a moment
  std::uint32_t list;
};

// The place in a moment of each of `texts` among them all (one text, one
// place).
std::vector<std::uint32_t> places_of(const std::vector<std::string_view>& texts) {
  const auto before = [](std::string_view a, std::string_view b) { return earlier_in_moment(a, b); };
  std::vector<std::string_view> sorted(texts);
  std::sort(sorted.begin(), sorted.end(), before);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::uint32_t> places;
  places.reserve(texts.size());
  for (const auto t : texts)
    places.push_back(static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), t, before) - sorted.begin()));
  return places;
}

// Hands `emit(list, row)` every row of `lists` in play order: by end time,
// the rows of one moment by their topics' places, the rows of one topic in
// the order of the lists one after the other. Each topic's rows are most
// often in end order already: they are merged a stretch of such rows at a
// time, rather than sorted with a key kept for each row. Fails, before
// handing any row, on the first row whose end time does not read.
template <class Emit>
lx_core::Res<void> merge_in_play_order(const std::vector<Source>& lists, Emit emit) {
  const auto end_of = [&](std::uint32_t list, std::size_t i) { return row_end_time(lists[list].view(i)); };
  // Rows in play order already (a backtest of one topic) are read once, and
  // nothing is allocated for them.
  bool in_order = true;
  std::uint64_t last_end = 0;
  std::uint32_t last_place = 0;
  bool first = true;
  for (std::uint32_t l = 0; l < lists.size() && in_order; ++l) {
    for (std::size_t i = 0; i < lists[l].size && in_order; ++i) {
      auto end = end_of(l, i);
      if (!end) return lx_core::err(std::move(end).error());
      const std::uint32_t at = lists[l].place_of(i);
      in_order = first || std::tie(last_end, last_place) <= std::tie(*end, at);
      first = false;
      last_end = *end;
      last_place = at;
    }
  }
  if (in_order) {
    for (std::uint32_t l = 0; l < lists.size(); ++l)
      for (std::size_t i = 0; i < lists[l].size; ++i) emit(l, i);
    return {};
  }
  std::vector<Run> runs;
  for (std::uint32_t l = 0; l < lists.size(); ++l) {
    for (std::size_t i = 0; i < lists[l].size; ++i) {
      auto end = end_of(l, i);
      if (!end) return lx_core::err(std::move(end).error());
      const std::uint32_t at = lists[l].place_of(i);
      if (runs.empty() || runs.back().list != l || runs.back().place != at || *end < last_end) {
        runs.push_back(Run{i, i + 1, *end, at, l});
      } else {
        runs.back().last = i + 1;
      }
      last_end = *end;
    }
  }
  // A heap of the runs by their next row: the earliest on top; of rows of
  // one end and one topic, that of the earlier run (the earlier in the
  // lists).
  std::vector<std::uint32_t> heap(runs.size());
  std::iota(heap.begin(), heap.end(), std::uint32_t{0});
  const auto later = [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(runs[a].head, runs[a].place, a) > std::tie(runs[b].head, runs[b].place, b);
  };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Run& r = runs[heap.back()];
    emit(r.list, r.next);
    if (++r.next == r.last) {
      heap.pop_back();
      continue;
    }
    auto end = end_of(r.list, r.next);
    if (!end) return lx_core::err(std::move(end).error());
    r.head = *end;
    std::push_heap(heap.begin(), heap.end(), later);
  }
  return {};
}

}  // namespace

lx_core::Res<void> sort_into_play_order(TaggedRows& rows) {
  const auto& items = rows.items();
  std::vector<Source> lists(1);
  lists[0].store = rows.store().get();
  lists[0].items = items.data();
  lists[0].size = items.size();
  lists[0].places = places_of(std::vector<std::string_view>(rows.topics().begin(), rows.topics().end()));
  std::vector<TaggedRows::Item> sorted;
  bool moved = false;
  std::size_t at = 0;
  auto done = merge_in_play_order(lists, [&](std::uint32_t, std::size_t i) {
    // Nothing is made while the rows stay where they are.
    if (!moved && i == at) {
      ++at;
      return;
    }
    if (!moved) {
      moved = true;
      sorted.reserve(items.size());
      sorted.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(at));
    }
    sorted.push_back(items[i]);
  });
  if (!done) return done;
  if (moved) rows.items() = std::move(sorted);
  return {};
}

lx_core::Res<TaggedRows> in_play_order(const std::vector<TopicList>& lists) {
  TaggedRows out(lists.empty() ? nullptr : lists.front().rows->store());
  std::vector<std::string_view> texts;
  std::vector<Source> sources(lists.size());
  std::size_t n = 0;
  for (std::size_t l = 0; l < lists.size(); ++l) {
    texts.push_back(lists[l].topic);
    sources[l].store = lists[l].rows->store().get();
    sources[l].rows = lists[l].rows->ids().data();
    sources[l].size = lists[l].rows->size();
    n += sources[l].size;
    // The topics numbered as the lists name them.
    if (sources[l].size != 0) out.push_back(lists[l].topic, 0);
  }
  const auto places = places_of(texts);
  for (std::size_t l = 0; l < lists.size(); ++l) sources[l].place = places[l];
  out.items().clear();
  out.reserve(n);
  auto done = merge_in_play_order(sources, [&](std::uint32_t l, std::size_t i) {
    out.push_back(lists[l].topic, sources[l].rows[i]);
  });
  if (!done) return lx_core::err(std::move(done).error());
  return out;
}

std::vector<std::string> in_moment_order(std::vector<std::string> topics) {
  std::stable_sort(topics.begin(), topics.end(),
                   [](const std::string& a, const std::string& b) { return earlier_in_moment(a, b); });
  return topics;
}

}  // namespace orvane::runtime
