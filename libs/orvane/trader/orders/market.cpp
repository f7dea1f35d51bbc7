/*
 * Turns a candle's named texts into the numbers a trader works with, and keeps the candle itself
 * in one of three forms: its own copies, texts in shared storage, or a row of numbers in shared
 * storage. A map update is wrapped as an indexed field list and handed to the shared update
 * template, which has the numbers checked first, then settles the moment's first range while the
 * old candle is still held, and replaces the candle last. Prices and packed texts are produced on
 * demand and cached in the record, so a cached value holds for the current candle alone.
 */
#include "orvane/trader/orders/market.hpp"

#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/plain_number.hpp"

namespace orvane::trader {

namespace de = lx_core::utils::deserializer;

// Names match exactly, and other names leave the slots as they are. Fields ordered close, high,
// low, start_time give close 0, high 1, low 2 and start_time 3.
void CandleSlots::note(std::string_view name, std::int32_t k) noexcept {
  if (name == "start_time") start_time = k;
  else if (name == "end_time") end_time = k;
  else if (name == "volume") volume = k;
  else if (name == "close") close = k;
  else if (name == "open") open = k;
  else if (name == "high") high = k;
  else if (name == "low") low = k;
}

CandleRecord::CandleRecord(const CandleRecord& other)
    : names_(other.names_),
      count_(other.count_),
      text_(other.text_),
      ends_(other.ends_),
      holder_(other.holder_),
      packed_(other.packed_),
      shape_(other.shape_),
      made_text_(other.made_text_),
      made_ends_(other.made_ends_),
      own_names_(other.own_names_),
      own_text_(other.own_text_),
      own_ends_(other.own_ends_),
      slots_(other.slots_),
      layout_(other.layout_),
      held_(other.held_),
      read_(other.read_),
      prices_{other.prices_[0], other.prices_[1], other.prices_[2]} {
  // The pointers copied above still aim into the other record's buffers, so a record without a
  // holder must be pointed at its own. Texts in shared storage need no change, because the copied
  // holder keeps them alive.
  if (!holder_) {
    point_at_own();
  } else if (packed_ != nullptr) {
    // Its own copy of the texts, if they were written.
    text_ = other.ends_ != nullptr ? made_text_.data() : nullptr;
    // A null here tells value() that the texts are still to be written, so it has to stay null in
    // the copy.
    ends_ = other.ends_ != nullptr ? made_ends_.data() : nullptr;
  }
}

// Runs from value() while ends_ is null. The buffers are mutable so that a const read can fill
// them, and they are reused by later packed candles.
void CandleRecord::make_packed_text() const noexcept {
  if (packed_ == nullptr) return;
  made_text_.resize(rows::packed_text_room(*shape_));
  made_ends_.resize(count_);
  rows::write_packed_texts(*shape_, packed_, made_text_.data(), made_ends_.data());
  text_ = made_text_.data();
  ends_ = made_ends_.data();
}

bool CandleRecord::packed_price(std::int32_t k, double& out) const noexcept {
  namespace nt = rows::number_text;
  const std::uint64_t cells = shape_->cells;
  if (((cells >> k) & 1u) == 0) return false;
  // Cells are stored just for fields whose bit is set, so the index is the number of set bits
  // below k. With cells 0b1011 and k = 3, the mask 0b111 leaves 0b011, which gives index 2.
  const nt::Cell cell = rows::packed_cells(packed_)[std::popcount(cells & ((std::uint64_t{1} << k) - 1))];
  // Below 2^53 the digits are exact, and so is one division by an exact
  // power of ten: the correctly rounded value, as the text's parser gives.
  if (nt::kind(cell) != 0 || nt::digits(cell) >= (std::uint64_t{1} << 53)) return false;
  const double v = nt::plain_value(cell);
  out = nt::negative(cell) ? -v : v;
  return true;
}

CandleRecord& CandleRecord::operator=(const CandleRecord& other) {
  // A moved record keeps reading the buffers it took over.
  if (this != &other) *this = CandleRecord(other);
  // The copy is completed before anything here changes, so a copy that throws leaves this record
  // as it was.
  return *this;
}

lx_core::Result<double, std::string> CandleRecord::price(Price p) {
  // Open, High and Low take bits 1, 2 and 4; assign() clears them for each new candle.
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(p));
  if (read_ & bit) return prices_[static_cast<std::size_t>(p)];
  if (packed_ != nullptr) {
    if (double v = 0; packed_price(slot(p), v)) {
      prices_[static_cast<std::size_t>(p)] = v;
      read_ |= bit;
      return v;
    }
  }
  // Reached for text candles and for packed cells that packed_price turned down. Just a successful
  // parse is cached, so a bad text gives its message again on each call.
  auto v = de::parse_float_text(value(static_cast<std::size_t>(slot(p))));
  if (v) {
    prices_[static_cast<std::size_t>(p)] = *v;
    read_ |= bit;
  }
  return v;
}

std::optional<CandleData> CandleRecord::to_map() const {
  if (!held_) return std::nullopt;
  CandleData m;
  // The names ascend, so each entry belongs at the end and the hint spares a search.
  for (std::size_t k = 0; k < size(); ++k) m.emplace_hint(m.end(), name(k), value(k));
  return m;
}

// Texts are compared, not numbers: "1.0" and "1.00" differ, while the form each record is held in
// makes no difference.
bool operator==(const CandleRecord& a, const CandleRecord& b) {
  if (a.held_ != b.held_ || a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a.name(k) != b.name(k) || a.value(k) != b.value(k)) return false;
  return true;
}

