#pragma once
// Whether a candle row is a candle, and where it sits on its topic's grid;
// whether a data-series row is a row.
//
// A candle's "open", "high", "low" and "close" must each be present, read as
// a finite decimal number above zero, with low <= high and open and close
// within [low, high]. A data-series row must not end before it starts. A
// row that is neither is never played: the backtest set-up refuses the
// data, a live run skips the row with one warning. Both name the topic, the
// row's start time and the field. Of two rows of one data series with the
// same start time, only the first is played, the other told by one warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/datasource/types.hpp"
#include "orvane/runtime/backtest_data.hpp"

namespace orvane::runtime {

// What is wrong with a candle row: the field and why.
struct CandleFault {
  std::string field;
  std::string reason;  // the whole phrase, field first: `close "abc" is not a number`
};

// The first fault of a candle row (fields checked in the order open, high,
// low, close, then the range); nothing for a sound candle.
std::optional<CandleFault> candle_fault(const RowView& row);
std::optional<CandleFault> candle_fault(const datasource::Row& row);

// The start of a candle as UTC text, or the text as it stands when it reads
// as no time ("(none)" when there is none).
std::string candle_time_text(std::optional<std::string_view> start_time);

// "The candle of <topic> starting at <time> is not a candle: <reason>".
std::string candle_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault);

// The bar length in milliseconds of a candle topic whose candles start on a
// grid counted from the epoch (intervals of a day or less); nothing for
// longer intervals (weeks and months start on calendar days) or a topic
// without an interval.
std::optional<std::int64_t> candle_grid_millis(std::string_view candle_topic);

// Whether a start time lies on a grid of `bar` milliseconds.
inline bool on_grid(std::int64_t start_ms, std::int64_t bar) noexcept { return bar <= 0 || start_ms % bar == 0; }

// Removes the rows of a candle topic that are not candles, one warning for
// each naming the topic, its start time and the field. True when it removed
// any.
bool drop_broken_candles(std::string_view topic, datasource::Rows& rows);

// The fault of a data-series row whose "end_time" is before its
// "start_time" (both read as times); nothing otherwise, also when either
// time does not read.
std::optional<CandleFault> series_fault(std::optional<std::string_view> start_time,
                                        std::optional<std::string_view> end_time);
std::optional<CandleFault> series_fault(const datasource::Row& row);

// "The row of <topic> starting at <time> is not a row: <reason>".
std::string series_fault_text(std::string_view topic, std::optional<std::string_view> start_time,
                              const CandleFault& fault);

// "The data service gave two rows of <topic> starting at <time>: the first
// is played".
std::string series_repeat_text(std::string_view topic, std::optional<std::string_view> start_time);

// Removes the rows of a data series that end before they start, and each
// row that starts when a row before it in `rows` does; one warning for each.
// True when it removed any.
bool drop_broken_series_rows(std::string_view topic, datasource::Rows& rows);

// The rows the engine passes over, told once per topic and kind with their
// count and the first few start times, in place of one warning a row:
// candles off their interval's grid, candles or series rows of a start
// the data service gave before (the first of each start is kept), and
// rows that are not candles or rows (with the reason of the first). A
// start noted again is counted once. Whatever is noted is told by tell()
// or at the latest when the tally goes.
class PassedOver {
 public:
  enum class Kind { OffGrid, DoubledCandle, DoubledRow, NotACandle, NotARow };
  PassedOver() = default;
  PassedOver(const PassedOver&) = delete;
  PassedOver& operator=(const PassedOver&) = delete;
  ~PassedOver() { tell(); }

  // `start_time` as the row gives it (text, or ms); `reason` of a faulty row.
  void note(Kind kind, std::string_view topic, std::optional<std::string_view> start_time,
            std::string_view reason = {});
  void note(Kind kind, std::string_view topic, std::int64_t start_ms);
  // One warning per topic and kind noted since the last, in the order first
  // noted; the tally is then empty.
  void tell();

  static constexpr std::size_t kShown = 3;

 private:
  struct Tally {
    Kind kind;
    std::string topic;
    std::vector<std::string> starts;  // as noted, each once
    std::vector<std::pair<std::int64_t, std::string>> earliest;  // the kShown earliest that read (ms, text)
    std::string first_reason;
  };
  std::vector<Tally> tallies_;
};

}  // namespace orvane::runtime
