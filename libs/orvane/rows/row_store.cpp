// The compact row store, and reading JSON rows straight into it.
#include "orvane/rows/row_store.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lx_core/serde/read.hpp"
#include "lx_core/utils/plain_number.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/rows/packed_text.hpp"

namespace orvane::rows {

// ------------------------------------------------------------------ RowView

namespace {

// The texts made for packed rows come from a few blocks per thread, each
// taken again once nothing else holds it: a run makes a row's texts for each
// row played without asking the allocator.
struct TextPool {
  static constexpr std::size_t kMost = 64;  // blocks kept; more are made and let go
  static constexpr std::size_t kTries = 8;  // blocks looked at before one is made
  std::vector<std::shared_ptr<RowText>> blocks;
  std::size_t next = 0;

  // A block nothing else holds, given to `into`.
  RowText* take(std::shared_ptr<const void>& into) {
    const std::size_t n = blocks.size();
    for (std::size_t i = 0; i < kTries && i < n; ++i) {
      std::shared_ptr<RowText>& b = blocks[next];
      next = next + 1 == n ? 0 : next + 1;
      if (b.use_count() == 1) {
        // The last holder let go on any thread: what it read comes before
        // what is written now.
        std::atomic_thread_fence(std::memory_order_acquire);
        into = b;
        return b.get();
      }
    }
    auto made = std::make_shared<RowText>();
    RowText* at = made.get();
    if (n < kMost) blocks.push_back(made);
    into = std::move(made);
    return at;
  }
};

thread_local TextPool g_text_pool;

using packed_text::digit_count;

}  // namespace

RowView::RowView(const RowShape* shape, const PackedHead* packed) noexcept
    : layout_(shape->layout), text_(nullptr), ends_(nullptr), packed_(packed), shape_(shape),
      quick_((packed->shape & RowStore::kQuick) != 0) {}

const CandleNumbers* RowView::packed_numbers() const noexcept {
  if (!quick_) return nullptr;
  if (!numbers_read_) {
    // The quick readers take the texts, which are the cells' own: their
    // values are the cells'.
    const number_text::Cell* cells = packed_cells(packed_);
    own_numbers_.close_millis = packed_->start_ms + static_cast<std::int64_t>(packed_->duration_ms);
    own_numbers_.close = number_text::plain_value(cells[shape_->close_cell]);
    own_numbers_.volume = shape_->volume_cell >= 0 ? number_text::plain_value(cells[shape_->volume_cell]) : 0.0;
    numbers_read_ = true;
  }
  return &own_numbers_;
}

std::size_t packed_text_room(const RowShape& shape) noexcept {
  // Each field's text is at most a cell's longest, or a kept text; the
  // writers take eight bytes at a time.
  return shape.texts.size() + shape.layout->names.size() * (number_text::kLongestText + 8) + 16;
}

void write_packed_texts(const RowShape& shape, const PackedHead* packed, char* out, std::uint32_t* ends) noexcept {
  packed_text::FieldWriter fields(shape, packed);
  const std::size_t n = shape.layout->names.size();
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    at += fields.write(out + at);
    ends[k] = static_cast<std::uint32_t>(at);
  }
}

void RowView::make_text() const noexcept {
  if (packed_ == nullptr) return;
  RowText* block = g_text_pool.take(made_);
  block->text.resize(packed_text_room(*shape_));
  block->ends.resize(layout_->names.size());
  write_packed_texts(*shape_, packed_, block->text.data(), block->ends.data());
  if (block->names.get() != layout_) block->names = layout_->shared_from_this();
  text_ = block->text.data();
  ends_ = block->ends.data();
}

std::optional<std::string_view> RowView::find(std::string_view field) const noexcept {
  const auto& names = layout_->names;
  auto it = std::lower_bound(names.begin(), names.end(), field,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == names.end() || *it != field) return std::nullopt;
  return value(static_cast<std::size_t>(it - names.begin()));
}

Row RowView::to_row() const {
  Row out;
  for (std::size_t k = 0; k < size(); ++k) out.emplace_hint(out.end(), name(k), value(k));
  return out;
}

