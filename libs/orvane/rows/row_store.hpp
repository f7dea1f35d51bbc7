#pragma once
// Rows held compactly: the field names of each distinct set of fields once,
// a row whose numbers and times can be held as numbers as those
// (packed_row.hpp), any other row's values back to back in large blocks; a
// row known by its number.
// JSON rows are read straight into a store while a `StoreScope` lives.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/rows/row.hpp"
#include "orvane/rows/candle_numbers.hpp"
#include "orvane/rows/packed_row.hpp"

namespace orvane::rows {

// The field names of stored rows, ascending, and where the time keys are.
// Shared, so that a text made from a row (see RowView) can keep its names.
struct RowLayout : std::enable_shared_from_this<RowLayout> {
  std::vector<std::string> names;
  std::int32_t start_time = -1;  // index of "start_time"; -1 when absent
  std::int32_t end_time = -1;    // index of "end_time"; -1 when absent
  std::int32_t volume = -1;      // index of "volume"; -1 when absent
  std::int32_t close = -1;       // index of "close"; -1 when absent
  // Unique in the process (never 0, never reused, unlike a layout's address
  // once its store is gone): equal ids mean equal names.
  std::uint64_t id = 0;
  std::uint32_t number = 0;  // its number in the store that made it
};

// What a packed row (packed_row.hpp) does not hold itself: its names, which
// of its fields are cells, and the texts of the others.
struct RowShape {
  const RowLayout* layout = nullptr;
  std::uint64_t cells = 0;   // bit k: field k is a cell (never a time)
  std::string texts;         // the other fields' texts back to back, in order
  std::vector<std::uint32_t> text_ends;
  std::uint32_t cell_count = 0;
  std::int32_t close_cell = -1;   // which cell holds "close"; -1: none
  std::int32_t volume_cell = -1;  // which cell holds "volume"; -1: none
};

// The room write_packed_texts takes for a row of `shape`.
std::size_t packed_text_room(const RowShape& shape) noexcept;
// Writes the texts of the packed row `packed` of `shape` back to back at
// `out` (packed_text_room bytes), and where each ends at `ends` (one per
// field).
void write_packed_texts(const RowShape& shape, const PackedHead* packed, char* out, std::uint32_t* ends) noexcept;

// The texts of a packed row, made when first asked for. Shared: a record
// given them keeps them (and the names) while it holds them.
struct RowText {
  std::vector<char> text;
  std::vector<std::uint32_t> ends;
  std::shared_ptr<const RowLayout> names;
};

// One stored row, valid as long as its store. The texts of a row held as
// text are the store's; those of a row held as numbers are made when first
// asked for and live as long as this view (and its copies): keep the view
// while using them.
class RowView {
 public:
  RowView(const RowLayout* layout, const char* text, const std::uint32_t* ends,
          const rows::CandleNumbers* numbers = nullptr) noexcept
      : layout_(layout), text_(text), ends_(ends), numbers_(numbers) {}
  RowView(const RowShape* shape, const PackedHead* packed) noexcept;

  std::size_t size() const noexcept { return layout_->names.size(); }
  // Field names in ascending order.
  const std::string& name(std::size_t k) const noexcept { return layout_->names[k]; }
  const std::vector<std::string>& names() const noexcept { return layout_->names; }
  std::string_view value(std::size_t k) const noexcept {
    if (ends_ == nullptr) make_text();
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
    if (size() == 0) return std::string_view();
    if (ends_ == nullptr) make_text();
    return std::string_view(text_, ends_[size() - 1]);
  }
  const std::uint32_t* ends() const noexcept {
    if (ends_ == nullptr) make_text();
    return ends_;
  }
  // A candle's start time, volume and close as read when it was stored;
  // none when the row has no "start_time" or "close", or a text the quick
  // readers do not take (see rows::quick_candle_numbers).
  const rows::CandleNumbers* candle_numbers() const noexcept {
    return packed_ != nullptr ? packed_numbers() : numbers_;
  }
  // Whether the row is held as numbers; then its times as they were read.
  bool packed() const noexcept { return packed_ != nullptr; }
  // A row held as numbers as it is held (null for a row held as text); both
  // live as long as the store.
  const PackedHead* packed_head() const noexcept { return packed_; }
  const RowShape* shape() const noexcept { return shape_; }
  std::optional<std::int64_t> held_start_ms() const noexcept {
    if (packed_ == nullptr) return std::nullopt;
    return packed_->start_ms;
  }
  std::optional<std::int64_t> held_end_ms() const noexcept {
    if (packed_ == nullptr) return std::nullopt;
    return packed_->start_ms + static_cast<std::int64_t>(packed_->duration_ms);
  }
  // What holds the texts of a row held as numbers (a RowText), made if not
  // yet; null for a row held as text (its texts are the store's).
  const std::shared_ptr<const void>& made_text() const noexcept {
    if (packed_ != nullptr && ends_ == nullptr) make_text();
    return made_;
  }
  Row to_row() const;
  friend bool operator==(const RowView& a, const RowView& b) noexcept;

