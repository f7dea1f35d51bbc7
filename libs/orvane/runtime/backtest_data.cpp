/*
 * Keeps backtest rows as numbers into a shared row store, and turns a whole data set into its
 * texts and back. A list holds row numbers in order, a tagged list a topic number beside each, so
 * a number means nothing without the store that gave it. Writing walks the stored rows through
 * views, first the warm-up lists, then the played rows. Reading creates one store, makes it the
 * current one, and parses the warm-up text before the played rows, so that both refer to the same
 * store.
 */
#include "orvane/runtime/backtest_data.hpp"

#include <algorithm>
#include <utility>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace orvane::runtime {

// ------------------------------------------------------------------ lists

RowList::RowList(std::initializer_list<datasource::Row> rows) : store_(std::make_shared<rows::RowStore>()) {
  ids_.reserve(rows.size());
  for (const auto& r : rows) ids_.push_back(store_->add(r));
}

RowList::RowList(const datasource::Rows& rows) : store_(std::make_shared<rows::RowStore>()) {
  ids_.reserve(rows.size());
  for (const auto& r : rows) ids_.push_back(store_->add(r));
}

// A default-constructed list has no store until its first row. Copies of a list share the store
// but not the numbers: a row pushed here does not appear in a copy.
void RowList::push_back(const datasource::Row& row) {
  if (!store_) store_ = std::make_shared<rows::RowStore>();
  ids_.push_back(store_->add(row));
}

datasource::Rows RowList::to_rows() const {
  datasource::Rows out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(view(i).to_row());
  return out;
}

bool operator==(const RowList& a, const RowList& b) {
  if (a.size() != b.size()) return false;
  // Equal numbers prove equal rows only within one store. In any other case the fields are
  // compared, so lists of different stores can still be equal.
  const bool one_store = a.store() == b.store();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (one_store && a.ids()[i] == b.ids()[i]) continue;  // the same row
    if (!(a.view(i) == b.view(i))) return false;
  }
  return true;
}

TaggedRows::TaggedRows(std::initializer_list<TaggedRow> rows) : store_(std::make_shared<rows::RowStore>()) {
  items_.reserve(rows.size());
  for (const auto& r : rows) push_back(r);
}

// Gives a topic its number, adding it on first sight: pushes under a, a, b, a get 0, 0, 1, 0 and
// leave two topics. Numbers index topics_, so its entries must not be reordered or removed while
// items refer to them.
std::uint32_t TaggedRows::topic_id(std::string_view topic) {
  // Rows often come in runs of one topic; checking the last item's topic first spares those the
  // scan.
  if (!items_.empty() && topics_[items_.back().topic] == topic) return items_.back().topic;
  for (std::size_t i = 0; i < topics_.size(); ++i) {
    if (topics_[i] == topic) return static_cast<std::uint32_t>(i);
  }
  topics_.emplace_back(topic);
  return static_cast<std::uint32_t>(topics_.size() - 1);
}

void TaggedRows::push_back(const TaggedRow& row) {
  if (!store_) store_ = std::make_shared<rows::RowStore>();
  const std::uint32_t id = store_->add(row.row);
  items_.push_back(Item{topic_id(row.topic), id});
}

void TaggedRows::push_back(std::string_view topic, std::uint32_t row) {
  // Rows of a store are listed once each, mostly: room for them all at
  // once, rather than a list grown by doubling that leaves its earlier
  // copies behind as holes in the heap.
  if (items_.capacity() == 0 && store_) items_.reserve(store_->size());
  items_.push_back(Item{topic_id(topic), row});
}

bool operator==(const TaggedRows& a, const TaggedRows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Topics are compared as text because their numbers follow first appearance: a list that met b
    // before a numbers them the other way round.
    if (a.topic(i) != b.topic(i) || !(a.view(i) == b.view(i))) return false;
  }
  return true;
}

datasource::TopicMap to_topic_map(const WarmupMap& warmup) {
  datasource::TopicMap out;
  for (const auto& [topic, rows] : warmup) out.emplace(topic, rows.to_rows());
  return out;
}


}  // namespace orvane::runtime

// A text member is read as a string member is, without a copy of its own.
namespace orvane::runtime {

namespace {

// Collects the row numbers of a JSON array of rows.
struct IdSink {
  using value_type = rows::StoredRow;
  std::vector<std::uint32_t> ids;
  void push_back(rows::StoredRow r) { ids.push_back(r.id); }
};

// Takes each ["topic", {row}] element; the list is borrowed and must outlive the sink. Only the
// row's number is passed on, so the list must use the store the rows were read into.
struct TaggedSink {
  using value_type = std::pair<std::string, rows::StoredRow>;
  TaggedRows* rows;
  void push_back(value_type&& v) { rows->push_back(v.first, v.second.id); }
};

// The sink's value_type decides how each element is parsed. Elements reach the sink one by one, so
// a failure midway leaves the earlier ones in it.
template <class Sink>
bool read_array(lx_core::serde::Reader& r, Sink& sink) {
  using lx_core::serde::Reader;
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("a sequence");
  return lx_core::serde::detail::read_sequence_elements(
      r, sink, [](Reader& rr, typename Sink::value_type& v) { return lx_core::serde::read_value(rr, v); });
}

void append_row(lx_core::serde::Writer& w, const rows::RowView& v) {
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
    // The map is unordered, so the order of keys in the text is not fixed, and equal data may give
    // different texts.
    for (const auto& [topic, rows] : data.datacount) {
      if (!first) w.comma();
      first = false;
      w.string(topic);
      // Opens the array by hand together with the colon; the end_array after the rows closes it.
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
  auto store = std::make_shared<rows::RowStore>();
  // The codec of the warm-up lists takes its store from this scope, which therefore has to be open
  // before any parsing.
  rows::StoreScope scope(store);
  BacktestData data;
  data.rows = TaggedRows(store);
  {
    lx_core::serde::Reader r(*datacount);
    // Text left over after the value is an error too, not only a malformed value.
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

// Needs an open StoreScope, whose store the new list shares. The target is assigned only after the
// whole array was read, so a failure leaves it as it was.
bool Codec<orvane::runtime::RowList>::read(Reader& r, orvane::runtime::RowList& out) {
  orvane::runtime::IdSink sink;
  if (!orvane::runtime::read_array(r, sink)) return false;
  out = orvane::runtime::RowList(orvane::rows::StoreScope::current(), std::move(sink.ids));
  return true;
}

}  // namespace lx_core::serde
