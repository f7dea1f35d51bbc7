#pragma once
// The rules of a backtest's execution pass that concern an order's time
// rather than its price: which candles may fill an order, and when what
// happens happens.
//
// An order meets only the prices that came after it: a candle tests it when
// the candle began at or after the moment the order was placed (and closed
// after it). With several intervals of one pair, an order placed at 00:30
// is tested by the one-minute candles from 00:30 on and by no part of the
// hour candle 00:00-01:00.
//
// An order meets each price once: the candles of a moment test the orders
// finest first, and a coarser candle closing with finer ones tests no order
// they tested (see TestedCandles), but for the prices they did not show. A
// coarser candle whose window the finer ones do not cover whole (a hole in
// their data) offers the orders placed by the first missing minute its low
// below all of their lows and its high above all of their highs.
//
// The backtest's clock is the moment its playback reached: the close of the
// rows played last, data-series rows included. What happens in a handler
// (an order placed, a market order filled, a cancel) happens then; what a
// candle does to the waiting orders happens at its close, the same moment.

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/market.hpp"
#include "orvane/trader/orders/mod.hpp"

namespace orvane::trader::fill_rules {

using lx_core::utils::time::UtcDateTime;

// When a candle began and when it closed.
struct CandleSpan {
  UtcDateTime start{};
  UtcDateTime close{};
};

// The span of the candle `market` holds (it must hold one). A start that
// does not read counts as the close: the candle then tests only the orders
// placed before it closed.
CandleSpan span_of(const MarketData& market);

// The candles of one pair on one market that tested its waiting orders
// lately. The candles of a moment (of several intervals, closing together)
// come finest first, and a coarser one covers prices the finer ones have
// already shown the orders: a candle tests no order that a candle closing
// after its start has tested. As a candle tests every order placed by its
// start, what a candle may still test is what was placed after the latest
// start among the recorded candles that closed after its own start.
class TestedCandles {
 public:
  static constexpr double kUnread = std::numeric_limits<double>::quiet_NaN();

  // The prices of a coarser candle that its finer candles did not show: its
  // low when below all of theirs, its high when above all of theirs. They
  // came in the time no finer candle covers, after `through`: an order
  // placed by then meets them.
  struct Unshown {
    std::optional<double> low;
    std::optional<double> high;
    UtcDateTime through{};
  };

  // That latest start; none when no recorded candle closed after `start`.
  std::optional<UtcDateTime> tested_through(UtcDateTime start) const noexcept {
    for (const CandleSpan& s : spans_)
      if (s.close > start) return s.start;
    return std::nullopt;
  }
  // A candle whose pass tested the waiting orders, with its range (NaN
  // when it does not read).
  void record(const CandleSpan& span, double low = kUnread, double high = kUnread);

  // What a candle spanning `span` over [low, high] offers beyond the finer
  // candles recorded inside its window; none when those cover it to its
  // close, when there are none, or when the record may lack some of them.
  std::optional<Unshown> unshown(const CandleSpan& span, double low, double high) const;

 private:
  struct Shown {
    CandleSpan span;
    double low = kUnread;
    double high = kUnread;
  };
  void remember(const CandleSpan& span, double low, double high);
  std::optional<Unshown> find_unshown(const CandleSpan& span, double low, double high) const;

  // Closes ascending, starts descending: a candle that closed no later and
  // began no later than another tells nothing more. A market of a few
  // intervals keeps a few.
  std::vector<CandleSpan> spans_;
  // The recorded candles with their ranges, in the order of their closes,
  // as far back as the longest candle recorded (a day at least); what
  // closed by `known_from_` may be missing.
  std::deque<Shown> shown_;
  UtcDateTime known_from_{};
  std::chrono::milliseconds longest_{std::chrono::hours(24)};
  // The last answer of unshown: the passes of a candle's orders ask again.
  mutable std::optional<std::pair<Shown, std::optional<Unshown>>> asked_;
};

// Whether a candle spanning `span` may fill, fire or price an order placed
// at `placed`; `tested` is what TestedCandles::tested_through gave for it.
inline bool tests(UtcDateTime placed, const CandleSpan& span,
                  std::optional<UtcDateTime> tested = std::nullopt) noexcept {
  return placed <= span.start && placed < span.close && (!tested || *tested < placed);
}

// Whether an order placed at `placed`, which the candle spanning `span`
// does not test (see tests), meets the prices `unshown` of it.
inline bool meets_unshown(UtcDateTime placed, const CandleSpan& span,
                          const std::optional<TestedCandles::Unshown>& unshown) noexcept {
  return unshown && placed <= unshown->through && placed < span.close;
}

// The time of what happens now on the pair whose market record is
// `market`: the backtest's clock, or the pair's latest close when that is
// later (a trader fed candles without a clock).
inline UtcDateTime event_time(const TraderState& state, const MarketData& market) noexcept {
  return std::max(state.clock, market.current_time);
}

// The backtest's clock moves on to `at`; it never goes back.
inline void advance(TraderState& state, UtcDateTime at) noexcept {
  if (state.clock < at) state.clock = at;
}

}  // namespace orvane::trader::fill_rules
