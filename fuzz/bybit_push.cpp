// Bybit's private order stream: a frame read the quick way (read_message)
// gives what reading it in full gives, whatever the bytes: the same orders,
// the same error, the same warnings.

#include <optional>
#include <string>
#include <variant>

#include "exchanges_ws/bybit/message_text.hpp"
#include "exchanges_ws/bybit/models.hpp"
#include "harness.hpp"

namespace {

namespace models = exchanges_ws::bybit::models;
using Read = lx_core::Result<models::Message, lx_core::serde::JsonError>;

std::string shown(const Read& m) { return m ? models::debug_string(*m) : "error: " + m.error().to_string(); }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::optional<Read> quick;
  std::optional<Read> full;
  const auto quick_warnings = fuzz::warnings_of([&] { quick.emplace(models::read_message(text)); });
  const auto full_warnings = fuzz::warnings_of([&] { full.emplace(models::read_message_in_full(text)); });
  fuzz::same(shown(*quick), shown(*full), "the quick path and the full reading read a push otherwise");
  fuzz::same(joined(quick_warnings), joined(full_warnings), "the quick path and the full reading warn otherwise");
  return 0;
}
