#pragma once
// A stored row handed over with the store that holds it: a market record
// given one refers to its texts in place, keeping them alive, rather than
// copying them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/runtime/backtest_data.hpp"

namespace orvane::runtime {

class HeldRow {
 public:
  // Both must outlive this object (it is made for one call).
  HeldRow(const rows::RowView& row, const std::shared_ptr<rows::RowStore>& store) noexcept : row_(row), store_(store) {}
  std::size_t size() const noexcept { return row_.size(); }
  const std::string& name(std::size_t k) const noexcept { return row_.name(k); }
  std::string_view value(std::size_t k) const noexcept { return row_.value(k); }
  const std::vector<std::string>& names() const noexcept { return row_.names(); }
  std::uint64_t layout_id() const noexcept { return row_.layout_id(); }
  std::string_view text() const noexcept { return row_.text(); }
  const std::uint32_t* ends() const noexcept { return row_.ends(); }
  const rows::CandleNumbers* candle_numbers() const noexcept { return row_.candle_numbers(); }
  // A row held as numbers, as the store holds it (null otherwise), and the
  // store, which keeps it.
  const rows::PackedHead* packed_head() const noexcept { return row_.packed_head(); }
  const rows::RowShape* shape() const noexcept { return row_.shape(); }
  const std::shared_ptr<rows::RowStore>& store_holder() const noexcept { return store_; }
  // What keeps the texts and names alive: the texts made for a row held as
  // numbers (they keep its names), or the store of a row held as text.
  const std::shared_ptr<const void>& holder() const noexcept {
    if (const auto& made = row_.made_text()) return made;
    if (!store_held_) store_held_ = store_;
    return store_held_;
  }

 private:
  const rows::RowView& row_;
  const std::shared_ptr<rows::RowStore>& store_;
  mutable std::shared_ptr<const void> store_held_;  // store_, as holder() gives it
};

}  // namespace orvane::runtime
