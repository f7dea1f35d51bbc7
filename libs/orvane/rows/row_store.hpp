#pragma once
// Rows held compactly: the field names of each distinct set of fields once,
// each row's values back to back in large blocks, a row known by its number.
// JSON rows are read straight into a store while a `StoreScope` lives.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/rows/row.hpp"
#include "orvane/rows/candle_numbers.hpp"

namespace orvane::rows {

// The field names of stored rows, ascending, and where the time keys are.
struct RowLayout {
  std::vector<std::string> names;
  std::int32_t start_time = -1;  // index of "start_time"; -1 when absent
  std::int32_t end_time = -1;    // index of "end_time"; -1 when absent
  std::int32_t volume = -1;      // index of "volume"; -1 when absent
  std::int32_t close = -1;       // index of "close"; -1 when absent
  // Unique in the process (never 0, never reused, unlike a layout's address
  // once its store is gone): equal ids mean equal names.
  std::uint64_t id = 0;
};

// One stored row, valid as long as its store.
class RowView {
 public:
  RowView(const RowLayout* layout, const char* text, const std::uint32_t* ends,
          const rows::CandleNumbers* numbers = nullptr) noexcept
      : layout_(layout), text_(text), ends_(ends), numbers_(numbers) {}
  std::size_t size() const noexcept { return layout_->names.size(); }
  // Field names in ascending order.
  const std::string& name(std::size_t k) const noexcept { return layout_->names[k]; }
  const std::vector<std::string>& names() const noexcept { return layout_->names; }
  std::string_view value(std::size_t k) const noexcept {
    const std::uint32_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_ + begin, ends_[k] - begin);
  }
  std::optional<std::string_view> find(std::string_view field) const noexcept;
  std::optional<std::string_view> start_time() const noexcept { return known(layout_->start_time); }
  std::optional<std::string_view> end_time() const noexcept { return known(layout_->end_time); }
  const RowLayout& layout() const noexcept { return *layout_; }
  std::uint64_t layout_id() const noexcept { return layout_->id; }
  // All values back to back, and where each ends in that text.
  std::string_view text() const noexcept {
    return size() == 0 ? std::string_view() : std::string_view(text_, ends_[size() - 1]);
  }
  const std::uint32_t* ends() const noexcept { return ends_; }
  // A candle's start time, volume and close as read when it was stored;
  // none when the row has no "start_time" or "close", or a text the quick
  // readers do not take (see rows::quick_candle_numbers).
  const rows::CandleNumbers* candle_numbers() const noexcept { return numbers_; }
  Row to_row() const;
  friend bool operator==(const RowView& a, const RowView& b) noexcept;

 private:
  std::optional<std::string_view> known(std::int32_t k) const noexcept {
    if (k < 0) return std::nullopt;
    return value(static_cast<std::size_t>(k));
  }
  const RowLayout* layout_;
  const char* text_;
  const std::uint32_t* ends_;
  const rows::CandleNumbers* numbers_;
};

// Append-only compact storage of rows; a row is known by its number.
class RowStore {
 public:
  RowStore();
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  std::size_t size() const noexcept { return rows_.size(); }
  std::uint32_t add(const Row& row);
  std::uint32_t add(const RowView& row);
  // A row given field by field, in any order; a repeated name keeps its last
  // value. `commit` stores it and returns its number.
  void field(std::string_view name, std::string_view value);
  std::uint32_t commit();
  void discard() noexcept;  // drops the fields given since the last commit

  RowView view(std::uint32_t id) const noexcept {
    const Entry& e = rows_[id];
    return RowView(layout_at_[e.layout], e.text, ends_.data() + e.values, e.read ? &e.numbers : nullptr);
  }
  Row row(std::uint32_t id) const { return view(id).to_row(); }
  // Gives `into` the row's fields and texts, reusing its nodes and strings
  // when it holds the same field names.
  void fill(std::uint32_t id, Row& into) const;

 private:
  struct Entry {
    const char* text;      // in one of chunks_, which never move
    std::uint32_t values;  // index of the first value end in ends_
    std::uint32_t layout : 31;
    std::uint32_t read : 1;  // numbers holds the candle's numbers
    rows::CandleNumbers numbers;
  };
  std::uint32_t layout_of(const std::vector<std::string_view>& names);
  char* reserve_text(std::size_t bytes);
  std::uint32_t store(const std::vector<std::string_view>& names, const std::vector<std::string_view>& values);

  std::deque<RowLayout> layouts_;  // never moved: views point at them
  std::vector<const RowLayout*> layout_at_;  // by number: quicker to reach than through the deque
  std::unordered_map<std::string, std::uint32_t> layout_ids_;  // names joined with NUL
  std::uint32_t last_layout_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = 0;
  std::size_t chunk_size_ = 0;
  std::vector<std::uint32_t> ends_;
  std::vector<Entry> rows_;
  // The row being given field by field.
  std::vector<std::string> pending_names_;
  std::vector<std::string> pending_values_;
  std::size_t pending_ = 0;
  std::vector<std::string_view> scratch_names_;
  std::vector<std::string_view> scratch_values_;
};


// The store JSON rows are read into while a `StoreScope` lives on this
// thread: a `StoredRow` reads one JSON object of string members into it, a
// `RowList` a JSON array of them, with the JSON reader's own errors.
class StoreScope {
 public:
  explicit StoreScope(std::shared_ptr<RowStore> store);
  ~StoreScope();
  StoreScope(const StoreScope&) = delete;
  StoreScope& operator=(const StoreScope&) = delete;
  static const std::shared_ptr<RowStore>& current();

 private:
  std::shared_ptr<RowStore> previous_;
};
struct StoredRow {
  std::uint32_t id = 0;
};

}  // namespace orvane::rows

namespace lx_core::serde {
class Reader;
template <class T>
struct Codec;
template <>
struct Codec<orvane::rows::StoredRow> {
  static bool read(Reader& r, orvane::rows::StoredRow& out);
};
}  // namespace lx_core::serde
