// The damage a reader of the backtest cache finds in a file's rows: which
// rows it leaves out, and why the first of them was.
#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

#include "lx_core/log/log.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/backtest/cache_internal.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {
namespace {

using cache_internal::kTarget;
using cache_internal::permute;

// The times of a row that reads.
struct RowTimes {
  std::int64_t start = 0;
  std::uint64_t end = 0;
};

// A time of a row as UTC text, as the damage texts write it.
template <class Int>
std::string time_text(Int ms) {
  return datasource::candle_time_text(std::to_string(ms));
}

// Why a cached row cannot be played, its grid aside; nothing for a sound
// one, whose times are then in `times`.
std::optional<std::string> row_damage(const rows::RowView& row, CachedRowCheck check, RowTimes& times) {
  auto start = row_start_time(row);
  if (!start) return "a row without a readable start_time (" + start.error().to_string() + ")";
  auto end = row_end_time(row);
  if (!end) return "the row starting at " + datasource::candle_time_text(row.start_time()) + " has no readable end_time (" +
                   end.error().to_string() + ")";
  std::optional<CandleFault> fault;
  if (check == CachedRowCheck::Candle) fault = candle_fault(row);
  if (check == CachedRowCheck::Series) fault = series_fault(row.start_time(), row.end_time());
  if (fault) {
    const char* what = check == CachedRowCheck::Candle ? " is not a candle: " : " is not a row: ";
    return "the row starting at " + datasource::candle_time_text(row.start_time()) + what + fault->reason;
  }
  times = RowTimes{*start, *end};
  return std::nullopt;
}

// Why a candle of a topic with a grid (`grid` ms, 0 for none) is not played
// from a file: it must start on the grid and last one interval.
std::optional<std::string> grid_damage(const RowTimes& times, std::int64_t grid) {
  if (grid <= 0) return std::nullopt;
  if (!datasource::on_grid(times.start, grid)) return "the row starting at " + time_text(times.start) + " is off its interval's grid";
  // Times of any file: worked out wide enough never to overflow.
  __extension__ using Wide = __int128;
  if (static_cast<Wide>(times.end) != static_cast<Wide>(times.start) + grid)
    return "the row starting at " + time_text(times.start) + " ends at " + time_text(times.end) +
           ", not one interval after it starts";
  return std::nullopt;
}

// Why a cached row cannot be played (see row_damage and grid_damage).
std::optional<std::string> cached_row_damage(const rows::RowView& row, CachedRowCheck check, std::int64_t grid,
                                             RowTimes& times) {
  if (auto damage = row_damage(row, check, times)) return damage;
  if (check == CachedRowCheck::Candle) return grid_damage(times, grid);
  return std::nullopt;
}

// Rows that share a start time with another row of the file: the file holds
// one row per start, so which of them is the series' own cannot be told
// (rows of one end time and other starts are all the series' own). Marks them in `doubled` (by position in `times`) and returns the
// damage text of the one that comes first in the file; nothing when no row
// is doubled.
std::optional<std::string> doubled_rows(const std::vector<RowTimes>& times, std::vector<char>& doubled) {
  // A file of rows in order of their starts holds no such rows.
  bool ascending = true;
  for (std::size_t i = 1; i < times.size() && ascending; ++i) ascending = times[i - 1].start < times[i].start;
  if (ascending) return std::nullopt;
  doubled.assign(times.size(), 0);
  std::size_t first = times.size();
  std::string text;
  auto mark = [&](auto key_of, const char* verb) {
    std::vector<std::pair<decltype(key_of(times[0])), std::size_t>> keys;
    keys.reserve(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) keys.emplace_back(key_of(times[i]), i);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size();) {
      std::size_t j = i + 1;
      while (j < keys.size() && keys[j].first == keys[i].first) ++j;
      if (j - i > 1) {
        for (std::size_t k = i; k < j; ++k) doubled[keys[k].second] = 1;
        // Sorted by key then position: keys[i] is the first of them in the file.
        if (keys[i].second < first) {
          first = keys[i].second;
          text = std::to_string(j - i) + " rows " + verb + " at " + time_text(keys[i].first);
        }
      }
      i = j;
    }
  };
  mark([](const RowTimes& t) { return t.start; }, "start");
  if (first == times.size()) return std::nullopt;
  return text;
}

