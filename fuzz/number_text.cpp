// Rows held as numbers: any bytes as one number's text, as a cell, and as
// a row of fields. A text a cell takes comes back byte for byte; a cell
// that no text made still gives a short text that reads back the same; a
// row reads back its fields and texts whichever way the store holds it.
//
// The input as a row: lines "name=value" (a line without '=' is a name with
// an empty value), a later line of a name taking its place.

#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "orvane/rows/number_text.hpp"
#include "orvane/rows/packed_row.hpp"
#include "orvane/rows/row_store.hpp"

namespace {

namespace nt = orvane::rows::number_text;

void one_text(std::string_view text) {
  if (const auto cell = nt::encode(text)) fuzz::check(nt::text(*cell) == text, "a cell gave another text", text);
  if (const auto ms = orvane::rows::packed_time::read(text)) {
    char out[orvane::rows::packed_time::kLongestText];
    fuzz::check(std::string_view(out, orvane::rows::packed_time::write(*ms, out)) == text, "a time gave another text",
                text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  one_text(input);
  if (size >= sizeof(nt::Cell)) {
    nt::Cell cell;
    std::memcpy(&cell, data, sizeof cell);
    char out[nt::kLongestText];
    const std::size_t n = nt::decode(cell, out);
    fuzz::check(n <= nt::kLongestText, "a cell's text is too long");
    one_text(std::string_view(out, n));
  }
  orvane::rows::Row row;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    const std::size_t eq = line.find('=');
    one_text(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    row[std::string(line.substr(0, eq))] = eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
    at = end + 1;
  }
  orvane::rows::RowStore store;
  const auto id = store.add(row);
  const orvane::rows::RowView v = store.view(id);
  fuzz::check(v.to_row() == row, "a stored row reads back otherwise", input);
  std::string text;
  for (const auto& [name, value] : row) text += value;
  fuzz::check(v.text() == text, "a stored row's texts differ", input);
  return 0;
}