bool operator==(const RowView& a, const RowView& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a.name(k) != b.name(k) || a.value(k) != b.value(k)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ RowStore

namespace {

// Values go into blocks that grow from a few KiB to a few MiB; a block is
// never moved, and the store frees them all at once.
constexpr std::size_t kFirstChunk = std::size_t{4} << 10;
constexpr std::size_t kLargestChunk = std::size_t{4} << 20;
constexpr std::size_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxLayouts = std::size_t{1} << 31;  // a row's layout number has 31 bits
// Rows of one kind go into chunks of 64 rows, then twice as many each time
// up to 2^kSlotBits.
constexpr std::uint32_t kFirstRoom = 64;
constexpr std::size_t kMaxChunks = std::size_t{1} << (32 - RowStore::kSlotBits);
// A row is held as numbers while the store has fewer shapes than this (rows
// whose other texts vary from row to row would each make one).
constexpr std::size_t kMostShapes = 4096;
constexpr std::size_t kMostCells = 64;

// Whether the quick readers (rows::quick_candle_numbers) take the texts of
// these times: digits alone (no sign), 18 at most, within the dates a
// market record takes.
bool quick_times(std::int64_t start, std::int64_t end) noexcept {
  namespace time = lx_core::utils::time;
  constexpr std::int64_t kEighteenDigits = 1'000'000'000'000'000'000;
  return start >= 0 && end < kEighteenDigits && start >= time::kMinDateTimeMillis &&
         end <= time::kMaxDateTimeMillis;
}

// Whether the quick decimal reader takes the text of `cell`: digits with a
// point between digits or none, no sign, 15 digits at most.
bool quick_decimal(number_text::Cell cell) noexcept {
  if ((cell & 0xF0u) != 0) return false;  // a sign or another kind
  const unsigned frac = number_text::fraction_digits(cell);
  const std::size_t digits = std::max<std::size_t>(digit_count(number_text::digits(cell)), frac + 1);
  return digits <= 15;
}

// A time as packed_time::read reads it; the usual one (9 to 16 digits, no
// sign, no leading zero) as two words of digits.
static_assert(std::endian::native == std::endian::little, "the word readers take the first byte as the lowest");
std::optional<std::int64_t> read_time(std::string_view text) noexcept {
  if (text.size() > 8 && text.size() <= 16 && text[0] != '0') {
    std::uint64_t v = 0;
    if (lx_core::utils::plain_number::nine_to_sixteen_digits(text.data(), text.size(), v))
      return static_cast<std::int64_t>(v);
  }
  return packed_time::read(text);
}

[[noreturn]] void too_large() { throw std::length_error("too many rows or too large a row for one row store"); }

// Blocks from this size on are mapped from the system.
constexpr std::size_t kMappedBlock = std::size_t{64} << 10;

}  // namespace

void* RowStore::Blocks::take(std::size_t bytes) {
  if (taken_.size() == taken_.capacity()) taken_.reserve(std::max<std::size_t>(16, taken_.size() * 2));
  if (bytes >= kMappedBlock) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    taken_.push_back({at, bytes, true});
    return at;
  }
  void* at = ::operator new(bytes);
  taken_.push_back({at, bytes, false});
  return at;
}

void RowStore::Blocks::release() noexcept {
  for (const Taken& t : taken_) {
    if (t.mapped) {
      ::munmap(t.at, t.bytes);
    } else {
      ::operator delete(t.at);
    }
  }
  std::vector<Taken>().swap(taken_);
}

RowStore::RowStore() = default;
RowStore::~RowStore() {
  // The allocator keeps what a large store frees for its own reuse, and
  // after its first big blocks come back it serves the next ones from that
  // kept memory: every further run in the process then adds its rows to the
  // peak. Give the memory of a large store back to the system.
  const bool large = chunk_size_ >= kLargestChunk || chunks_.size() > 16;
  memory_.release();
  std::vector<Chunk>().swap(chunks_);
  std::vector<std::uint32_t>().swap(ends_);
#if defined(__GLIBC__)
  if (large) ::malloc_trim(0);
#else
  (void)large;
#endif
}

