#pragma once
// The tally of the rows the engine passes over, told once per topic and kind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::datasource {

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

}  // namespace orvane::datasource
