#include "orvane/runtime/backtest_data.hpp"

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
#include "lx_core/serde/write.hpp"
#include "orvane/trader/candle_numbers.hpp"

namespace orvane::runtime {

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
    e.read = trader::quick_candle_numbers(values[static_cast<std::size_t>(l.start_time)], ends_at, volume,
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

// ------------------------------------------------------------------ lists

RowList::RowList(std::initializer_list<Row> rows) : store_(std::make_shared<RowStore>()) {
  ids_.reserve(rows.size());
  for (const auto& r : rows) ids_.push_back(store_->add(r));
}

RowList::RowList(const Rows& rows) : store_(std::make_shared<RowStore>()) {
  ids_.reserve(rows.size());
  for (const auto& r : rows) ids_.push_back(store_->add(r));
}

void RowList::push_back(const Row& row) {
  if (!store_) store_ = std::make_shared<RowStore>();
  ids_.push_back(store_->add(row));
}

Rows RowList::to_rows() const {
  Rows out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(view(i).to_row());
  return out;
}

bool operator==(const RowList& a, const RowList& b) {
  if (a.size() != b.size()) return false;
  const bool one_store = a.store() == b.store();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (one_store && a.ids()[i] == b.ids()[i]) continue;  // the same row
    if (!(a.view(i) == b.view(i))) return false;
  }
  return true;
}

TaggedRows::TaggedRows(std::initializer_list<TaggedRow> rows) : store_(std::make_shared<RowStore>()) {
  items_.reserve(rows.size());
  for (const auto& r : rows) push_back(r);
}

std::uint32_t TaggedRows::topic_id(std::string_view topic) {
  if (!items_.empty() && topics_[items_.back().topic] == topic) return items_.back().topic;
  for (std::size_t i = 0; i < topics_.size(); ++i) {
    if (topics_[i] == topic) return static_cast<std::uint32_t>(i);
  }
  topics_.emplace_back(topic);
  return static_cast<std::uint32_t>(topics_.size() - 1);
}

void TaggedRows::push_back(const TaggedRow& row) {
  if (!store_) store_ = std::make_shared<RowStore>();
  const std::uint32_t id = store_->add(row.row);
  items_.push_back(Item{topic_id(row.topic), id});
}

void TaggedRows::push_back(std::string_view topic, std::uint32_t row) { items_.push_back(Item{topic_id(topic), row}); }

bool operator==(const TaggedRows& a, const TaggedRows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.topic(i) != b.topic(i) || !(a.view(i) == b.view(i))) return false;
  }
  return true;
}

TopicMap to_topic_map(const WarmupMap& warmup) {
  TopicMap out;
  for (const auto& [topic, rows] : warmup) out.emplace(topic, rows.to_rows());
  return out;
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

}  // namespace orvane::runtime

// A text member is read as a string member is, without a copy of its own.
template <>
struct lx_core::serde::Codec<orvane::runtime::TextView> {
  static bool read(Reader& r, orvane::runtime::TextView& out) {
    return detail::read_string_view(r, out.text, "a string");
  }
};

namespace orvane::runtime {

namespace {

// Collects the row numbers of a JSON array of rows.
struct IdSink {
  using value_type = StoredRow;
  std::vector<std::uint32_t> ids;
  void push_back(StoredRow r) { ids.push_back(r.id); }
};

struct TaggedSink {
  using value_type = std::pair<std::string, StoredRow>;
  TaggedRows* rows;
  void push_back(value_type&& v) { rows->push_back(v.first, v.second.id); }
};

template <class Sink>
bool read_array(lx_core::serde::Reader& r, Sink& sink) {
  using lx_core::serde::Reader;
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("a sequence");
  return lx_core::serde::detail::read_sequence_elements(
      r, sink, [](Reader& rr, typename Sink::value_type& v) { return lx_core::serde::read_value(rr, v); });
}

void append_row(lx_core::serde::Writer& w, const RowView& v) {
  w.begin_object();
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k != 0) w.comma();
    w.string(v.name(k));
    w.raw(":");
    w.string(v.value(k));
  }
  w.end_object();
}

}  // namespace

BacktestTexts write_backtest_texts(const BacktestData& data) {
  BacktestTexts out;
  {
    lx_core::serde::Writer w;
    w.begin_object();
    bool first = true;
    for (const auto& [topic, rows] : data.datacount) {
      if (!first) w.comma();
      first = false;
      w.string(topic);
      w.raw(":[");
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) w.comma();
        append_row(w, rows.view(i));
      }
      w.end_array();
    }
    w.end_object();
    out.datacount = w.take();
  }
  {
    lx_core::serde::Writer w;
    w.begin_array();
    for (std::size_t i = 0; i < data.rows.size(); ++i) {
      if (i != 0) w.comma();
      w.begin_array();
      w.string(data.rows.topic(i));
      w.comma();
      append_row(w, data.rows.view(i));
      w.end_array();
    }
    w.end_array();
    out.backtest = w.take();
  }
  out.symbol_info = data.symbol_info;
  return out;
}

lx_core::Res<BacktestData> read_backtest_texts(const std::optional<std::string>& datacount,
                                               const std::optional<std::string>& backtest,
                                               const std::optional<std::string>& symbol_info) {
  if (!datacount || !backtest) return lx_core::fail("Attempted to start backtest without requested data");
  auto store = std::make_shared<RowStore>();
  StoreScope scope(store);
  BacktestData data;
  data.rows = TaggedRows(store);
  {
    lx_core::serde::Reader r(*datacount);
    if (!lx_core::serde::read_value(r, data.datacount) || !r.end()) return lx_core::fail(r.take_error().to_string());
  }
  {
    lx_core::serde::Reader r(*backtest);
    TaggedSink sink{&data.rows};
    if (!read_array(r, sink) || !r.end()) return lx_core::fail(r.take_error().to_string());
  }
  if (!symbol_info) return lx_core::fail("SymbolInfo not retrieved for backtest");
  data.symbol_info = *symbol_info;
  return data;
}

}  // namespace orvane::runtime

namespace lx_core::serde {

bool Codec<orvane::runtime::StoredRow>::read(Reader& r, orvane::runtime::StoredRow& out) {
  orvane::runtime::RowStore& store = *orvane::runtime::StoreScope::current();
  orvane::runtime::FieldSink fields{&store};
  if (!detail::read_string_map(r, fields)) {
    store.discard();
    return false;
  }
  out.id = store.commit();
  return true;
}

bool Codec<orvane::runtime::RowList>::read(Reader& r, orvane::runtime::RowList& out) {
  orvane::runtime::IdSink sink;
  if (!orvane::runtime::read_array(r, sink)) return false;
  out = orvane::runtime::RowList(orvane::runtime::StoreScope::current(), std::move(sink.ids));
  return true;
}

}  // namespace lx_core::serde