 private:
  std::optional<std::string_view> known(std::int32_t k) const noexcept {
    if (k < 0) return std::nullopt;
    return value(static_cast<std::size_t>(k));
  }
  // Writes the texts of a packed row (a row held as text has its own).
  void make_text() const noexcept;
  const rows::CandleNumbers* packed_numbers() const noexcept;

  const RowLayout* layout_;
  mutable const char* text_;
  mutable const std::uint32_t* ends_;  // null until a packed row's texts are made
  const rows::CandleNumbers* numbers_ = nullptr;
  const PackedHead* packed_ = nullptr;
  const RowShape* shape_ = nullptr;
  bool quick_ = false;
  mutable bool numbers_read_ = false;
  mutable rows::CandleNumbers own_numbers_{};
  mutable std::shared_ptr<const void> made_;  // a RowText
};

// Append-only compact storage of rows; a row is known by its number (not
// dense: numbers say where a row lies). A row whose times and number fields
// a packed row holds exactly is held as one; any other as its texts.
class RowStore {
 public:
  RowStore();
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  std::size_t size() const noexcept { return count_; }
  std::uint32_t add(const Row& row);
  std::uint32_t add(const RowView& row);
  // A row given field by field, in any order; a repeated name keeps its last
  // value. `commit` stores it and returns its number.
  void field(std::string_view name, std::string_view value);
  std::uint32_t commit();
  void discard() noexcept;  // drops the fields given since the last commit
  // A row with the field names of `layout` (one of this store's, as a view
  // of its rows gives it), `values` one per name in their order: stored as
  // it stands, the texts read where they are.
  std::uint32_t add(const RowLayout& layout, std::span<const std::string_view> values);
  // The field names of a row, as its view gives them.
  const RowLayout& layout(std::uint32_t id) const noexcept {
    const Chunk& c = chunks_[id >> kSlotBits];
    if (c.width == 0) return *layout_at_[c.entries[id & kSlotMask].layout];
    const auto* head = reinterpret_cast<const PackedHead*>(c.words + std::size_t{id & kSlotMask} * c.width);
    return *shapes_[head->shape & kShapeMask]->layout;
  }
  // The times of a row held as numbers, as they were read when it was
  // stored (see RowView::held_start_ms); none for a row held as text.
  std::optional<std::pair<std::int64_t, std::int64_t>> held_times(std::uint32_t id) const noexcept {
    const Chunk& c = chunks_[id >> kSlotBits];
    if (c.width == 0) return std::nullopt;
    const auto* head = reinterpret_cast<const PackedHead*>(c.words + std::size_t{id & kSlotMask} * c.width);
    return std::pair{head->start_ms, head->start_ms + static_cast<std::int64_t>(head->duration_ms)};
  }

  RowView view(std::uint32_t id) const noexcept {
    const Chunk& c = chunks_[id >> kSlotBits];
    const std::uint32_t slot = id & kSlotMask;
    if (c.width == 0) {
      const Entry& e = c.entries[slot];
      return RowView(layout_at_[e.layout], e.text, ends_.data() + e.values, e.read ? &e.numbers : nullptr);
    }
    const auto* head = reinterpret_cast<const PackedHead*>(c.words + std::size_t{slot} * c.width);
    return RowView(shapes_[head->shape & kShapeMask].get(), head);
  }
  // The head of row `id` when it is held as numbers (its times at hand
  // without a view); null for a row held as text.
  const PackedHead* packed_head(std::uint32_t id) const noexcept {
    const Chunk& c = chunks_[id >> kSlotBits];
    if (c.width == 0) return nullptr;
    return reinterpret_cast<const PackedHead*>(c.words + std::size_t{id & kSlotMask} * c.width);
  }
  Row row(std::uint32_t id) const { return view(id).to_row(); }
  // Gives `into` the row's fields and texts, reusing its nodes and strings
  // when it holds the same field names.
  void fill(std::uint32_t id, Row& into) const;