std::size_t RowStore::bytes() const noexcept {
  std::size_t n = 0;
  for (const Chunk& c : chunks_) n += c.width == 0 ? c.room * sizeof(Entry) : std::size_t{c.room} * c.width * 8;
  n += text_bytes_;
  n += ends_.capacity() * sizeof(std::uint32_t);
  for (const auto& s : shapes_) n += sizeof(RowShape) + s->texts.capacity() + s->text_ends.capacity() * 4;
  return n;
}

std::uint32_t RowStore::layout_of(const std::vector<std::string_view>& names) {
  if (!layouts_.empty()) {
    const auto& last = layouts_[last_layout_]->names;
    if (last.size() == names.size() && std::equal(last.begin(), last.end(), names.begin())) return last_layout_;
  }
  std::string key;
  for (const auto& n : names) {
    key.append(n);
    key.push_back('\0');
  }
  auto [it, added] = layout_ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(layouts_.size()));
  if (added) {
    if (layouts_.size() >= kMaxLayouts) too_large();
    static std::atomic<std::uint64_t> last_id{0};
    auto layout = std::make_shared<RowLayout>();
    layout->id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
    layout->number = static_cast<std::uint32_t>(layouts_.size());
    layout->names.assign(names.begin(), names.end());
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == "start_time") layout->start_time = static_cast<std::int32_t>(k);
      if (names[k] == "end_time") layout->end_time = static_cast<std::int32_t>(k);
      if (names[k] == "volume") layout->volume = static_cast<std::int32_t>(k);
      if (names[k] == "close") layout->close = static_cast<std::int32_t>(k);
    }
    layout_at_.push_back(layout.get());
    layouts_.push_back(std::move(layout));
  }
  last_layout_ = it->second;
  return last_layout_;
}

char* RowStore::reserve_text(std::size_t bytes) {
  if (text_block_ == nullptr || chunk_size_ - chunk_used_ < bytes) {
    std::size_t size = text_block_ == nullptr ? kFirstChunk : std::min(chunk_size_ * 2, kLargestChunk);
    size = std::max(size, bytes);
    if (size > kMaxIndex || text_blocks_ >= kMaxIndex) too_large();
    text_block_ = static_cast<char*>(memory_.take(size));
    ++text_blocks_;
    chunk_size_ = size;
    chunk_used_ = 0;
    text_bytes_ += size;
  }
  char* at = text_block_ + chunk_used_;
  chunk_used_ += bytes;
  return at;
}

std::uint32_t RowStore::seal() noexcept {
  std::fill(open_chunk_.begin(), open_chunk_.end(), -1);
  if (chunks_.size() >= kMaxChunks) return std::numeric_limits<std::uint32_t>::max();  // no row can follow
  return static_cast<std::uint32_t>(chunks_.size() << kSlotBits);
}

std::pair<RowStore::Chunk*, std::uint32_t> RowStore::slot_for(std::uint32_t width) {
  if (open_chunk_.size() <= width) open_chunk_.resize(width + 1, -1);
  std::int32_t& open = open_chunk_[width];
  if (open < 0 || chunks_[static_cast<std::size_t>(open)].used == chunks_[static_cast<std::size_t>(open)].room) {
    if (chunks_.size() >= kMaxChunks) too_large();
    std::uint32_t room = kFirstRoom;
    if (open >= 0) room = std::min<std::uint32_t>(chunks_[static_cast<std::size_t>(open)].room * 2, kSlotMask + 1);
    Chunk c;
    c.width = width;
    c.room = room;
    if (width == 0) {
      c.entries = static_cast<Entry*>(memory_.take(std::size_t{room} * sizeof(Entry)));
    } else {
      c.words = static_cast<std::uint64_t*>(memory_.take(std::size_t{room} * width * sizeof(std::uint64_t)));
    }
    chunks_.push_back(c);
    open = static_cast<std::int32_t>(chunks_.size() - 1);
  }
  Chunk& c = chunks_[static_cast<std::size_t>(open)];
  const std::uint32_t id = (static_cast<std::uint32_t>(open) << kSlotBits) | c.used;
  ++c.used;
  ++count_;
  return {&c, id};
}

