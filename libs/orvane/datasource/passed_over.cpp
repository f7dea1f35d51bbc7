// The tally of the rows passed over and its warnings.
#include "orvane/datasource/passed_over.hpp"

#include <algorithm>
#include <iterator>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/row_times.hpp"

namespace orvane::datasource {

namespace {
constexpr std::string_view kTarget = "orvane::runtime";
}  // namespace

// Each kind and topic pair has one tally, made at its first note, so only that note's reason is
// kept and later ones are ignored. A start already in the tally changes nothing: what is counted
// is different start texts, not calls.
void PassedOver::note(Kind kind, std::string_view topic, std::optional<std::string_view> start_time,
                      std::string_view reason) {
  auto it = std::find_if(tallies_.begin(), tallies_.end(),
                         [&](const Tally& t) { return t.kind == kind && t.topic == topic; });
  if (it == tallies_.end()) {
    tallies_.push_back(Tally{kind, std::string(topic), {}, {}, std::string(reason)});
    it = std::prev(tallies_.end());
  }
  // Rows without a start share the text "(none)", so together they count once.
  std::string text(start_time.value_or("(none)"));
  if (std::find(it->starts.begin(), it->starts.end(), text) != it->starts.end()) return;
  // A start that can't be read as a time is still counted below, but has no place in the order of
  // the earliest.
  if (const auto ms = start_time ? read_signed_time(*start_time) : std::nullopt) {
    auto& e = it->earliest;
    // Inserting in order of time, then text, and dropping the last keeps the kShown smallest
    // whatever order the notes come in.
    e.emplace(std::upper_bound(e.begin(), e.end(), std::pair{*ms, text}), *ms, text);
    if (e.size() > kShown) e.pop_back();
  }
  // The move comes last because the search and the insertion above still read the text.
  it->starts.push_back(std::move(text));
}

void PassedOver::note(Kind kind, std::string_view topic, std::int64_t start_ms) {
  const std::string text = std::to_string(start_ms);
  note(kind, topic, std::optional<std::string_view>(text));
}

// Logs one warning per tally, in the order they were first noted.
void PassedOver::tell() {
  for (const Tally& t : tallies_) {
    const std::size_t n = t.starts.size();
    const bool one = n == 1;
    std::string times;
    for (const auto& [ms, text] : t.earliest) times += (times.empty() ? "" : ", ") + candle_time_text(text);
    // No start was readable. The front exists, since a new tally gets its first start in the same
    // call to note.
    if (times.empty()) times = candle_time_text(t.starts.front());
    // Unreadable starts count here too: two readable ones and a "(none)" give n = 3 and two times,
    // then ", ... (the first 2)".
    if (n > t.earliest.size() && !t.earliest.empty()) {
      times += (t.earliest.size() > 1 ? ", ... (the first " + std::to_string(t.earliest.size()) + ")" : ", ... (the first)");
    }
    const std::string count = std::to_string(n);
    std::string grid;  // "1m " of "candles-1m-BTC/USDT-bybit"
    // With dashes at 7 and 10 the length is 10 - 7 - 1 = 2, "1m"; without a second dash substr
    // runs to the topic's end.
    if (const auto dash = t.topic.find('-'); dash != std::string::npos) {
      grid = t.topic.substr(dash + 1, t.topic.find('-', dash + 1) - dash - 1) + " ";
    }
    std::string text;
    switch (t.kind) {
      case Kind::OffGrid:
        text = "The data service gave " + count + " candle" + (one ? "" : "s") + " of " + t.topic + " off " +
               (one ? "its " : "their ") + grid + "grid, which " + (one ? "is" : "are") + " not played: " + times;
        break;
      case Kind::DoubledCandle:
        text = "The data service gave two or more candles of " + t.topic + " at " + count + " start time" +
               (one ? "" : "s") + ": the first of each is kept: " + times;
        break;
      case Kind::DoubledRow:
        text = "The data service gave two or more rows of " + t.topic + " at " + count + " start time" +
               (one ? "" : "s") + ": the first of each is played: " + times;
        break;
      case Kind::NotACandle:
      case Kind::NotARow:
        text = "The data service gave " + count + (t.kind == Kind::NotACandle ? " candle" : " row") +
               (one ? "" : "s") + " of " + t.topic + " that " + (one ? "is not a" : "are not") +
               (t.kind == Kind::NotACandle ? " candle" : " row") + (one ? "" : "s") + ", skipped: " + times +
               " (the first: " + t.first_reason + ")";
        break;
    }
    LX_WARN(kTarget, text);
  }
  // Starts told of are forgotten, so one noted again later is counted and warned of anew.
  tallies_.clear();
}

}  // namespace orvane::datasource
