#pragma once
// Data-series topics.
//
// Candle topic:      candles-<interval>-<BASE>/<QUOTE>-<exchange>
// Datasource topic:  <provider>|<interval>|<path>[?<k=v>&<k=v>...]
// Normalized topic:  <provider>|<interval>|<path>?<params joined by '&'>|Normalized
//
// `DatasourceTopicHijacker` holds datasource topics taken apart so that the
// time window of each can be rewritten in its provider's own terms and the
// topics put back together as normalized topics for the data service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/interval.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::datasource {

using lx_core::domain::exchanges::entities::Interval;
using lx_core::utils::time::UtcDateTime;

// Marker that ends every normalized topic.
inline constexpr std::string_view kNormalizedMarker = "|Normalized";

// The refusal of a topic's interval: `Invalid interval "<text>" in topic:
// <topic>`, or "No interval in topic: <topic>" when it has none.
lx_core::Error invalid_interval(std::optional<std::string_view> text, std::string_view topic);

// The check of a data-series topic's own interval parameter, which sets the
// length of its rows: coinglass's "interval" takes the texts of the
// coinglass table (cg_interval_millis: "m1", "h1", "8h", "d1", ...),
// cryptoquant's "window" ("block", rows of no fixed interval, aside) the
// interval reader's. A topic whose parameter reads, that has none, or of another
// provider passes; otherwise invalid_interval naming the topic, followed by
// the texts the parameter takes. Every place that takes a topic from its
// user (the run's configuration, connect(), the runtime's creation) refuses
// with it, so a series of an interval the engine cannot count in never
// runs.
lx_core::Res<void> check_series_interval(std::string_view topic);

// Interval of a candle topic: its second '-'-separated field. Fails with
// invalid_interval when that field is missing or is not an interval text.
lx_core::Res<Interval> parse_topic_interval(std::string_view topic);

// The exchange a candle topic's last field names ("okx", "binance", "bybit",
// "zoomex", "bitget"); nothing for any other text.
std::optional<lx_core::domain::exchanges::entities::Exchange> candle_topic_exchange(std::string_view field);

// The markets candle topics feed (the exchanges of candle_topic_exchange), in
// the order of the exchange enumeration: BinanceLinear, BybitLinear,
// OkxLinear, ZoomexLinear, BitgetLinear. A live run has a market price only
// on these, for the pairs its candle topics bring.
std::vector<lx_core::domain::exchanges::entities::Exchange> candle_fed_markets();

// Whether `market` is one of them.
bool candle_fed(lx_core::domain::exchanges::entities::Exchange market);

// Those markets as a text: "BinanceLinear, BybitLinear, ... and BitgetLinear".
std::string candle_fed_markets_text();

// Bar length in milliseconds of an interval text ("1h", "60", "day", ...);
// fails with "Invalid interval: <text>" for texts the interval reader refuses.
lx_core::Res<std::int64_t> get_topic_interval_millis(std::string_view interval);

// Bar length in milliseconds of an interval value as the providers write it
// in a topic's query ("4h", "h4", "24h", "day", ...). Exact, case-sensitive;
// every unlisted text gives one minute.
std::int64_t cg_to_interval_millis(std::string_view interval) noexcept;
// The same table, nothing for an unlisted text: the one reading of a
// coinglass series' interval parameter, live and in a backtest.
std::optional<std::int64_t> cg_interval_millis(std::string_view interval) noexcept;

// Milliseconds of a UTC date-time (whole seconds times 1000 plus the
// fraction's whole milliseconds).
inline std::int64_t to_millis(const UtcDateTime& t) noexcept {
  return t.time_since_epoch().count();
}

// 2009-01-01T00:00:00Z: no series the data service holds starts earlier.
inline constexpr std::int64_t kEarliestSeriesMillis = 1'230'768'000'000;

// How many intervals further back than its `data_count` intervals a data
// series' history is looked for when those lack rows (see
// DatasourceTopicHijacker::lookback_window).
inline constexpr std::int64_t kLookBackIntervals = 1000;

class DatasourceTopicHijacker {
 public:
  DatasourceTopicHijacker() = default;

  // A set holding every topic of `topics`, in order; fails on the first
  // malformed topic (see `insert`).
  static lx_core::Res<DatasourceTopicHijacker> from_vec(const std::vector<std::string>& topics);

  // Adds a topic (a datasource topic or a normalized one). The topic must have
  // at least three '|'-separated fields and no '?' before the third;
  // otherwise it is refused and nothing is stored. Inserting a held topic
  // again lists it twice and resets its parameters to those of its text.
  lx_core::Res<void> insert(std::string topic);

  // Removes every topic; allocated capacity is kept.
  void clear();

  // One normalized topic per held entry, in insertion order.
  std::vector<std::string> build_topics_normalized() const;

  // --- Inspection --------------------------------------------------------
  const std::vector<std::string>& topics() const noexcept { return topics_; }
  // Provider, path and current parameter list of a held topic; nullptr when
  // the topic is not held.
  const std::string* provider(std::string_view topic) const;
  const std::string* path(std::string_view topic) const;
  const std::vector<std::string>* params(std::string_view topic) const;

