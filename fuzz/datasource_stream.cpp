// The data service's stream frames: a text frame read as a data item, an
// error record or nothing. A data item read, written again in either of the
// frame's forms ([topic, rows] and {"topic": .., "data": rows}), reads back
// as the same topic and rows.

#include <string>

#include "harness.hpp"
#include "lx_core/serde/write.hpp"
#include "orvane/datasource/stream.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ds = orvane::datasource;
  const auto item = ds::parse_text_frame(fuzz::text_of(data, size));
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
