#pragma once
// The latest market data of one pair, built from one candle.

#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/rows/candle_numbers.hpp"
#include "orvane/rows/packed_row.hpp"
#include "orvane/rows/row_store.hpp"

namespace orvane::trader {

// One candle exactly as received: "start_time" (milliseconds), "open",
// "high", "low", "close", "volume", ...
using CandleData = std::map<std::string, std::string>;

// Where the fields a trader reads sit among a candle's fields (-1: absent).
struct CandleSlots {
  std::int32_t start_time = -1;
  std::int32_t end_time = -1;
  std::int32_t volume = -1;
  std::int32_t close = -1;
  std::int32_t open = -1;
  std::int32_t high = -1;
  std::int32_t low = -1;

  template <class Fields>
  static CandleSlots of(const Fields& fields) {
    CandleSlots s;
    const std::size_t n = fields.size();
    for (std::size_t k = 0; k < n; ++k) s.note(fields.name(k), static_cast<std::int32_t>(k));
    return s;
  }
  void note(std::string_view name, std::int32_t k) noexcept;
};

// One candle exactly as received, held compactly: the field names (ascending,
// kept while candles keep naming the same fields), the texts back to back in
// one block. A candle given with the storage that holds it (see assign) is
// referred to there, the storage kept alive, rather than copied; one held
// there as numbers (rows::PackedHead) is read from its numbers, its texts
// written only when asked for. The open, high and low are read as numbers
// once per candle, when first asked for.
class CandleRecord {
 public:
  enum class Price : std::uint8_t { Open, High, Low };

  CandleRecord() = default;
  CandleRecord(const CandleRecord& other);
  CandleRecord& operator=(const CandleRecord& other);
  CandleRecord(CandleRecord&&) noexcept = default;
  CandleRecord& operator=(CandleRecord&&) noexcept = default;

  bool has_value() const noexcept { return held_; }
  explicit operator bool() const noexcept { return held_; }
  std::size_t size() const noexcept { return count_; }
  std::string_view name(std::size_t k) const noexcept { return names_[k]; }
  std::string_view value(std::size_t k) const noexcept {
    if (ends_ == nullptr) make_packed_text();
    const std::uint32_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_ + begin, ends_[k] - begin);
  }
  const CandleSlots& slots() const noexcept { return slots_; }
  // The "start_time" of a candle held as numbers, as its text reads (the
  // row keeps it as an integer); none for one held as text, whose text is
  // to be read.
  std::optional<std::int64_t> held_start_ms() const noexcept {
    if (packed_ == nullptr || slots_.start_time < 0 || slots_.start_time != shape_->layout->start_time)
      return std::nullopt;
    return packed_->start_ms;
  }
  bool has(Price p) const noexcept { return held_ && slot(p) >= 0; }
  // The field as a number (the parser's message when it does not parse);
  // the field must be there (see has).
  lx_core::Result<double, std::string> price(Price p);

  // The candle as a map, or none before the first.
  std::optional<CandleData> to_map() const;

  // Whether `fields` names the fields held, in the same order. `layout`: an
  // identity of its names that never repeats for other names (0: unknown,
  // the names are compared).
  template <class Fields>
  bool same_names(const Fields& fields, std::uint64_t layout) const;
  // Takes the fields of `fields` (names ascending); `same`: what same_names
  // answered for them (the slots are found anew only when false). A
  // `Fields` whose holder() gives a shared owner of the storage its names(),
  // text() and ends() live in, is referred to in place; one whose
  // packed_head() gives a row held as numbers, with the shape() it has and
  // the store_holder() that keeps both, is referred to as numbers.
  template <class Fields>
  [[gnu::always_inline]] inline void assign(const Fields& fields, std::uint64_t layout, bool same);

  friend bool operator==(const CandleRecord& a, const CandleRecord& b);
  friend bool operator==(const CandleRecord& a, const CandleData& b);
  friend bool operator==(const CandleRecord& a, const std::optional<CandleData>& b);

 private:
  std::int32_t slot(Price p) const noexcept {
    return p == Price::Open ? slots_.open : p == Price::High ? slots_.high : slots_.low;
  }
  // Takes copies of the fields of `fields`.
  template <class Fields>
  void copy(const Fields& fields, bool same);
  // Reads the copies this record holds.
  // The texts of a candle referred to as numbers, written into made_text_.
  void make_packed_text() const noexcept;
  // The price in cell form when it is a plain decimal whose value is exact
  // from its digits (the value the text parses to); false otherwise.
  bool packed_price(std::int32_t k, double& out) const noexcept;
  void point_at_own() noexcept {
    packed_ = nullptr;
    names_ = own_names_.data();
    count_ = own_names_.size();
    text_ = own_text_.data();
    ends_ = own_ends_.data();
  }