std::uint32_t RowStore::store_text(std::uint32_t layout, std::span<const std::string_view> values) {
  if (count_ >= kMaxIndex || ends_.size() + values.size() > kMaxIndex) too_large();
  std::size_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  if (bytes > kMaxIndex) too_large();
  Entry e{};
  e.layout = layout;
  e.values = static_cast<std::uint32_t>(ends_.size());
  char* at = reserve_text(bytes);
  e.text = at;
  std::uint32_t end = 0;
  for (const auto& v : values) {
    if (!v.empty()) std::memcpy(at + end, v.data(), v.size());
    end += static_cast<std::uint32_t>(v.size());
    ends_.push_back(end);
  }
  // A candle's numbers are read here once rather than each time it plays.
  const RowLayout& l = *layout_at_[layout];
  if (l.start_time >= 0 && l.close >= 0) {
    const std::string_view* volume = l.volume >= 0 ? &values[static_cast<std::size_t>(l.volume)] : nullptr;
    const std::string_view* ends_at = l.end_time >= 0 ? &values[static_cast<std::size_t>(l.end_time)] : nullptr;
    e.read = rows::quick_candle_numbers(values[static_cast<std::size_t>(l.start_time)], ends_at, volume,
                                        values[static_cast<std::size_t>(l.close)], e.numbers);
  }
  auto [chunk, id] = slot_for(0);
  chunk->entries[id & kSlotMask] = e;
  return id;
}

std::optional<std::uint32_t> RowStore::shape_of(std::uint32_t layout, std::uint64_t cells, std::uint32_t cell_count,
                                                std::span<const std::string_view> values) {
  const RowLayout& l = *layout_at_[layout];
  const auto other = [&](std::size_t k) {
    return static_cast<std::int32_t>(k) != l.start_time && static_cast<std::int32_t>(k) != l.end_time &&
           ((cells >> k) & 1u) == 0;
  };
  // Most rows have the shape of the row before them.
  if (last_shape_ < shapes_.size()) {
    const RowShape& last = *shapes_[last_shape_];
    if (last.layout == &l && last.cells == cells) {
      bool same = true;
      std::uint32_t begin = 0;
      const std::uint32_t* end = last.text_ends.data();
      for (std::size_t k = 0; k < values.size() && same; ++k) {
        if (!other(k)) continue;
        same = std::string_view(last.texts).substr(begin, *end - begin) == values[k];
        begin = *end++;
      }
      if (same) return last_shape_;
    }
  }
  // The key: the layout, the cells, then the other texts with their lengths.
  std::string& key = scratch_key_;
  key.assign(reinterpret_cast<const char*>(&layout), sizeof layout);
  key.append(reinterpret_cast<const char*>(&cells), sizeof cells);
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (static_cast<std::int32_t>(k) == l.start_time || static_cast<std::int32_t>(k) == l.end_time) continue;
    if ((cells >> k) & 1u) continue;
    const auto n = static_cast<std::uint32_t>(values[k].size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(values[k]);
  }
  if (auto it = shape_ids_.find(key); it != shape_ids_.end()) return last_shape_ = it->second;
  if (shapes_.size() >= kMostShapes) return std::nullopt;
  auto shape = std::make_unique<RowShape>();
  shape->layout = &l;
  shape->cells = cells;
  shape->cell_count = cell_count;
  const auto cell_at = [&](std::int32_t k) {
    if (k < 0 || ((cells >> k) & 1u) == 0) return -1;
    return std::popcount(cells & ((std::uint64_t{1} << k) - 1));
  };
  shape->close_cell = cell_at(l.close);
  shape->volume_cell = cell_at(l.volume);
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (static_cast<std::int32_t>(k) == l.start_time || static_cast<std::int32_t>(k) == l.end_time) continue;
    if ((cells >> k) & 1u) continue;
    shape->texts.append(values[k]);
    shape->text_ends.push_back(static_cast<std::uint32_t>(shape->texts.size()));
  }
  const auto id = static_cast<std::uint32_t>(shapes_.size());
  shapes_.push_back(std::move(shape));
  shape_ids_.emplace(key, id);
  return last_shape_ = id;
}

