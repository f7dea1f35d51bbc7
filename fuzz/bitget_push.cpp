// Bitget's private order stream: a frame read as a message, and each order
// of a push read again on its own (its text found in the frame): the
// frame's orders are the elements that read alone, in order, and it skipped
// the others. Each order then goes through the stream's conversion, which
// keeps its fill (orders.hpp).

#include <string>
#include <variant>
#include <vector>

#include "elements.hpp"
#include "exchanges_ws/bitget/models.hpp"
#include "harness.hpp"
#include "orders.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace models = exchanges_ws::bitget::models;
  const std::string_view text = fuzz::text_of(data, size);
  auto message = models::read_message(text);
  if (!message) return 0;
  auto* response = std::get_if<models::Response>(&*message);
  if (response == nullptr) return 0;
  auto& push = std::get<models::Order>(*response);
  fuzz::frame_reads_as_its_elements(
      text, push.data, [](std::string_view element) { return models::read_order(element); },
      [](const auto& order) { return models::debug_string(order); });
  for (auto& order : push.data)
    if (auto u = models::into_unified(order)) fuzz::keeps_fill(*u);
  return 0;
}