  // What is read: this record's copies, or the storage `holder_` keeps.
  const std::string* names_ = nullptr;
  std::size_t count_ = 0;
  // Null for a candle referred to as numbers until its texts are written.
  mutable const char* text_ = nullptr;
  mutable const std::uint32_t* ends_ = nullptr;
  std::shared_ptr<const void> holder_;
  // A candle referred to as numbers, in the store holder_ keeps.
  const rows::PackedHead* packed_ = nullptr;
  const rows::RowShape* shape_ = nullptr;
  mutable std::vector<char> made_text_;
  mutable std::vector<std::uint32_t> made_ends_;
  std::vector<std::string> own_names_;
  std::vector<char> own_text_;
  std::vector<std::uint32_t> own_ends_;
  CandleSlots slots_;
  std::uint64_t layout_ = 0;
  bool held_ = false;
  std::uint8_t read_ = 0;  // one bit per Price read into prices_
  double prices_[3] = {0.0, 0.0, 0.0};
};

// "None" before the first candle, else "Some({"close": "..", ..})".
void debug_fmt(lx_core::fmt::DebugWriter& w, const CandleRecord& c);

struct MarketData {
  CandleRecord candle;               // empty until the first candle
  // The close of the moment's first candle (the finest): 0.0 before any.
  double last_price = 0.0;
  double last_volume = 0.0;
  // When the latest candle closed (its "end_time"; its "start_time" when it
  // has none): the time of what happens on it.
  lx_core::utils::time::UtcDateTime current_time{};
  // The (low, high) of the first candle that closed at `current_time` (in
  // play order, the finest of the moment), kept once a later candle closing
  // then took its place; none while the candle held is the moment's first.
  // Its close alone when it gives no range.
  std::optional<std::pair<double, double>> moment_first;

  // A blank record: no candle, prices 0.0, the given time.
  static MarketData blank(lx_core::utils::time::UtcDateTime at);

  // Builds a fresh record from one candle. Refuses a candle without
  // "start_time" ("Failed to parse start time from candle data"), with a
  // start time out of range ("Failed to parse timestamp from candle data"),
  // with an "end_time" that does not read or comes before the start,
  // without "close" ("update can only have candle data"), or with a number
  // that does not parse (the parser's message). The close must be a finite
  // number; a volume may be absent (0.0).
  static lx_core::Res<MarketData> apply_update(const CandleData& candle);

  // The same checks, applied to this record in place: on success it holds
  // the candle (reusing the storage of the one it held), on failure it is
  // left as it was.
  lx_core::Res<lx_core::Unit> assign_update(const CandleData& candle);

  // The same for a candle read in place: `Fields` offers size(), name(k)
  // and value(k), its names ascending like a CandleData's keys. A `Fields`
  // that also offers layout_id() (see CandleRecord::assign), text() (the
  // values back to back) and ends() (where each ends) is copied in one
  // piece; one whose candle_numbers() gives the numbers already read (see
  // rows::quick_candle_numbers) is not read again. The per-candle path of a
  // backtest.
  template <class Fields>
  lx_core::Res<lx_core::Unit> assign_fields(const Fields& fields);

 private:
  // The start time, end time, volume and close texts (null: absent) checked
  // and read into the numbers of this record.
  lx_core::Res<lx_core::Unit> assign_numbers(const std::string_view* start, const std::string_view* end,
                                             const std::string_view* volume, const std::string_view* close);
  // Called with the numbers of a new candle read, the old one still held:
  // keeps the range of the moment's first candle (see moment_first), and its
  // close as the price: a coarser candle closing at the same moment adds no
  // price of its own.
  void note_moment(lx_core::utils::time::UtcDateTime before, double close_before) {
    if (current_time != before || !candle) {
      moment_first.reset();
      return;
    }
    if (!moment_first) keep_moment_first(close_before);
    last_price = close_before;
  }
  void keep_moment_first(double close_before);
};

template <class Fields>
bool CandleRecord::same_names(const Fields& fields, std::uint64_t layout) const {
  if (!held_) return false;
  if (layout != 0 && layout == layout_) return true;
  const std::size_t n = fields.size();
  if (n != count_) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (std::string_view(names_[k]) != std::string_view(fields.name(k))) return false;
  return true;
}

