// OKX's private order stream: a frame read as a message, and each order of
// a push read again on its own (its text found in the frame): the frame's
// orders are the elements that read alone, in order, and it skipped the
// others. Each order then goes through the stream's conversion, which keeps
// its fill (orders.hpp).

#include <string>
#include <variant>
#include <vector>

#include "elements.hpp"
#include "exchanges_ws/clients/okx.hpp"
#include "exchanges_ws/okx/models.hpp"
#include "harness.hpp"
#include "orders.hpp"

namespace {

namespace models = exchanges_ws::okx::models;
namespace entities = lx_core::domain::exchanges::entities;

// The markets the conversion knows: one with a contract size, one without.
const exchanges_ws::PairSymbolInfo& symbols() {
  static const exchanges_ws::PairSymbolInfo map = [] {
    exchanges_ws::PairSymbolInfo m;
    entities::UnifiedSymbolInfo btc;
    btc.symbol = entities::CurrencyPair("BTC", "USDT");
    btc.exchange = entities::Exchange::OkxLinear;
    btc.quantity_precision = 4;
    btc.quanto_multiplier = 0.01;
    m.emplace(btc.symbol, btc);
    entities::UnifiedSymbolInfo eth = btc;
    eth.symbol = entities::CurrencyPair("ETH", "USDT");
    eth.quantity_precision = 2;
    eth.quanto_multiplier.reset();
    m.emplace(eth.symbol, eth);
    return m;
  }();
  return map;
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto message = models::read_message(text);
  if (!message) return 0;
  auto* push = std::get_if<models::Response>(&*message);
  if (push == nullptr) return 0;
  const auto data_text = fuzz::member_text(text, "data");
  fuzz::check(data_text.has_value(), "a push read has no \"data\"");
  const auto elements = fuzz::element_texts(*data_text);
  fuzz::check(elements.has_value(), "a push read has no list of orders");
  std::vector<std::string> alone;
  std::size_t unread = 0;
  for (const auto element : *elements) {
    if (auto order = models::read_order(element))
      alone.push_back(models::debug_string(*order));
    else
      ++unread;
  }
  std::vector<std::string> in_frame;
  for (const auto& order : push->data) in_frame.push_back(models::debug_string(order));
  fuzz::same(fuzz::joined(in_frame), fuzz::joined(alone), "a push's orders are not its elements read alone");
  fuzz::check(push->data.skipped == unread, "a push skips otherwise than its elements read alone");
  for (const auto& order : push->data)
    if (auto u = exchanges_ws::okx::client::into_unified(order, push->arg, symbols())) fuzz::keeps_fill(*u);
  return 0;
}