  // Rows added from now on are numbered at or above what this returns, and
  // every row added before below it (numbers alone do not say which came
  // first: a row may go into a part-filled chunk opened earlier).
  std::uint32_t seal() noexcept;

  // Bytes held for rows (blocks, entries, shapes), for measures.
  std::size_t bytes() const noexcept;

  static constexpr unsigned kSlotBits = 12;
  static constexpr std::uint32_t kSlotMask = (std::uint32_t{1} << kSlotBits) - 1;
  static constexpr std::uint32_t kShapeMask = 0x7FFFFFFFu;
  static constexpr std::uint32_t kQuick = 0x80000000u;

 private:
  struct Entry {
    const char* text;      // in one of chunks_, which never move
    std::uint32_t values;  // index of the first value end in ends_
    std::uint32_t layout : 31;
    std::uint32_t read : 1;  // numbers holds the candle's numbers
    rows::CandleNumbers numbers;
  };
  // Up to 2^kSlotBits rows of one kind: entries of rows held as text
  // (width 0), or packed rows of `width` words each.
  struct Chunk {
    std::uint32_t width = 0;
    std::uint32_t used = 0;
    std::uint32_t room = 0;
    Entry* entries = nullptr;
    std::uint64_t* words = nullptr;
  };
  std::uint32_t layout_of(const std::vector<std::string_view>& names);
  char* reserve_text(std::size_t bytes);
  // The chunk to put the next row of `width` in, and the row's number.
  std::pair<Chunk*, std::uint32_t> slot_for(std::uint32_t width);
  std::uint32_t store(const std::vector<std::string_view>& names, std::span<const std::string_view> values);
  std::uint32_t store_in(std::uint32_t layout, std::span<const std::string_view> values);
  std::uint32_t store_text(std::uint32_t layout, std::span<const std::string_view> values);
  // The row as a packed row, when it is one; none stored otherwise.
  std::optional<std::uint32_t> store_packed(std::uint32_t layout, std::span<const std::string_view> values);
  std::optional<std::uint32_t> shape_of(std::uint32_t layout, std::uint64_t cells, std::uint32_t cell_count,
                                        std::span<const std::string_view> values);

  std::vector<std::shared_ptr<RowLayout>> layouts_;  // never moved: views point at them
  std::vector<const RowLayout*> layout_at_;  // by number: quicker to reach than through the shared pointers
  std::unordered_map<std::string, std::uint32_t> layout_ids_;  // names joined with NUL
  std::uint32_t last_layout_ = 0;
  std::vector<std::unique_ptr<RowShape>> shapes_;
  std::unordered_map<std::string, std::uint32_t> shape_ids_;  // layout, cells and texts
  std::uint32_t last_shape_ = std::numeric_limits<std::uint32_t>::max();
  // Memory for rows, the large blocks mapped from the system itself: they go
  // back to it with the store, whatever the allocator would keep (a run that
  // follows another then starts from what the first took, not above it).
  class Blocks {
   public:
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() { release(); }
    void* take(std::size_t bytes);
    void release() noexcept;
    std::size_t size() const noexcept { return taken_.size(); }

   private:
    struct Taken {
      void* at;
      std::size_t bytes;
      bool mapped;
    };
    std::vector<Taken> taken_;
  };
  Blocks memory_;  // every block below
  char* text_block_ = nullptr;  // the block values go into
  std::size_t text_blocks_ = 0;
  std::size_t chunk_used_ = 0;
  std::size_t chunk_size_ = 0;
  std::size_t text_bytes_ = 0;
  std::vector<std::uint32_t> ends_;
  std::vector<Chunk> chunks_;
  std::vector<std::int32_t> open_chunk_;  // by width: the chunk rows of that width go into; -1: none
  std::size_t count_ = 0;
  // The row being given field by field.
  std::vector<std::string> pending_names_;
  std::vector<std::string> pending_values_;
  std::size_t pending_ = 0;
  std::vector<std::string_view> scratch_names_;
  std::vector<std::string_view> scratch_values_;
  std::vector<number_text::Cell> scratch_cells_;
  std::string scratch_key_;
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
