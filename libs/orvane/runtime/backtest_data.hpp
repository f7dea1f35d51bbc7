#pragma once
// The data a backtest replays, as the backtest set-up prepares it and the
// playback consumes it. A record belongs to the run (the runtime) that
// prepared it; nothing here is process-wide.
//
// Rows are held compactly in a `RowStore` (rows/row_store.hpp). Lists
// of rows (`RowList`, `TaggedRows`) hold row numbers into a store that they
// share; the warm-up rows and the played rows of a set-up share one store.
// The lists read like vectors of rows, each element a fresh copy.
//
// The three texts form is the interchange form (binding, cache, tests):
//   datacount text   {"<topic key>": [ {row}, ... ], ...}
//   backtest text    [["<topic key>", {row}], ...] in play order
//   symbol-info text [[<pair>, <symbol information>], ...]

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lx_core/utils/error.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/rows/row_store.hpp"

namespace orvane::runtime {

// Walks a list by index, each element a copy made by the list's operator[].
template <class List, class Value>
class CopyIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;
  CopyIterator() = default;
  CopyIterator(const List* list, std::size_t i) : list_(list), i_(i) {}
  Value operator*() const { return (*list_)[i_]; }
  CopyIterator& operator++() {
    ++i_;
    return *this;
  }
  CopyIterator operator++(int) {
    auto c = *this;
    ++i_;
    return c;
  }
  difference_type operator-(const CopyIterator& o) const { return static_cast<difference_type>(i_ - o.i_); }
  bool operator==(const CopyIterator& o) const { return i_ == o.i_; }

 private:
  const List* list_ = nullptr;
  std::size_t i_ = 0;
};

// Rows of one store, read like a vector of rows.
class RowList {
 public:
  using const_iterator = CopyIterator<RowList, datasource::Row>;
  using iterator = const_iterator;
  using value_type = datasource::Row;

  RowList() = default;
  RowList(std::initializer_list<datasource::Row> rows);
  RowList(const datasource::Rows& rows);  // NOLINT: reads like the vector it replaces
  RowList(std::shared_ptr<rows::RowStore> store, std::vector<std::uint32_t> ids)
      : store_(std::move(store)), ids_(std::move(ids)) {}

  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }
  datasource::Row operator[](std::size_t i) const { return store_->row(ids_[i]); }
  datasource::Row front() const { return (*this)[0]; }
  datasource::Row back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  void push_back(const datasource::Row& row);

  rows::RowView view(std::size_t i) const noexcept { return store_->view(ids_[i]); }
  // The times of row `i` when it is held as numbers, read from its head
  // without a view; none for a row held as text.
  std::optional<std::pair<std::int64_t, std::int64_t>> held_times(std::size_t i) const noexcept {
    return store_->held_times(ids_[i]);
  }
  const std::vector<std::uint32_t>& ids() const noexcept { return ids_; }
  const std::shared_ptr<rows::RowStore>& store() const noexcept { return store_; }
  datasource::Rows to_rows() const;
  operator datasource::Rows() const { return to_rows(); }  // NOLINT

  // The same rows in the same order: the same row numbers of one store, or
  // rows of equal fields.
  friend bool operator==(const RowList& a, const RowList& b);

 private:
  std::shared_ptr<rows::RowStore> store_;
  std::vector<std::uint32_t> ids_;
};

// One row of the backtest window under the key it is played with: the
// configured candle topic, or the paginate-less form of a datasource topic.
struct TaggedRow {
  std::string topic;
  datasource::Row row;
  friend bool operator==(const TaggedRow&, const TaggedRow&) = default;
};

// The played rows: per row a topic number and a row number of one store.
class TaggedRows {
 public:
  struct Item {
    std::uint32_t topic;
    std::uint32_t row;
  };
  using const_iterator = CopyIterator<TaggedRows, TaggedRow>;
  using iterator = const_iterator;
  using value_type = TaggedRow;

  TaggedRows() = default;
  explicit TaggedRows(std::shared_ptr<rows::RowStore> store) : store_(std::move(store)) {}
  TaggedRows(std::initializer_list<TaggedRow> rows);

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  TaggedRow operator[](std::size_t i) const {
    return TaggedRow{topics_[items_[i].topic], store_->row(items_[i].row)};
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  void reserve(std::size_t n) { items_.reserve(n); }
  void push_back(const TaggedRow& row);
  // A row of this list's store under `topic`.
  void push_back(std::string_view topic, std::uint32_t row);

  const std::shared_ptr<rows::RowStore>& store() const noexcept { return store_; }
  const std::vector<std::string>& topics() const noexcept { return topics_; }
  const std::vector<Item>& items() const noexcept { return items_; }
  std::vector<Item>& items() noexcept { return items_; }
  const std::string& topic(std::size_t i) const noexcept { return topics_[items_[i].topic]; }
  rows::RowView view(std::size_t i) const noexcept { return store_->view(items_[i].row); }

  friend bool operator==(const TaggedRows& a, const TaggedRows& b);

 private:
  std::uint32_t topic_id(std::string_view topic);

  std::shared_ptr<rows::RowStore> store_;
  std::vector<std::string> topics_;
  std::vector<Item> items_;
};

using WarmupMap = std::unordered_map<std::string, RowList>;  // topic key -> warm-up rows

struct BacktestData {
  // Warm-up rows per topic key; every configured topic key is present, a
  // topic without warm-up rows with an empty list.
  WarmupMap datacount;
  // The rows of the window in play order: ascending "end_time", stable.
  TaggedRows rows;
  // The symbol-info text, handed to the engine unparsed: a JSON array of
  // [pair, symbol information] pairs, one per configured candle topic.
  std::string symbol_info;
};


// The warm-up rows as plain rows.
datasource::TopicMap to_topic_map(const WarmupMap& warmup);

// The three texts of `data`.
struct BacktestTexts {
  std::string datacount;
  std::string backtest;
  std::string symbol_info;
};
BacktestTexts write_backtest_texts(const BacktestData& data);

// Reads the three texts back. An absent datacount or backtest text fails
// with "Attempted to start backtest without requested data"; a text of the
// wrong shape with the JSON reader's error; an absent symbol-info text (looked
// at only after both others were read) with "SymbolInfo not retrieved for
// backtest".
lx_core::Res<BacktestData> read_backtest_texts(const std::optional<std::string>& datacount,
                                               const std::optional<std::string>& backtest,
                                               const std::optional<std::string>& symbol_info);

}  // namespace orvane::runtime

// Reader and Codec are declared with the row store's codec.
namespace lx_core::serde {
template <>
struct Codec<orvane::runtime::RowList> {
  static bool read(Reader& r, orvane::runtime::RowList& out);
};
}  // namespace lx_core::serde