// `row` without the flag.
std::uint32_t without_flag(rows::RowStore& store, std::uint32_t id) {
  const rows::RowView v = store.view(id);
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v.name(k) != kEarliestFlag) store.field(v.name(k), v.value(k));
  }
  return store.commit();
}

// Why the rows of a stretch whose checksum failed are left out: which rows
// of the file (and its parts, counted on) they are, from `first` up to
// before `next` (places from 0).
std::string failed_stretch_text(std::size_t first, std::size_t next) {
  const std::size_t from = first + 1, to = next;
  return (from == to ? "row " + std::to_string(from) : "rows " + std::to_string(from) + " to " + std::to_string(to)) +
         " of the file do not match their checksum";
}

// The rows of a file that can be played: their numbers and, when they are
// not all in order of their starts and in play order, their times.
struct SoundRows {
  std::vector<std::uint32_t> ids;
  std::vector<RowTimes> times;      // filled by with_times
  std::size_t first_damage_at = 0;  // the place of the first damaged row
  bool in_order = true;             // starts ascending and rows in play order
  bool reordered = false;           // put in play order, not the file's
};

// Rows in play order: by end, then start.
bool play_before(const RowTimes& a, const RowTimes& b) { return std::tie(a.end, a.start) < std::tie(b.end, b.start); }

// The times of a row that read (they did when its row was taken).
RowTimes times_of(const rows::RowStore& store, std::uint32_t id) {
  if (const auto held = store.held_times(id); held && held->second >= 0) {
    return RowTimes{held->first, static_cast<std::uint64_t>(held->second)};
  }
  const rows::RowView v = store.view(id);
  return RowTimes{*row_start_time(v), *row_end_time(v)};
}

// The rows of `ids` that can be played, each without the earliest flag,
// kept in `ids` itself; the damaged ones counted in `out`, the first of
// them told.
SoundRows sound_rows(std::vector<std::uint32_t> ids, rows::RowStore& store, CachedRowCheck check,
                     std::int64_t candle_grid, CacheRead& out, const std::vector<cache_internal::Stretch>& stretches) {
  SoundRows sound;
  const std::size_t total = ids.size();
  std::size_t kept = 0;
  const rows::RowLayout* seen = nullptr;  // rows of one layout in a row: looked at once
  bool flagged = false;
  std::size_t stretch = 0;  // the stretch of the row at `at`
  RowTimes last{};
  const auto next_of = [&](std::size_t k) { return k + 1 < stretches.size() ? stretches[k + 1].first : total; };
  for (std::size_t at = 0; at < total; ++at) {
    while (stretch + 1 < stretches.size() && stretches[stretch + 1].first <= at) ++stretch;
    std::uint32_t id = ids[at];
    const rows::RowLayout& layout = store.layout(id);
    if (&layout != seen) {
      seen = &layout;
      flagged = std::binary_search(layout.names.begin(), layout.names.end(), kEarliestFlag);
    }
    if (flagged) id = without_flag(store, id);
    RowTimes t;
    std::optional<std::string> damage;
    const bool vouched = !stretches.empty() && !(stretch < stretches.size() && stretches[stretch].failed);
    const auto held = vouched ? store.held_times(id) : std::nullopt;
    if (held && held->second >= 0) {
      // Its checksum holds and its times were read as it was stored: the
      // row is as its writer checked it.
      t = RowTimes{held->first, static_cast<std::uint64_t>(held->second)};
    } else if (stretch < stretches.size() && stretches[stretch].failed) {
      damage = failed_stretch_text(stretches[stretch].first, next_of(stretch));
    } else if (vouched) {
      // Only its times, which order the rows, are read.
      damage = row_damage(store.view(id), CachedRowCheck::Any, t);
    } else {
      damage = cached_row_damage(store.view(id), check, candle_grid, t);
    }
    if (damage) {
      // Without its first row the file no longer shows where the series begins.
      if (kept == 0) out.earliest = false;
      if (out.damaged++ == 0) {
        out.first_damage = std::move(*damage);
        sound.first_damage_at = at;
      }
      continue;
    }
    if (kept != 0 && sound.in_order) sound.in_order = last.start < t.start && play_before(last, t);
    last = t;
    ids[kept++] = id;
  }
  ids.resize(kept);
  sound.ids = std::move(ids);
  return sound;
}