std::optional<std::uint32_t> RowStore::store_packed(std::uint32_t layout, std::span<const std::string_view> values) {
  const RowLayout& l = *layout_at_[layout];
  if (l.start_time < 0 || l.end_time < 0 || values.size() > kMostCells) return std::nullopt;
  const auto start = read_time(values[static_cast<std::size_t>(l.start_time)]);
  if (!start) return std::nullopt;
  const auto end = read_time(values[static_cast<std::size_t>(l.end_time)]);
  if (!end || *end < *start) return std::nullopt;
  const std::uint64_t duration = static_cast<std::uint64_t>(*end) - static_cast<std::uint64_t>(*start);
  if (duration > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::uint64_t cells = 0;
  std::vector<number_text::Cell>& cell_values = scratch_cells_;
  cell_values.clear();
  std::optional<number_text::Cell> close, volume;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (static_cast<std::int32_t>(k) == l.start_time || static_cast<std::int32_t>(k) == l.end_time) continue;
    // An empty text is kept among the texts: a cell would hold it as well,
    // but fields that are empty are seldom numbers.
    if (values[k].empty()) continue;
    if (const auto cell = number_text::encode(values[k])) {
      cells |= std::uint64_t{1} << k;
      cell_values.push_back(*cell);
      if (static_cast<std::int32_t>(k) == l.close) close = cell;
      if (static_cast<std::int32_t>(k) == l.volume) volume = cell;
    }
  }
  // A candle's numbers, when the quick readers take its texts and they are
  // cells: its view reads them from the cells.
  bool quick = false;
  if (close && (l.volume < 0 || volume)) {
    quick = quick_times(*start, *end) && quick_decimal(*close) && (l.volume < 0 || quick_decimal(*volume));
  }
  const auto cell_count = static_cast<std::uint32_t>(cell_values.size());
  const auto shape = shape_of(layout, cells, cell_count, values);
  if (!shape) return std::nullopt;
  if (count_ >= kMaxIndex) too_large();
  auto [chunk, id] = slot_for(2 + cell_count);
  std::uint64_t* words = chunk->words + std::size_t{id & kSlotMask} * chunk->width;
  PackedHead head;
  head.start_ms = *start;
  head.duration_ms = static_cast<std::uint32_t>(duration);
  head.shape = *shape | (quick ? kQuick : 0u);
  std::memcpy(words, &head, sizeof head);
  if (cell_count != 0) std::memcpy(words + 2, cell_values.data(), cell_count * sizeof(number_text::Cell));
  return id;
}

std::uint32_t RowStore::store(const std::vector<std::string_view>& names, std::span<const std::string_view> values) {
  return store_in(layout_of(names), values);
}

std::uint32_t RowStore::store_in(std::uint32_t layout, std::span<const std::string_view> values) {
  if (const auto id = store_packed(layout, values)) return *id;
  return store_text(layout, values);
}

std::uint32_t RowStore::add(const RowLayout& layout, std::span<const std::string_view> values) {
  if (layout.number >= layout_at_.size() || layout_at_[layout.number] != &layout) {
    throw std::invalid_argument("a row given with the field names of another store");
  }
  if (values.size() != layout.names.size()) throw std::invalid_argument("a row given with a value per name but not one for each");
  last_layout_ = layout.number;
  return store_in(layout.number, values);
}

std::uint32_t RowStore::add(const Row& row) {
  scratch_names_.clear();
  scratch_values_.clear();
  for (const auto& [name, value] : row) {
    scratch_names_.emplace_back(name);
    scratch_values_.emplace_back(value);
  }
  return store(scratch_names_, scratch_values_);
}

std::uint32_t RowStore::add(const RowView& row) {
  scratch_names_.clear();
  scratch_values_.clear();
  for (std::size_t k = 0; k < row.size(); ++k) {
    scratch_names_.emplace_back(row.name(k));
    scratch_values_.emplace_back(row.value(k));
  }
  return store(scratch_names_, scratch_values_);
}

