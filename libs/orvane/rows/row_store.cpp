// The compact row store, and reading JSON rows straight into it.
#include "orvane/rows/row_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lx_core/serde/read.hpp"

namespace orvane::rows {

// ------------------------------------------------------------------ RowView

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

[[noreturn]] void too_large() { throw std::length_error("too many rows or too large a row for one row store"); }

}  // namespace

RowStore::RowStore() = default;
RowStore::~RowStore() {
  // The allocator keeps what a large store frees for its own reuse, and
  // after its first big blocks come back it serves the next ones from that
  // kept memory: every further run in the process then adds its rows to the
  // peak. Give the memory of a large store back to the system.
  const bool large = chunk_size_ >= kLargestChunk;
  chunks_.clear();
  chunks_.shrink_to_fit();
  std::vector<std::uint32_t>().swap(ends_);
  std::vector<Entry>().swap(rows_);
#if defined(__GLIBC__)
  if (large) ::malloc_trim(0);
#else
  (void)large;
#endif
}

std::uint32_t RowStore::layout_of(const std::vector<std::string_view>& names) {
  if (!layouts_.empty()) {
    const auto& last = layouts_[last_layout_].names;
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
    RowLayout layout;
    layout.id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
    layout.names.assign(names.begin(), names.end());
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == "start_time") layout.start_time = static_cast<std::int32_t>(k);
      if (names[k] == "end_time") layout.end_time = static_cast<std::int32_t>(k);
      if (names[k] == "volume") layout.volume = static_cast<std::int32_t>(k);
      if (names[k] == "close") layout.close = static_cast<std::int32_t>(k);
    }
    layouts_.push_back(std::move(layout));
    layout_at_.push_back(&layouts_.back());
  }
  last_layout_ = it->second;
  return last_layout_;
}

char* RowStore::reserve_text(std::size_t bytes) {
  if (chunks_.empty() || chunk_size_ - chunk_used_ < bytes) {
    std::size_t size = chunks_.empty() ? kFirstChunk : std::min(chunk_size_ * 2, kLargestChunk);
    size = std::max(size, bytes);
    if (size > kMaxIndex || chunks_.size() >= kMaxIndex) too_large();
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    chunk_size_ = size;
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  chunk_used_ += bytes;
  return at;
}

std::uint32_t RowStore::store(const std::vector<std::string_view>& names, const std::vector<std::string_view>& values) {
  if (rows_.size() >= kMaxIndex || ends_.size() + values.size() > kMaxIndex) too_large();
  std::size_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  if (bytes > kMaxIndex) too_large();
  const std::uint32_t layout = layout_of(names);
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
  const RowLayout& l = layouts_[layout];
  if (l.start_time >= 0 && l.close >= 0) {
    const std::string_view* volume = l.volume >= 0 ? &values[static_cast<std::size_t>(l.volume)] : nullptr;
    const std::string_view* ends_at = l.end_time >= 0 ? &values[static_cast<std::size_t>(l.end_time)] : nullptr;
    e.read = rows::quick_candle_numbers(values[static_cast<std::size_t>(l.start_time)], ends_at, volume,
                                          values[static_cast<std::size_t>(l.close)], e.numbers);
  }
  rows_.push_back(e);
  return static_cast<std::uint32_t>(rows_.size() - 1);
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
    const auto& last = layouts_[last_layout_].names;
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