template <class Fields>
void CandleRecord::assign(const Fields& fields, std::uint64_t layout, bool same) {
  const std::size_t n = fields.size();
  layout_ = layout;
  if (!same) slots_ = CandleSlots::of(fields);
  held_ = true;
  read_ = 0;
  if constexpr (requires {
                  { fields.packed_head() } -> std::convertible_to<const rows::PackedHead*>;
                  { fields.shape() } -> std::convertible_to<const rows::RowShape*>;
                  { fields.store_holder().get() } -> std::convertible_to<const void*>;
                }) {
    if (const rows::PackedHead* head = fields.packed_head()) {
      const auto& holder = fields.store_holder();
      if (holder_.get() != static_cast<const void*>(holder.get())) holder_ = holder;
      packed_ = head;
      shape_ = fields.shape();
      names_ = shape_->layout->names.data();
      count_ = n;
      text_ = nullptr;
      ends_ = nullptr;
      return;
    }
  }
  packed_ = nullptr;
  if constexpr (requires {
                  { fields.names().data() } -> std::convertible_to<const std::string*>;
                  { fields.text() } -> std::convertible_to<std::string_view>;
                  { fields.ends() } -> std::convertible_to<const std::uint32_t*>;
                  { fields.holder().get() } -> std::convertible_to<const void*>;
                }) {
    const auto& holder = fields.holder();
    if (holder_.get() != static_cast<const void*>(holder.get())) holder_ = holder;
    names_ = fields.names().data();
    count_ = n;
    text_ = fields.text().data();
    ends_ = fields.ends();
  } else {
    copy(fields, same);
  }
}

template <class Fields>
void CandleRecord::copy(const Fields& fields, bool same) {
  const std::size_t n = fields.size();
  if (holder_ || !same) {
    own_names_.clear();
    for (std::size_t k = 0; k < n; ++k) own_names_.emplace_back(fields.name(k));
  }
  if constexpr (requires {
                  { fields.text() } -> std::convertible_to<std::string_view>;
                  { fields.ends() } -> std::convertible_to<const std::uint32_t*>;
                }) {
    const std::string_view text = fields.text();
    own_text_.resize(text.size());
    if (!text.empty()) std::memcpy(own_text_.data(), text.data(), text.size());
    own_ends_.resize(n);
    if (n != 0) std::memcpy(own_ends_.data(), fields.ends(), n * sizeof(std::uint32_t));
  } else {
    own_text_.clear();
    own_ends_.clear();
    for (std::size_t k = 0; k < n; ++k) {
      const std::string_view v = fields.value(k);
      own_text_.insert(own_text_.end(), v.begin(), v.end());
      own_ends_.push_back(static_cast<std::uint32_t>(own_text_.size()));
    }
  }
  holder_.reset();
  point_at_own();
}

template <class Fields>
lx_core::Res<lx_core::Unit> MarketData::assign_fields(const Fields& fields) {
  std::uint64_t layout = 0;
  if constexpr (requires { fields.layout_id(); }) layout = fields.layout_id();
  const bool same = candle.same_names(fields, layout);
  if constexpr (requires {
                  { fields.candle_numbers() } -> std::convertible_to<const rows::CandleNumbers*>;
                }) {
    // Read when the candle was stored.
    if (const rows::CandleNumbers* read = fields.candle_numbers()) {
      const auto before = current_time;
      const double close_before = last_price;
      last_price = read->close;
      last_volume = read->volume;
      current_time = lx_core::utils::time::UtcDateTime{std::chrono::milliseconds(read->close_millis)};
      note_moment(before, close_before);
      candle.assign(fields, layout, same);
      return lx_core::Unit{};
    }
  }
  const CandleSlots slots = same ? candle.slots() : CandleSlots::of(fields);
  const auto text = [&fields](std::int32_t at, std::string_view& into) -> const std::string_view* {
    if (at < 0) return nullptr;
    into = fields.value(static_cast<std::size_t>(at));
    return &into;
  };
  std::string_view start, end, volume, close;
  const auto before = current_time;
  const double close_before = last_price;
  auto read = assign_numbers(text(slots.start_time, start), text(slots.end_time, end), text(slots.volume, volume),
                             text(slots.close, close));
  if (!read) return read;
  note_moment(before, close_before);
  candle.assign(fields, layout, same);
  return lx_core::Unit{};
}

}  // namespace orvane::trader

template <>
struct lx_core::serde::Describe<orvane::trader::MarketData> {
  using T = orvane::trader::MarketData;
  static constexpr std::string_view name = "MarketData";
  static constexpr auto fields =
      std::make_tuple(field<&T::candle>("candle"), field<&T::last_price>("last_price"),
                      field<&T::last_volume>("last_volume"), field<&T::current_time>("current_time"));
};