void RowStore::field(std::string_view name, std::string_view value) {
  if (pending_ == pending_names_.size()) {
    pending_names_.emplace_back();
    pending_values_.emplace_back();
  }
  pending_names_[pending_].assign(name);
  pending_values_[pending_].assign(value);
  ++pending_;
}

void RowStore::discard() noexcept { pending_ = 0; }

std::uint32_t RowStore::commit() {
  scratch_names_.clear();
  scratch_values_.clear();
  const std::size_t n = pending_;
  pending_ = 0;
  // Most rows name the fields of the row before them.
  if (!layouts_.empty()) {
    const auto& last = layouts_[last_layout_]->names;
    if (last.size() == n && std::equal(last.begin(), last.end(), pending_names_.begin())) {
      for (std::size_t k = 0; k < n; ++k) {
        scratch_names_.emplace_back(last[k]);
        scratch_values_.emplace_back(pending_values_[k]);
      }
      return store(scratch_names_, scratch_values_);
    }
  }
  bool ascending = true;
  for (std::size_t k = 1; k < n && ascending; ++k) ascending = pending_names_[k - 1] < pending_names_[k];
  if (ascending) {
    for (std::size_t k = 0; k < n; ++k) {
      scratch_names_.emplace_back(pending_names_[k]);
      scratch_values_.emplace_back(pending_values_[k]);
    }
    return store(scratch_names_, scratch_values_);
  }
  // Names out of order or repeated: the last value of a name wins.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pending_names_[a] < pending_names_[b]; });
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = order[i];
    if (i + 1 < n && pending_names_[order[i + 1]] == pending_names_[k]) continue;
    scratch_names_.emplace_back(pending_names_[k]);
    scratch_values_.emplace_back(pending_values_[k]);
  }
  return store(scratch_names_, scratch_values_);
}

void RowStore::fill(std::uint32_t id, Row& into) const {
  const RowView v = view(id);
  if (into.size() == v.size()) {
    std::size_t k = 0;
    auto it = into.begin();
    for (; it != into.end() && it->first == v.name(k); ++it) ++k;
    if (it == into.end()) {
      k = 0;
      for (auto& entry : into) entry.second.assign(v.value(k++));
      return;
    }
  }
  into.clear();
  for (std::size_t k = 0; k < v.size(); ++k) into.emplace_hint(into.end(), v.name(k), v.value(k));
}


// ------------------------------------------------------------------ reading

namespace {
thread_local std::shared_ptr<RowStore> g_scope_store;
}  // namespace

StoreScope::StoreScope(std::shared_ptr<RowStore> store) : previous_(std::move(g_scope_store)) {
  g_scope_store = std::move(store);
}
StoreScope::~StoreScope() { g_scope_store = std::move(previous_); }
const std::shared_ptr<RowStore>& StoreScope::current() { return g_scope_store; }

namespace {

// A member's text as read: a view that lives until the next read.
struct TextView {
  std::string_view text;
};

// The members of a JSON object, handed to the store as the map reader finds
// them (the store copies both texts at once).
struct FieldSink {
  using mapped_type = TextView;
  RowStore* store;
  void insert_or_assign(const std::string& name, TextView value) { store->field(name, value.text); }
};

}  // namespace

}  // namespace orvane::rows

template <>
struct lx_core::serde::Codec<orvane::rows::TextView> {
  static bool read(Reader& r, orvane::rows::TextView& out) {
    return detail::read_string_view(r, out.text, "a string");
  }
};


namespace lx_core::serde {

bool Codec<orvane::rows::StoredRow>::read(Reader& r, orvane::rows::StoredRow& out) {
  orvane::rows::RowStore& store = *orvane::rows::StoreScope::current();
  orvane::rows::FieldSink fields{&store};
  if (!detail::read_string_map(r, fields)) {
    store.discard();
    return false;
  }
  out.id = store.commit();
  return true;
}


}  // namespace lx_core::serde
