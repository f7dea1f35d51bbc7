/*
 * Reads a candle's span from a market record and keeps two separate records of the candles that
 * tested orders. Each call to record feeds both: shown_ holds the ranges that unshown searches,
 * and spans_ holds the short list that tested_through scans. Candles should arrive in the order of
 * their closes; one that closes earlier than the last empties shown_ and moves known_from_
 * forward, so unshown answers nothing for windows that start before it. The last answer of unshown
 * is held in asked_, which is dropped whenever shown_ or known_from_ may have changed.
 */
#include "orvane/trader/local/fill_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/plain_number.hpp"

namespace orvane::trader::fill_rules {

CandleSpan span_of(const MarketData& market) {
  CandleSpan span{market.current_time, market.current_time};
  const CandleRecord& candle = market.candle;
  const std::int32_t at = candle.slots().start_time;
  // A negative slot means no start column; it must be ruled out before the cast to size_t below.
  if (!candle || at < 0) return span;
  // A candle held as numbers has its start at hand: its text is not made.
  if (const auto held = candle.held_start_ms()) {
    const UtcDateTime start{std::chrono::milliseconds(*held)};
    if (start < span.close) span.start = start;
    return span;
  }
  const std::string_view text = candle.value(static_cast<std::size_t>(at));
  std::int64_t millis = 0;
  // Plain digits take the short way; other text goes to the full parser, and if that fails too the
  // start stays at the close.
  if (!lx_core::utils::plain_number::unsigned_digits(text, millis)) {
    auto parsed = lx_core::utils::deserializer::parse_signed_text(text, std::numeric_limits<std::int64_t>::min(),
                                                                 std::numeric_limits<std::int64_t>::max());
    if (!parsed) return span;
    millis = *parsed;
  }
  const UtcDateTime start{std::chrono::milliseconds(millis)};
  if (start < span.close) span.start = start;
  return span;
}

void TestedCandles::record(const CandleSpan& span, double low, double high) {
  // Comes before the early return below: a coarser candle that adds nothing to spans_ must still
  // enter shown_.
  remember(span, low, high);
  constexpr std::size_t kKept = 64;
  std::erase_if(spans_, [&](const CandleSpan& s) { return s.close <= span.close && s.start <= span.start; });
  // After the minute 00:59-01:00, the hour 00:00-01:00 closes no later and began earlier, so it is
  // not added. The next minute, 01:00-01:01, replaces the 00:59 one above.
  if (std::any_of(spans_.begin(), spans_.end(),
                  [&](const CandleSpan& s) { return s.close >= span.close && s.start >= span.start; }))
    return;
  const auto at = std::find_if(spans_.begin(), spans_.end(), [&](const CandleSpan& s) { return s.close > span.close; });
  spans_.insert(at, span);
  // Candles out of any order keep the list short all the same; the one
  // dropped leaves its orders to the placement rule alone.
  if (spans_.size() > kKept) spans_.erase(spans_.begin());
}

void TestedCandles::remember(const CandleSpan& span, double low, double high) {
  if (!shown_.empty()) {
    const UtcDateTime last = shown_.back().span.close;
    if (span.close < last) {
      // Out of the order of closes: what came before is no longer known
      // to be whole.
      shown_.clear();
      known_from_ = std::max(known_from_, last);
      asked_.reset();
      return;
    }
    for (auto it = shown_.rbegin(); it != shown_.rend() && it->span.close == span.close; ++it)
      if (it->span.start == span.start) return;  // a later pass over the same candle
  }
  if (!(span.start < span.close)) {
    // A candle whose start does not read covers no known time.
    known_from_ = std::max(known_from_, span.close);
    asked_.reset();
    return;
  }
  asked_.reset();
  shown_.push_back(Shown{span, low, high});
  longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(span.close - span.start));
  // The candle just pushed closes at span.close and longest_ is at least a day, so the loop stops
  // before the deque is empty. A minute closed exactly a day ago is dropped, yet a day candle
  // starting at that close can still be answered.
  while (shown_.front().span.close + longest_ <= span.close) {
    known_from_ = std::max(known_from_, shown_.front().span.close);
    shown_.pop_front();
  }
}

std::optional<TestedCandles::Unshown> TestedCandles::unshown(const CandleSpan& span, double low, double high) const {
  // NaN never equals itself, so two unread prices are matched explicitly; otherwise such a
  // question would never hit the held answer.
  const auto same = [&](const Shown& s) {
    return s.span.start == span.start && s.span.close == span.close &&
           (s.low == low || (std::isnan(s.low) && std::isnan(low))) &&
           (s.high == high || (std::isnan(s.high) && std::isnan(high)));
  };
  if (asked_ && same(asked_->first)) return asked_->second;
  std::optional<Unshown> found = find_unshown(span, low, high);
  asked_.emplace(Shown{span, low, high}, found);
  return found;
}

std::optional<TestedCandles::Unshown> TestedCandles::find_unshown(const CandleSpan& span, double low,
                                                                  double high) const {
  if (std::isnan(low) || std::isnan(high) || !(span.start < span.close) || known_from_ > span.start) return {};
  const auto length = span.close - span.start;
  // The finer candles inside the window, latest first.
  std::vector<const Shown*> inside;
  for (auto it = shown_.rbegin(); it != shown_.rend() && it->span.close > span.start; ++it) {
    const Shown& s = *it;
    // The length test also leaves out the asking candle itself when it is already recorded.
    if (s.span.start < span.start || s.span.close > span.close || s.span.close - s.span.start >= length) continue;
    if (std::isnan(s.low) || std::isnan(s.high)) return {};
    inside.push_back(&s);
  }
  if (inside.empty()) return {};
  // shown_ is ordered by close, which with mixed intervals is not the order of starts that the
  // walk below needs.
  std::sort(inside.begin(), inside.end(),
            [](const Shown* a, const Shown* b) { return a->span.start < b->span.start; });
  // They cover the window from its start up to its first hole.
  UtcDateTime covered = span.start;
  double lowest = inside.front()->low;
  double highest = inside.front()->high;
  // With minutes up to 00:20 and again from 00:25, covered stops at 00:20; if the first minute is
  // missing it stays at the window's start.
  for (const Shown* s : inside) {
    if (s->span.start > covered) break;
    covered = std::max(covered, s->span.close);
  }
  if (covered >= span.close) return {};
  // Candles after the hole count too: with an hour low of 95 and a lowest finer low of 97, 95 is
  // offered, but not if a minute after the hole already showed 95.
  for (const Shown* s : inside) {
    lowest = std::min(lowest, s->low);
    highest = std::max(highest, s->high);
  }
  Unshown u;
  if (low < lowest) u.low = low;
  if (high > highest) u.high = high;
  if (!u.low && !u.high) return {};
  u.through = covered;
  return u;
}

}  // namespace orvane::trader::fill_rules