  // --- Derived topic forms ----------------------------------------------

  // The topic without the "|Normalized" marker (and what follows it),
  // without its paging parameters (keys u, s, to, from, limit, endTime,
  // startTime) and without empty parameters (a trailing '&', "&&", "?&");
  // the '?' goes too when no parameter remains.
  static std::string recreate_paginateless_topic(std::string_view topic);

  // The paginate-less topic with its parameters sorted: one text for a
  // series whatever the order its parameters are given in and however many
  // empty ones it carries.
  static std::string canonical_topic(std::string_view topic);

  // The canonical topic with every '/' replaced by '_': the topic part of a
  // cache file name.
  static std::string create_file_topic(std::string_view topic);

  // --- Provider time parameters -----------------------------------------

  // Value (text after the last '=') of the first parameter of a held topic
  // whose key equals `key`; nothing when the topic is not held or has none.
  std::optional<std::string> extract(std::string_view topic, std::string_view key) const;

  // Milliseconds since the epoch of a "%Y%m%dT%H%M%S" UTC text such as
  // 20240101T000000; 0 for any text that does not read as a whole.
  static std::int64_t cryptoquant_timestamp_millis(std::string text);

  // Replaces the "to" parameter of a held topic by "to=<time>", appended last,
  // the time written as "%Y%m%dT%H%M%S" UTC. Fails for a topic that is not
  // held or a time outside years 0000 to 9999, naming the topic.
  lx_core::Res<void> hijack_param_to(std::string_view topic, std::int64_t millis);

  // --- Time-window rewriting ----------------------------------------------
  // Each rewrites the window parameters of every held topic in its
  // provider's terms (coinglass, cryptoquant, glassnode): the provider's
  // window parameters are removed and the new ones appended last. A topic
  // that cannot be rewritten stops the operation (topics before it stay
  // rewritten) with an error that ends "in topic: <topic>": "Found
  // unrecognized provider", "Interval parameter without a value", "Invalid
  // interval "<text>"" (an interval text the interval reader refuses, where
  // the bar length is needed), "Window outside the years 0000 to 9999".

  // The window of `data_count` intervals ending at `end`.
  lx_core::Res<void> hijack_dc(std::uint16_t data_count, const UtcDateTime& end);
  // The length in ms of the intervals hijack_dc counts back for a held
  // topic: coinglass's "interval" parameter (one hour without it),
  // glassnode's "i" (a day without it). Nothing for a cryptoquant topic,
  // whose rows hijack_dc asks by count ("limit") rather than by window. Fails
  // as hijack_dc does for a topic that is not held or cannot be rewritten.
  lx_core::Res<std::optional<std::int64_t>> data_count_bar_millis(std::string_view topic) const;
  // Where the history of a held topic is looked for when its `data_count`
  // intervals before `end_ms` (asked one interval wider, as a history is)
  // hold fewer than `data_count` rows closed by then, holes lying just
  // before it: the window [first, last] in ms of the kLookBackIntervals
  // intervals before them and their first interval (a row that lasts one
  // interval lies whole in one of the two windows), never before
  // kEarliestSeriesMillis. Nothing for a cryptoquant topic, whose history is
  // asked by count as far back as its rows go, for a `data_count` of 0, or
  // where no such window is left. Fails as data_count_bar_millis does.
  lx_core::Res<std::optional<std::pair<std::int64_t, std::int64_t>>> lookback_window(
      std::string_view topic, std::int64_t end_ms, std::uint16_t data_count) const;
  // The window from `start` to `end`.
  lx_core::Res<void> hijack_se(const UtcDateTime& start, const UtcDateTime& end);
  // The window from `start` moved back by `data_count` intervals, to `end`.
  // A cryptoquant topic without its "window" parameter moves back by its
  // own interval (the topic's second field). A coinglass topic without its
  // "interval" parameter moves back by one-hour bars, as hijack_dc does.
  lx_core::Res<void> hijack_se_with_dc(const UtcDateTime& start, const UtcDateTime& end,
                                       std::uint16_t data_count);

 private:
  struct Entry {
    std::string provider;
    std::string interval;
    std::string path;
    std::vector<std::string> params;
  };
  enum class Window { DataCount, StartEnd, StartEndWithDataCount };

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using EntryMap = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

  const Entry* find(std::string_view topic) const;
  lx_core::Res<void> rewrite(Window window, std::int64_t start_ms, std::int64_t end_ms,
                             std::uint16_t data_count);
  // The window parameters of one held topic, by its provider.
  static lx_core::Res<void> rewrite_cryptoquant(Entry& entry, const std::string& topic, Window window,
                                                std::int64_t start_ms, std::int64_t end_ms, std::uint16_t data_count);
  static lx_core::Res<void> rewrite_glassnode(Entry& entry, const std::string& topic, Window window,
                                              std::int64_t start_ms, std::int64_t end_ms, std::uint16_t data_count);
  static lx_core::Res<void> rewrite_coinglass(Entry& entry, const std::string& topic, Window window,
                                              std::int64_t start_ms, std::int64_t end_ms, std::uint16_t data_count);

  std::vector<std::string> topics_;
  EntryMap entries_;
};

}  // namespace orvane::datasource