// The times of the rows, for the rows out of order.
void with_times(SoundRows& sound, const rows::RowStore& store) {
  sound.times.reserve(sound.ids.size());
  for (const std::uint32_t id : sound.ids) sound.times.push_back(times_of(store, id));
}

// Leaves out the rows that share a start time with another (see
// doubled_rows), counted in `out` as damaged.
void drop_doubled(SoundRows& sound, CacheRead& out) {
  auto& ids = sound.ids;
  auto& times = sound.times;
  std::vector<char> doubled;
  auto damage = doubled_rows(times, doubled);
  if (!damage) return;
  std::size_t kept = 0, first_doubled = times.size();
  std::uint64_t first_kept_end = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t first_doubled_end = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (doubled[i]) {
      first_doubled = std::min(first_doubled, i);
      first_doubled_end = std::min(first_doubled_end, times[i].end);
      continue;
    }
    first_kept_end = std::min(first_kept_end, times[i].end);
    ids[kept] = ids[i];
    times[kept] = times[i];
    ++kept;
  }
  // The sound rows before the first damaged one are the file's first rows:
  // the first doubled row comes before that damage in the file exactly when
  // it is one of them.
  if (out.damaged == 0 || first_doubled < sound.first_damage_at) out.first_damage = std::move(*damage);
  out.damaged += ids.size() - kept;
  ids.resize(kept);
  times.resize(kept);
  // The first of the series left out: the flag no longer holds.
  if (first_doubled_end < first_kept_end) out.earliest = false;
}

// Puts the rows in play order. Each start time is the file's only one: the
// rows sorted by their end, then their start, are the rows in play order.
void put_in_play_order(SoundRows& sound) {
  const auto& times = sound.times;
  bool sorted = true;
  for (std::size_t i = 1; i < times.size() && sorted; ++i) sorted = play_before(times[i - 1], times[i]);
  if (sorted) return;
  sound.reordered = true;
  std::vector<std::size_t> order(sound.ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return play_before(times[a], times[b]); });
  permute(sound.ids, order);
}

}  // namespace

namespace cache_internal {

std::vector<std::uint32_t> playable_rows(std::vector<std::uint32_t> ids, rows::RowStore& store, CachedRowCheck check,
                                         std::int64_t candle_grid, CacheRead& out,
                                         const std::vector<Stretch>& stretches) {
  SoundRows sound = sound_rows(std::move(ids), store, check, candle_grid, out, stretches);
  // Rows in order of their starts and in play order (the usual file) share
  // no start and need no sort.
  if (!sound.in_order) {
    with_times(sound, store);
    drop_doubled(sound, out);
    put_in_play_order(sound);
  }
  out.as_written = out.damaged == 0 && !sound.reordered;
  return std::move(sound.ids);
}

void keep_readable_rows(CacheContent& content, CachedRowCheck check, std::int64_t grid,
                        std::string_view topic_key, std::uint32_t vouched_below) {
  const RowList& rows = content.rows;
  std::vector<std::uint32_t> kept;
  std::size_t left_out = 0;
  std::string first_damage;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows.ids()[i] < vouched_below) {
      if (left_out > 0) kept.push_back(rows.ids()[i]);
      continue;
    }
    const rows::RowView v = rows.view(i);
    RowTimes times;
    auto damage = row_damage(v, check, times);
    const bool hard = damage.has_value();
    if (!damage && check == CachedRowCheck::Candle) damage = grid_damage(times, grid);
    if (!damage) {
      if (left_out > 0) kept.push_back(rows.ids()[i]);
      continue;
    }
    if (left_out++ == 0) {
      kept.assign(rows.ids().begin(), rows.ids().begin() + static_cast<std::ptrdiff_t>(i));
      first_damage = std::move(*damage);
    }
    if (hard && kept.empty()) content.earliest = false;
    if (hard && content.covered) *content.covered = Coverage{};
  }
  if (left_out == 0) return;
  LX_DEBUG(kTarget, "Rows of " + std::string(topic_key) + " not cached: " + std::to_string(left_out) + " (" +
                        first_damage + ")");
  content.rows = RowList(rows.store(), std::move(kept));
}

}  // namespace cache_internal
}  // namespace orvane::runtime
