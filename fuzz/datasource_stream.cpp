// The data service's stream frames: a text frame read as a data item, an
// error record or nothing. Against an independent reading of the same
// bytes (Boost.JSON and the documented forms [topic, rows] and {"topic":
// .., "data": rows}, each row an object of texts): a data item holds the
// frame's topic and rows as they stand; an error record is taken only from
// a frame that is no data item and holds a text "error" (or is the
// record's sequence form, ["..."]); a data frame is
// never dropped. A data item read, written again in either form, reads back
// as the same topic and rows.

#include <optional>
#include <string>

#include "harness.hpp"
#include "independent.hpp"
#include "lx_core/serde/write.hpp"
#include "orvane/datasource/stream.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

namespace ds = orvane::datasource;
namespace json = boost::json;

std::optional<ds::Rows> rows_of(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  ds::Rows out;
  for (const auto& row : v.get_array()) {
    if (!row.is_object()) return std::nullopt;
    ds::Rows::value_type r;
    for (const auto& [k, value] : row.get_object()) {
      if (!value.is_string()) return std::nullopt;
      r[std::string(k)] = std::string(value.get_string());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The data item the bytes hold by the documented forms.
std::optional<ds::DataItem> item_of(const json::value& v) {
  const json::value* topic = nullptr;
  const json::value* rows = nullptr;
  if (const auto* a = v.if_array(); a != nullptr && a->size() == 2) {
    topic = &(*a)[0];
    rows = &(*a)[1];
  } else if (v.is_object()) {
    topic = fuzz::independent::member(v, "topic");
    rows = fuzz::independent::member(v, "data");
  }
  if (topic == nullptr || rows == nullptr || !topic->is_string()) return std::nullopt;
  auto read = rows_of(*rows);
  if (!read) return std::nullopt;
  return ds::DataItem{std::string(topic->get_string()), std::move(*read)};
}

std::string shown(const ds::DataItem& item) {
  std::string out = item.topic + "\n";
  for (const auto& row : item.rows) {
    for (const auto& [k, v] : row) out += k + "=" + v + ";";
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto item = ds::parse_text_frame(text);
  if (fuzz::independent::decidable(text)) {
    const auto bytes = fuzz::independent::parse(text);
    const auto expected = bytes ? item_of(*bytes) : std::nullopt;
    if (item && expected) {
      fuzz::same(shown(*item), shown(*expected), "a data frame read otherwise than its bytes say");
    } else if (item) {
      // The record's sequence form ["..."] reads as well, as any record's.
      const json::value* error = bytes ? fuzz::independent::member(*bytes, "error") : nullptr;
      if (bytes && bytes->is_array() && bytes->get_array().size() == 1) error = &bytes->get_array()[0];
      fuzz::check(error != nullptr && error->is_string(), "a frame read as an error record that holds none",
                  shown(*item));
      fuzz::check(item->topic == "invalid_topic" && item->rows == ds::Rows{{{"error", std::string(text)}}},
                  "an error record not kept whole", shown(*item));
    } else if (expected && fuzz::independent::parse(text, fuzz::independent::Utf8::Checked)) {
      fuzz::fail("a data frame dropped", shown(*expected));
    }
  }
  if (!item || item->topic == "invalid_topic") return 0;
  const std::string rows = lx_core::serde::to_json(item->rows);
  std::string topic;
  lx_core::serde::append_json_string(topic, item->topic);
  for (const std::string& form : {"[" + topic + "," + rows + "]", "{\"topic\":" + topic + ",\"data\":" + rows + "}"}) {
    const auto again = ds::parse_text_frame(form);
    fuzz::check(again && again->topic == item->topic && again->rows == item->rows,
                "a data item written again reads back otherwise", form);
  }
  return 0;
}
