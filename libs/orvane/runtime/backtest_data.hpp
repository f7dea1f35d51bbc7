#pragma once
// The data a backtest replays, as the backtest set-up prepares it and the
// playback consumes it. A record belongs to the run (the runtime) that
// prepared it; nothing here is process-wide.
//
// Rows are held compactly in a `RowStore`: the field names of each distinct
// set of fields once, each row's values back to back in large blocks. Lists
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
#include <deque>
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
#include "orvane/trader/candle_numbers.hpp"

namespace orvane::runtime {

using Row = datasource::Row;            // field name -> text
using Rows = datasource::Rows;
using TopicMap = datasource::TopicMap;  // topic key -> rows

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
          const trader::CandleNumbers* numbers = nullptr) noexcept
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
  // readers do not take (see trader::quick_candle_numbers).
  const trader::CandleNumbers* candle_numbers() const noexcept { return numbers_; }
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
  const trader::CandleNumbers* numbers_;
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
    trader::CandleNumbers numbers;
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
  using const_iterator = CopyIterator<RowList, Row>;
  using iterator = const_iterator;
  using value_type = Row;

  RowList() = default;
  RowList(std::initializer_list<Row> rows);
  RowList(const Rows& rows);  // NOLINT: reads like the vector it replaces
  RowList(std::shared_ptr<RowStore> store, std::vector<std::uint32_t> ids)
      : store_(std::move(store)), ids_(std::move(ids)) {}

  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }
  Row operator[](std::size_t i) const { return store_->row(ids_[i]); }
  Row front() const { return (*this)[0]; }
  Row back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  void push_back(const Row& row);

  RowView view(std::size_t i) const noexcept { return store_->view(ids_[i]); }
  const std::vector<std::uint32_t>& ids() const noexcept { return ids_; }
  const std::shared_ptr<RowStore>& store() const noexcept { return store_; }
  Rows to_rows() const;
  operator Rows() const { return to_rows(); }  // NOLINT

  // The same rows in the same order: the same row numbers of one store, or
  // rows of equal fields.
  friend bool operator==(const RowList& a, const RowList& b);

 private:
  std::shared_ptr<RowStore> store_;
  std::vector<std::uint32_t> ids_;
};

// One row of the backtest window under the key it is played with: the
// configured candle topic, or the paginate-less form of a datasource topic.
struct TaggedRow {
  std::string topic;
  Row row;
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
  explicit TaggedRows(std::shared_ptr<RowStore> store) : store_(std::move(store)) {}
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

  const std::shared_ptr<RowStore>& store() const noexcept { return store_; }
  const std::vector<std::string>& topics() const noexcept { return topics_; }
  const std::vector<Item>& items() const noexcept { return items_; }
  std::vector<Item>& items() noexcept { return items_; }
  const std::string& topic(std::size_t i) const noexcept { return topics_[items_[i].topic]; }
  RowView view(std::size_t i) const noexcept { return store_->view(items_[i].row); }

  friend bool operator==(const TaggedRows& a, const TaggedRows& b);

 private:
  std::uint32_t topic_id(std::string_view topic);

  std::shared_ptr<RowStore> store_;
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

// The warm-up rows as plain rows.
TopicMap to_topic_map(const WarmupMap& warmup);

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

namespace lx_core::serde {
class Reader;
template <class T>
struct Codec;
template <>
struct Codec<orvane::runtime::StoredRow> {
  static bool read(Reader& r, orvane::runtime::StoredRow& out);
};
template <>
struct Codec<orvane::runtime::RowList> {
  static bool read(Reader& r, orvane::runtime::RowList& out);
};
}  // namespace lx_core::serde
