/*
 * Splits datasource topics of the form provider|interval|path[?query] into entries, rewrites the
 * time parameters of those entries for one of three kinds of window, and joins them back into
 * request texts. A topic set keeps the inserted texts in order beside a map from each text to its
 * entry, and a rewrite changes the entry's parameters while the inserted text stays the key. The
 * order of use is therefore insert, rewrite, then build the normalized texts. Other functions
 * derive paging-free and sorted forms straight from a topic's text, and read bar lengths and
 * candle sources. Failures come back as results naming the topic where it is known.
 */
#include "orvane/datasource/topic.hpp"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "lx_core/utils/text.hpp"

namespace orvane::datasource {

namespace {

using lx_core::Error;
using lx_core::Res;
using lx_core::fail;

constexpr std::int64_t kMinute = 60'000;

using lx_core::utils::text::split;

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Text before the first '=' (the whole parameter when it has none).
std::string_view key_of(std::string_view param) { return param.substr(0, param.find('=')); }

// Text after the last '=' (the whole parameter when it has none).
std::string_view last_value(std::string_view param) {
  // Searching from the right makes "a=b=c" give "c", where second_field gives "b"; the two differ
  // only for a parameter with several '='.
  auto at = param.rfind('=');
  return at == std::string_view::npos ? param : param.substr(at + 1);
}

// Text between the first and the second '=' (to the end when there is no
// second one); nothing when the parameter has no '='.
std::optional<std::string_view> second_field(std::string_view param) {
  auto first = param.find('=');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = param.substr(first + 1);
  return rest.substr(0, rest.find('='));
}

template <class Strings>
std::string join(const Strings& parts, char sep) {
  std::string out;
  // A flag, not a test for empty output, decides on the separator: an empty first part still gets
  // one after it, so {"", "a"} joins to "&a".
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

// Matches whole keys, case included. These are the keys that carry a request's window, so topics
// that differ only in them share one paging-free form; a key such as "window" or "interval" stays,
// since it changes what the rows are.
bool is_paging_key(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kKeys = {"u",     "s",      "to",       "from",
                                                            "limit", "endTime", "startTime"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// Base and non-paging parameters of a topic, the "|Normalized" marker cut
// off. An empty parameter (a trailing '&', "&&", "?&") asks nothing: it goes.
std::pair<std::string_view, std::vector<std::string_view>> paginateless_parts(
    std::string_view topic) {
  // The marker goes before the split because it follows the last parameter directly:
  // "window=day|Normalized" would otherwise keep the marker as part of its value.
  auto marker = topic.find(kNormalizedMarker);
  if (marker != std::string_view::npos) topic = topic.substr(0, marker);
  auto pieces = split(topic, '?');
  std::vector<std::string_view> kept;
  if (pieces.size() >= 2)
    for (auto p : split(pieces[1], '&'))
      if (!p.empty() && !is_paging_key(key_of(p))) kept.push_back(p);
  // Both results are views into the caller's text, which has to outlive them.
  return {pieces[0], std::move(kept)};
}

// "%Y%m%dT%H%M%S" of a millisecond time (sub-second part dropped), for years
// 0000 to 9999 only: the provider reads four-digit years.
std::optional<std::string> compact_utc(std::int64_t millis) {
  using namespace std::chrono;
  // Checked before the calendar conversion, so the year printed below has at most four digits and
  // the text has a fixed length of 15 characters.
  if (millis < lx_core::utils::time::kMinDateTimeMillis ||
      millis > lx_core::utils::time::kMaxDateTimeMillis)
    return std::nullopt;
  // Floor rounds to the earlier second also before 1970: -1 ms becomes 19691231T235959. Plain
  // integer division would give second 0 of 1970 instead.
  sys_seconds t = floor<seconds>(sys_time<milliseconds>(milliseconds(millis)));
  auto day = floor<date::days>(t);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> hms(t - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%c%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), 'T',
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return std::string(buf);
}

// The epoch seconds of a time in epoch milliseconds, truncated toward zero
// (as the series services take their bounds).
std::string epoch_seconds_text(std::int64_t millis) { return std::to_string(millis / 1000); }

// `from` moved back by `count` bars of `bar_ms`; nothing on overflow.
std::optional<std::int64_t> back_by(std::int64_t from, std::int64_t bar_ms, std::uint16_t count) {
  std::int64_t span = bar_ms * static_cast<std::int64_t>(count);  // at most 30 days * 65535
  // With one-hour bars, 1700000000000 moved back by 3 gives 1699989200000, that is 10800000 ms
  // less.
  std::int64_t out = 0;
  if (__builtin_sub_overflow(from, span, &out)) return std::nullopt;
  return out;
}

// A window the provider's time texts cannot express, or that moving back
// by the warm-up's bars takes past the range of times.
Error failed_time(std::string_view topic) {
  return Error("Window outside the years 0000 to 9999 in topic: " + std::string(topic));
}

// Bar length of an interval text of a topic (see get_topic_interval_millis);
// a text the interval reader refuses fails naming the topic.
Res<std::int64_t> topic_interval_millis(std::string_view text, std::string_view topic) {
  auto millis = get_topic_interval_millis(text);
  // The reader's own error is replaced, because it is made from the interval text alone and could
  // not say which topic was wrong.
  if (!millis) return lx_core::err(invalid_interval(text, topic));
  return millis;
}

// Looks for the needle anywhere in a parameter, not just in its key. The result points into the
// vector, so it must be used before the vector is changed.
const std::string* find_first(const std::vector<std::string>& params, std::string_view needle) {
  for (const auto& p : params)
    if (contains(p, needle)) return &p;
  return nullptr;
}

// The bar a glassnode topic's rows are counted in: its "i" parameter, one
// day when absent.
std::int64_t glassnode_bar_millis(const std::vector<std::string>& params) {
  // The first "i" decides. Its text goes through the lenient reader, so "i=1h" counts 3600000 ms
  // and a text missing from the table counts one minute instead of failing.
  for (const auto& p : params)
    if (key_of(p) == "i") return cg_to_interval_millis(last_value(p));
  return cg_to_interval_millis("24h");
}

// The bar a coinglass topic's rows are counted in, live and in a backtest:
// its "interval" parameter read by the coinglass table (one hour when
// absent); a text the table does not hold is refused naming the topic.
Res<std::int64_t> coinglass_dc_bar_millis(const std::vector<std::string>& params, std::string_view topic) {
  for (const auto& p : params) {
    // Only the exact key counts and its first occurrence settles the result. A bare "interval"
    // fails for having no value, while "interval=" has an empty one, which the table does not
    // hold, and is refused as invalid.
    if (key_of(p) != "interval") continue;
    auto value = second_field(p);
    if (!value) return fail("Interval parameter without a value in topic: " + std::string(topic));
    const auto millis = cg_interval_millis(*value);
    if (!millis) return lx_core::err(invalid_interval(*value, topic));
    return *millis;
  }
  return cg_to_interval_millis("1h");
}

}  // namespace

// --- Intervals ------------------------------------------------------------

namespace {
using lx_core::domain::exchanges::entities::Exchange;

// A candle topic's source and the market its candles are of.
constexpr std::pair<std::string_view, Exchange> kCandleSources[] = {
    {"binance", Exchange::BinanceLinear}, {"bybit", Exchange::BybitLinear},   {"okx", Exchange::OkxLinear},
    {"zoomex", Exchange::ZoomexLinear},   {"bitget", Exchange::BitgetLinear},
};
}  // namespace

// Compares the whole field, case included; a source missing from the table yields nothing rather
// than an error.
std::optional<Exchange> candle_topic_exchange(std::string_view field) {
  for (const auto& [source, market] : kCandleSources)
    if (field == source) return market;
  return std::nullopt;
}

// The reverse question to candle_topic_exchange, answered from the same table, so a market added
// there is known to both.
bool candle_fed(Exchange market) {
  for (const auto& source : kCandleSources)
    if (source.second == market) return true;
  return false;
}

// Keeps the table's order, which is also the order in which candle_fed_markets_text names the
// markets.
std::vector<Exchange> candle_fed_markets() {
  std::vector<Exchange> out;
  for (const auto& source : kCandleSources) out.push_back(source.second);
  return out;
}

std::string candle_fed_markets_text() {
  std::string out;
  const auto markets = candle_fed_markets();
  for (std::size_t i = 0; i < markets.size(); ++i) {
    // The word "and" goes before the last name and commas before the others, so three markets
    // would read "A, B and C" and a single one gets no separator.
    if (i > 0) out += i + 1 == markets.size() ? " and " : ", ";
    out += lx_core::domain::exchanges::entities::debug_name(markets[i]);
  }
  return out;
}

// An absent text and an empty one are told apart: without a text the message says the topic has no
// interval, while an empty text is quoted as "".
Error invalid_interval(std::optional<std::string_view> text, std::string_view topic) {
  if (!text) return Error("No interval in topic: " + std::string(topic));
  return Error("Invalid interval \"" + std::string(*text) + "\" in topic: " + std::string(topic));
}

// Checks the interval parameter a user wrote in a series topic and, on refusal, lists the texts
// that are taken. It stops at the first bad value; a topic without the parameter passes.
Res<void> check_series_interval(std::string_view topic) {
  // The texts a user writes; the reader takes a few others ("60", "hour").
  static constexpr std::string_view kTexts = "1m, 3m, 5m, 10m, 15m, 30m, 1h, 2h, 4h, 6h, 12h, 1d, 3d, 1w or 1M";
  // Coinglass's own: its table (see cg_interval_millis).
  static constexpr std::string_view kCoinglassTexts =
      "1m, 3m, 5m, 10m, 15m, 30m, 1h, 2h, 4h, 6h, 8h, 12h, 1d, 24h, 1w or 1M, or m1, m3, m5, m15, m30, h1, h2, h4, "
      "h6, h8, h12, d1, w1 or M1";
  const std::string_view provider = topic.substr(0, topic.find('|'));
  std::string_view key;
  std::string_view takes;
  if (provider == "coinglass") {
    key = "interval";
    takes = "; a coinglass series' interval parameter is one of ";
  } else if (provider == "cryptoquant") {
    key = "window";
    takes = "; a cryptoquant series' window parameter is block, min, hour, day or one of ";
  } else {
    // For other providers no parameter is checked here, so their topics pass whatever they hold.
    return {};
  }
  const bool coinglass = provider == "coinglass";
  // Splitting this way also drops the normalized marker and empty parameters, so an already built
  // topic is checked just like one written by hand.
  auto [base, params] = paginateless_parts(topic);
  (void)base;
  for (const std::string_view p : params) {
    if (key_of(p) != key) continue;
    const auto at = p.find('=');
    // The value is everything after the first '=', so in "window=day=1" the text checked is
    // "day=1". A parameter without '=' is checked as an empty text.
    const std::string_view value = at == std::string_view::npos ? std::string_view() : p.substr(at + 1);
    // "block" is accepted ahead of the interval reader because it names no length of time.
    if (key == "window" && value == "block") continue;
    // Each provider is held to its own reader. For coinglass that is the table of
    // cg_interval_millis, the one its windows are later counted with: "8h" and "h1" pass, while
    // "3d" is refused because the table lacks it.
    if (coinglass ? cg_interval_millis(value).has_value()
                  : lx_core::domain::exchanges::entities::interval_from_str(value).has_value())
      continue;
    return lx_core::err(Error(invalid_interval(value, topic).message() + std::string(takes) +
                              std::string(coinglass ? kCoinglassTexts : kTexts)));
  }
  return {};
}

// Takes the second '-' separated field, so "a-5m-b" gives the interval of "5m". Later fields are
// not looked at, and a topic without any '-' fails as having no interval.
Res<Interval> parse_topic_interval(std::string_view topic) {
  auto fields = split(topic, '-');
  if (fields.size() < 2) return lx_core::err(invalid_interval(std::nullopt, topic));
  auto interval = lx_core::domain::exchanges::entities::interval_from_str(fields[1]);
  if (!interval) return lx_core::err(invalid_interval(fields[1], topic));
  return *interval;
}

// Hands on the reader's error as it is; callers that know the topic wrap it, as
// topic_interval_millis does.
Res<std::int64_t> get_topic_interval_millis(std::string_view interval) {
  LX_TRY(auto member, lx_core::domain::exchanges::entities::interval_from_str(interval));
  return lx_core::domain::exchanges::entities::interval_millis(member);
}

// The comparison is case-sensitive and has to be: "1m" is 60000 ms, while "1M" is a month counted
// as 30 days, 2592000000 ms. That length exceeds 32 bits, hence the 64-bit values. A text outside
// the table gives nothing, so the caller chooses between refusing it and a default.
std::optional<std::int64_t> cg_interval_millis(std::string_view interval) noexcept {
  static constexpr std::pair<std::string_view, std::int64_t> kTable[] = {
      {"1m", kMinute},          {"m1", kMinute},          {"3m", 3 * kMinute},
      {"m3", 3 * kMinute},      {"5m", 5 * kMinute},      {"m5", 5 * kMinute},
      {"10m", 10 * kMinute},    {"15m", 15 * kMinute},    {"m15", 15 * kMinute},
      {"30m", 30 * kMinute},    {"m30", 30 * kMinute},    {"1h", 60 * kMinute},
      {"h1", 60 * kMinute},     {"hour", 60 * kMinute},   {"2h", 120 * kMinute},
      {"h2", 120 * kMinute},    {"4h", 240 * kMinute},    {"h4", 240 * kMinute},
      {"6h", 360 * kMinute},    {"h6", 360 * kMinute},    {"8h", 480 * kMinute},
      {"h8", 480 * kMinute},    {"12h", 720 * kMinute},   {"h12", 720 * kMinute},
      {"1d", 1440 * kMinute},   {"d1", 1440 * kMinute},   {"24h", 1440 * kMinute},
      {"day", 1440 * kMinute},  {"1w", 10080 * kMinute},  {"w1", 10080 * kMinute},
      {"1M", 43200 * kMinute},  {"M1", 43200 * kMinute},  {"1month", 43200 * kMinute},
  };
  for (const auto& [text, millis] : kTable)
    if (text == interval) return millis;
  return std::nullopt;
}

// For callers that cannot report a failure: an unknown text counts as one minute. Use
// cg_interval_millis where a wrong text has to be refused.
std::int64_t cg_to_interval_millis(std::string_view interval) noexcept {
  return cg_interval_millis(interval).value_or(kMinute);
}

// --- Topic set --------------------------------------------------------------

Res<DatasourceTopicHijacker> DatasourceTopicHijacker::from_vec(
    const std::vector<std::string>& topics) {
  DatasourceTopicHijacker set;
  // The first topic that does not parse ends the loop and its error is returned in place of the
  // set, so no half-filled set gets out.
  for (const auto& t : topics) LX_TRY_VOID(set.insert(t));
  return set;
}

// Parses the topic completely before touching the set, so a refused topic leaves it as it was.
Res<void> DatasourceTopicHijacker::insert(std::string topic) {
  auto fields = split(topic, '|');
  // A '?' in one of the first two fields means the query began before the path. Fields after the
  // third are not used, which is how the marker of an already normalized topic falls away.
  if (fields.size() < 3 || contains(fields[0], "?") || contains(fields[1], "?"))
    return fail("Invalid datasource topic (expected provider|interval|path[?query]): " + topic);

  Entry entry;
  entry.provider = std::string(fields[0]);
  entry.interval = std::string(fields[1]);
  auto pieces = split(fields[2], '?');
  entry.path = std::string(pieces[0]);
  if (pieces.size() == 2)
    for (auto p : split(pieces[1], '&')) entry.params.emplace_back(p);

  // Inserting a topic again replaces its entry with a freshly parsed one, which undoes any rewrite
  // made to it.
  auto it = entries_.find(std::string_view(topic));
  if (it != entries_.end())
    it->second = std::move(entry);
  else
    entries_.emplace(topic, std::move(entry));
  // The text is moved only here, after the map has taken its copy as the key. A repeated topic is
  // listed again, so the built output repeats it too, each time from the one shared entry.
  topics_.push_back(std::move(topic));
  return {};
}

// Both containers are emptied together: code that walks topics_ looks up each text without
// checking that an entry exists.
void DatasourceTopicHijacker::clear() {
  topics_.clear();
  entries_.clear();
}

std::vector<std::string> DatasourceTopicHijacker::build_topics_normalized() const {
  std::vector<std::string> out;
  out.reserve(topics_.size());
  for (const auto& t : topics_) {
    // Dereferenced unchecked because insert gives each listed text an entry and only clear removes
    // entries.
    const Entry& e = *find(t);
    std::string text;
    // The extra 64 characters are room for time parameters a rewrite may have added; the text
    // still grows if they need more.
    text.reserve(t.size() + kNormalizedMarker.size() + 64);
    text += e.provider;
    text += '|';
    text += e.interval;
    text += '|';
    text += e.path;
    // Written even when there are no parameters, giving "p|1h|x?" before the marker. The
    // paging-free forms drop such a bare '?' again.
    text += '?';
    text += join(e.params, '&');
    text += kNormalizedMarker;
    out.push_back(std::move(text));
  }
  return out;
}

// Looks up the text exactly as it was inserted; a normalized or rewritten form of the topic is not
// found. The set owns the entry pointed to, so the pointer must not be kept past clear.
const DatasourceTopicHijacker::Entry* DatasourceTopicHijacker::find(std::string_view topic) const {
  auto it = entries_.find(topic);
  return it == entries_.end() ? nullptr : &it->second;
}

const std::string* DatasourceTopicHijacker::provider(std::string_view topic) const {
  const Entry* e = find(topic);
  return e ? &e->provider : nullptr;
}

const std::string* DatasourceTopicHijacker::path(std::string_view topic) const {
  const Entry* e = find(topic);
  return e ? &e->path : nullptr;
}

// Shows the parameters as they stand now, including those the last rewrite put in.
const std::vector<std::string>* DatasourceTopicHijacker::params(std::string_view topic) const {
  const Entry* e = find(topic);
  return e ? &e->params : nullptr;
}

// --- Derived topic forms --------------------------------------------------

std::string DatasourceTopicHijacker::recreate_paginateless_topic(std::string_view topic) {
  // Parameters keep their written order: "p|1h|x?b=2&limit=5&a=1" becomes "p|1h|x?b=2&a=1".
  auto [base, kept] = paginateless_parts(topic);
  std::string out(base);
  if (!kept.empty()) {
    out += '?';
    out += join(kept, '&');
  }
  return out;
}

std::string DatasourceTopicHijacker::canonical_topic(std::string_view topic) {
  auto [base, kept] = paginateless_parts(topic);
  // Sorting whole parameters makes the written order irrelevant: "x?b=2&a=1" and "x?a=1&b=2" both
  // end as "x?a=1&b=2".
  std::stable_sort(kept.begin(), kept.end());
  std::string out(base);
  if (!kept.empty()) {
    out += '?';
    out += join(kept, '&');
  }
  return out;
}

std::string DatasourceTopicHijacker::create_file_topic(std::string_view topic) {
  std::string out = canonical_topic(topic);
  // A '/' would split a file name into directories. The other characters, '|' and '?' among them,
  // stay.
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// --- Provider time parameters -----------------------------------------------

std::optional<std::string> DatasourceTopicHijacker::extract(std::string_view topic,
                                                            std::string_view key) const {
  // A topic that is not held and a key that is absent both give nothing. The key must match whole,
  // and its first occurrence is taken.
  const Entry* e = find(topic);
  if (!e) return std::nullopt;
  for (const auto& p : e->params)
    if (key_of(p) == key) return std::string(last_value(p));
  return std::nullopt;
}

// Reads the form compact_utc writes, as UTC: "20240105T030405" gives 1704423845000. Text that does
// not parse gives 0, so a caller has to treat 0 as no usable time.
std::int64_t DatasourceTopicHijacker::cryptoquant_timestamp_millis(std::string text) {
  std::size_t pos = 0;
  // Up to `max_digits` digits, at least one, read greedily.
  auto number = [&](std::size_t max_digits, int& out) {
    std::size_t n = 0;
    out = 0;
    while (n < max_digits && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      out = out * 10 + (text[pos] - '0');
      ++pos;
      ++n;
    }
    return n > 0;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!number(4, y) || !number(2, mo) || !number(2, d)) return 0;
  if (pos >= text.size() || text[pos] != 'T') return 0;
  ++pos;
  // Requiring the end of the text here refuses anything after the seconds, such as a trailing 'Z'
  // or a fraction.
  if (!number(2, h) || !number(2, mi) || !number(2, s) || pos != text.size()) return 0;

  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                           date::day(static_cast<unsigned>(d))};
  // The digit counts alone would let through dates like 30 February; the calendar check stops
  // those, and a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return 0;
  // The long long factors keep the sum in 64 bits; seconds since 1970 times 1000 would not fit in
  // 32.
  auto secs = date::sys_days(ymd).time_since_epoch().count() * 86'400LL + h * 3'600LL +
              mi * 60LL + s;
  return secs * 1000;
}

// Replaces only "to" and leaves the other parameters alone, unlike the window rewrites. The time
// is converted before anything is erased, so a failure changes nothing.
Res<void> DatasourceTopicHijacker::hijack_param_to(std::string_view topic, std::int64_t millis) {
  auto it = entries_.find(topic);
  if (it == entries_.end()) return fail("Topic is not held: " + std::string(topic));
  auto text = compact_utc(millis);
  if (!text)
    return fail("Time outside the years 0000 to 9999: " + std::to_string(millis) + " ms in topic: " +
                std::string(topic));
  auto& params = it->second.params;
  std::erase_if(params, [](const std::string& p) { return key_of(p) == "to"; });
  params.push_back("to=" + *text);
  return {};
}

// --- Time-window rewriting ----------------------------------------------------

Res<void> DatasourceTopicHijacker::hijack_dc(std::uint16_t data_count, const UtcDateTime& end) {
  // The 0 passed as start is never read: in a data-count window each provider counts back from the
  // end or asks by number of rows.
  return rewrite(Window::DataCount, 0, to_millis(end), data_count);
}

// An empty value inside a successful result is not an error: it says that a cryptoquant data-count
// window is asked by number of rows, so there is no bar to count with.
Res<std::optional<std::int64_t>> DatasourceTopicHijacker::data_count_bar_millis(std::string_view topic) const {
  const Entry* e = find(topic);
  if (e == nullptr) return fail("Topic is not held: " + std::string(topic));
  if (e->provider == "cryptoquant") return std::optional<std::int64_t>();
  if (e->provider == "glassnode") return std::optional<std::int64_t>(glassnode_bar_millis(e->params));
  if (e->provider == "coinglass") {
    LX_TRY(std::int64_t bar, coinglass_dc_bar_millis(e->params, topic));
    return std::optional<std::int64_t>(bar);
  }
  return fail("Found unrecognized provider in topic: " + std::string(topic));
}

// Gives the stretch of kLookBackIntervals bars that ends where the data-count window begins. With
// one-hour bars and a count of 10 it ends 10 hours before `end_ms`. No window comes back when
// there is no bar length or the count is zero.
Res<std::optional<std::pair<std::int64_t, std::int64_t>>> DatasourceTopicHijacker::lookback_window(
    std::string_view topic, std::int64_t end_ms, std::uint16_t data_count) const {
  using Window = std::optional<std::pair<std::int64_t, std::int64_t>>;
  LX_TRY(std::optional<std::int64_t> bar, data_count_bar_millis(topic));
  if (!bar || *bar <= 0 || data_count == 0) return Window();
  __extension__ using Wide = __int128;
  // 128-bit arithmetic keeps the product and the subtraction from overflowing before the clamp is
  // applied.
  const Wide first =
      std::max<Wide>(Wide(end_ms) - (Wide(data_count) + kLookBackIntervals) * *bar, kEarliestSeriesMillis);
  const Wide last = Wide(end_ms) - Wide(data_count) * *bar;
  // Once the clamp has moved the start up to the end or past it, nothing is left to ask. Beyond
  // this point both casts fit: the start is no earlier than kEarliestSeriesMillis and the end is
  // before `end_ms`.
  if (last <= first) return Window();
  return Window(std::in_place, static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
}

Res<void> DatasourceTopicHijacker::hijack_se(const UtcDateTime& start, const UtcDateTime& end) {
  // The count of 0 is a filler; a plain start and end window does not read it.
  return rewrite(Window::StartEnd, to_millis(start), to_millis(end), 0);
}

Res<void> DatasourceTopicHijacker::hijack_se_with_dc(const UtcDateTime& start,
                                                     const UtcDateTime& end,
                                                     std::uint16_t data_count) {
  // Same end as hijack_se, but the start is moved back by `data_count` bars of each topic, so
  // warm-up rows come ahead of the asked start.
  return rewrite(Window::StartEndWithDataCount, to_millis(start), to_millis(end), data_count);
}

namespace {

// Drops the parameters of any of `keys`.
void erase_keys(std::vector<std::string>& params, std::initializer_list<std::string_view> keys) {
  // Compares whole keys, so erasing "s" leaves a parameter such as "symbol" in place.
  std::erase_if(params, [&](const std::string& p) {
    const auto k = key_of(p);
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  });
}

}  // namespace

// A cryptoquant topic asks by "from", "to" and "limit".
Res<void> DatasourceTopicHijacker::rewrite_cryptoquant(Entry& entry, const std::string& topic, Window window,
                                                       std::int64_t start_ms, std::int64_t end_ms,
                                                       std::uint16_t data_count) {
  auto& params = entry.params;
  // The old window is removed before the new one is appended, so rewriting again replaces it
  // instead of piling up duplicates. "format" goes as well and is not put back.
  erase_keys(params, {"to", "from", "limit", "format"});
  auto to = compact_utc(end_ms);
  if (!to) return lx_core::err(failed_time(topic));
  switch (window) {
    // The count itself is sent as the limit, so no bar length is needed and the start stays out of
    // it.
    case Window::DataCount:
      params.push_back("to=" + *to);
      params.push_back("limit=" + std::to_string(data_count));
      break;
    case Window::StartEnd: {
      auto from = compact_utc(start_ms);
      if (!from) return lx_core::err(failed_time(topic));
      params.push_back("from=" + *from);
      params.push_back("to=" + *to);
      params.push_back("limit=100000");
      break;
    }
    case Window::StartEndWithDataCount: {
      // The bar length is the "window" parameter's, else the topic's own
      // interval (what the service serves without the parameter).
      const std::string* window_param = find_first(params, "window");
      // The view taken from the window parameter has to be read before the first push_back, which
      // may reallocate the vector.
      LX_TRY(std::int64_t bar_ms,
             topic_interval_millis(window_param ? last_value(*window_param) : std::string_view(entry.interval), topic));
      auto widened = back_by(start_ms, bar_ms, data_count);
      // An overflow and a start outside the printable years end in the same error. With one-hour
      // bars and a count of 24, a start of 2 January 2024 00:00 gives from=20240101T000000.
      auto from = widened ? compact_utc(*widened) : std::nullopt;
      if (!from) return lx_core::err(failed_time(topic));
      params.push_back("from=" + *from);
      params.push_back("to=" + *to);
      params.push_back("limit=100000");
      break;
    }
  }
  return {};
}

// A glassnode topic asks by "s" and "u".
Res<void> DatasourceTopicHijacker::rewrite_glassnode(Entry& entry, const std::string& topic, Window window,
                                                     std::int64_t start_ms, std::int64_t end_ms,
                                                     std::uint16_t data_count) {
  auto& params = entry.params;
  erase_keys(params, {"s", "u", "f", "timestamp_format"});
  std::int64_t s_ms = start_ms;
  // A plain window keeps its start. Otherwise the count is taken back from the end or from the
  // start: with "i=1h", a count of 2 and an end of 1700000000000, "s" is 1699992800 and "u" is
  // 1700000000.
  if (window != Window::StartEnd) {
    auto from = window == Window::DataCount ? end_ms : start_ms;
    auto widened = back_by(from, glassnode_bar_millis(params), data_count);
    if (!widened) return lx_core::err(failed_time(topic));
    s_ms = *widened;
  }
  params.push_back("s=" + epoch_seconds_text(s_ms));
  params.push_back("u=" + epoch_seconds_text(end_ms));
  return {};
}

// A coinglass topic asks by "startTime" and "endTime".
Res<void> DatasourceTopicHijacker::rewrite_coinglass(Entry& entry, const std::string& topic, Window window,
                                                     std::int64_t start_ms, std::int64_t end_ms,
                                                     std::uint16_t data_count) {
  auto& params = entry.params;
  // A limit the topic came with survives only in a data-count window; for the windows with a given
  // start it is dropped, so it cannot cut their rows short.
  const bool drop_limit = window != Window::DataCount;
  std::erase_if(params, [drop_limit](const std::string& p) {
    return contains(p, "startTime") || contains(p, "endTime") ||
           (drop_limit && contains(p, "limit"));
  });
  std::int64_t s_ms = start_ms;
  if (window == Window::DataCount) {
    // The interval parameter is still there because the erase above removed only the window's own.
    // Without one, a count of 3 puts startTime 10800 seconds before endTime.
    LX_TRY(std::int64_t bar_ms, coinglass_dc_bar_millis(params, topic));
    auto widened = back_by(end_ms, bar_ms, data_count);
    if (!widened) return lx_core::err(failed_time(topic));
    s_ms = *widened;
  } else if (window == Window::StartEndWithDataCount) {
    // The bars of the data-count window above (its interval parameter
    // read by one table, one hour without it), so the rows asked are
    // those that window would have asked.
    LX_TRY(std::int64_t bar_ms, coinglass_dc_bar_millis(params, topic));
    auto widened = back_by(start_ms, bar_ms, data_count);
    if (!widened) return lx_core::err(failed_time(topic));
    s_ms = *widened;
  }
  params.push_back("startTime=" + epoch_seconds_text(s_ms));
  params.push_back("endTime=" + epoch_seconds_text(end_ms));
  return {};
}

// Applies one window to each topic in insertion order. The new bounds are computed from the
// arguments, never from earlier parameters, so a topic listed twice ends up the same as one listed
// once.
Res<void> DatasourceTopicHijacker::rewrite(Window window, std::int64_t start_ms,
                                           std::int64_t end_ms, std::uint16_t data_count) {
  for (const auto& topic : topics_) {
    // Changing the entry leaves its key untouched, so the lookup by inserted text works again on
    // the next rewrite.
    Entry& entry = entries_.find(std::string_view(topic))->second;
    const std::string& provider = entry.provider;
    Res<void> done;
    if (provider == "cryptoquant") {
      done = rewrite_cryptoquant(entry, topic, window, start_ms, end_ms, data_count);
    } else if (provider == "glassnode") {
      done = rewrite_glassnode(entry, topic, window, start_ms, end_ms, data_count);
    } else if (provider == "coinglass") {
      done = rewrite_coinglass(entry, topic, window, start_ms, end_ms, data_count);
    } else {
      // Fails for every kind of window, since the names of the time parameters are known only per
      // provider.
      return fail("Found unrecognized provider in topic: " + topic);
    }
    // Stops at the first failure. Topics before it keep their new window and those after it their
    // old one, so the set is not to be built from after an error.
    if (!done) return done;
  }
  return {};
}

}  // namespace orvane::datasource