bool operator==(const CandleRecord& a, const CandleData& b) {
  if (!a.held_ || a.size() != b.size()) return false;
  std::size_t k = 0;
  // The map iterates in ascending key order, the order the record's names are in, so one index
  // walks both.
  for (const auto& [name, text] : b) {
    if (a.name(k) != name || a.value(k) != text) return false;
    ++k;
  }
  return true;
}

bool operator==(const CandleRecord& a, const std::optional<CandleData>& b) {
  if (!b) return !a.held_;
  return a == *b;
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const CandleRecord& c) { w.value(c.to_map()); }

void MarketData::keep_moment_first(double close_before) {
  std::pair<double, double> range{close_before, close_before};
  // Without both fields, or when one does not parse or low exceeds high, the range stays the close
  // alone: a close of 100 gives (100, 100).
  if (candle.has(CandleRecord::Price::Low) && candle.has(CandleRecord::Price::High)) {
    const auto l = candle.price(CandleRecord::Price::Low);
    const auto h = candle.price(CandleRecord::Price::High);
    if (l && h && *l <= *h) range = {*l, *h};
  }
  moment_first = range;
}

MarketData MarketData::blank(lx_core::utils::time::UtcDateTime at) {
  MarketData m;
  m.current_time = at;
  return m;
}

namespace {

// A decimal text the quick reader did not take, read into `out` by the
// general one; its message when it does not parse.
std::optional<std::string> read_decimal(std::string_view text, double& out) {
  auto parsed = de::parse_float_text(text);
  if (!parsed) return std::move(parsed).error();
  out = *parsed;
  return std::nullopt;
}

}  // namespace

// Everything is read into locals and the members are set at the very end, so a refusal at any step
// leaves the record unchanged.
lx_core::Res<lx_core::Unit> MarketData::assign_numbers(const std::string_view* start, const std::string_view* end,
                                                       const std::string_view* volume,
                                                       const std::string_view* close) {
  namespace time = lx_core::utils::time;
  if (start == nullptr) return lx_core::err(lx_core::Error("Failed to parse start time from candle data"));
  std::int64_t millis = 0;
  if (!lx_core::utils::plain_number::unsigned_digits(*start, millis)) {
    auto parsed = de::parse_signed_text(*start, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max());
    if (!parsed) return lx_core::err(lx_core::Error(parsed.error()));
    millis = *parsed;
  }
  if (millis < time::kMinDateTimeMillis || millis > time::kMaxDateTimeMillis)
    return lx_core::err(lx_core::Error("Failed to parse timestamp from candle data"));
  // A candle without an end time counts as closing at its start.
  std::int64_t closes = millis;
  if (end != nullptr) {
    if (!lx_core::utils::plain_number::unsigned_digits(*end, closes)) {
      auto parsed = de::parse_signed_text(*end, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max());
      if (!parsed) return lx_core::err(lx_core::Error("Failed to parse end time from candle data: " + parsed.error()));
      closes = *parsed;
    }
    // No lower bound is needed: the start is already in range, and the next check refuses an end
    // before it. Equal times pass.
    if (closes > time::kMaxDateTimeMillis)
      return lx_core::err(lx_core::Error("Failed to parse end time from candle data"));
    if (closes < millis)
      return lx_core::err(lx_core::Error("Candle ends before it starts: end_time " + std::string(*end) +
                                         ", start_time " + std::string(*start)));
  }
  const time::UtcDateTime at{std::chrono::milliseconds(closes)};

  double vol = 0.0;
  if (volume != nullptr && !lx_core::utils::plain_number::short_decimal(*volume, vol))
    if (auto failed = read_decimal(*volume, vol)) return lx_core::err(lx_core::Error(std::move(*failed)));
  if (close == nullptr) return lx_core::err(lx_core::Error("update can only have candle data"));
  double price = 0.0;
  if (!lx_core::utils::plain_number::short_decimal(*close, price))
    if (auto failed = read_decimal(*close, price)) return lx_core::err(lx_core::Error(std::move(*failed)));
  // A close of NaN or infinity would price every order placed on it.
  if (!std::isfinite(price))
    return lx_core::err(lx_core::Error("Candle close is not a finite number: " + std::string(*close)));
  last_price = price;
  last_volume = vol;
  current_time = at;
  return lx_core::Unit{};
}

namespace {

// A candle map read field by field, in key order.
class MapFields {
 public:
  // Holds views into the map, which must outlive this object. The vector supplies the access by
  // position that a map lacks.
  explicit MapFields(const CandleData& candle) {
    fields_.reserve(candle.size());
    for (const auto& [name, text] : candle) fields_.emplace_back(name, text);
  }
  std::size_t size() const noexcept { return fields_.size(); }
  std::string_view name(std::size_t k) const noexcept { return fields_[k].first; }
  std::string_view value(std::size_t k) const noexcept { return fields_[k].second; }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> fields_;
};

}  // namespace

lx_core::Res<MarketData> MarketData::apply_update(const CandleData& candle) {
  // No candle is held yet, so the update leaves moment_first empty.
  MarketData m;
  auto read = m.assign_update(candle);
  if (!read) return lx_core::err(std::move(read).error());
  return m;
}

lx_core::Res<lx_core::Unit> MarketData::assign_update(const CandleData& candle) {
  // The temporary lasts until the call returns, and the record copies names and texts from it, so
  // no view is left behind.
  return assign_fields(MapFields(candle));
}

}  // namespace orvane::trader
