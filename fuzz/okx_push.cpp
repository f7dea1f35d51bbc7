// OKX's private order stream: a frame read as a message, and each order of
// a push read again on its own (its text found in the frame): the frame's
// orders are the elements that read alone, in order, and it skipped the
// others; each order holds what its element of "data" holds, read by
// Boost.JSON under the documented keys. Each order then goes through the stream's conversion, which keeps
// its fill (orders.hpp).

#include <string>
#include <variant>
#include <vector>

#include "elements.hpp"
#include "exchanges_ws/clients/okx.hpp"
#include "exchanges_ws/okx/models.hpp"
#include "harness.hpp"
#include "independent.hpp"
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

void compare(const models::OkxOrder& o, fuzz::independent::Fields& f) {
  f.text({"instId"}, o.inst_id)
      .text({"ordId"}, o.ord_id)
      .text({"clOrdId"}, o.cl_ord_id)
      .decimal_or_none({"px"}, o.px)
      .or_default().decimal({"sz"}, o.sz)
      .text({"ordType"}, o.ord_type)
      .named({"side"}, o.side)
      .text({"posSide"}, o.pos_side)
      .or_default().decimal({"accFillSz"}, o.acc_fill_sz)
      .decimal_or_none({"avgPx"}, o.avg_px)
      .named({"state"}, o.state)
      .decimal_or_none({"fee"}, o.fee)
      .or_default().integer({"uTime"}, o.u_time)
      .or_default().integer({"cTime"}, o.c_time)
      .or_default().boolean({"reduceOnly"}, o.reduce_only)
      .decimal_or_none({"fillPx"}, o.fill_px)
      .decimal_or_none({"fillSz"}, o.fill_sz)
      .integer_or_none({"fillTime"}, o.fill_time);
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto message = models::read_message(text);
  if (!message) return 0;
  auto* push = std::get_if<models::Response>(&*message);
  if (push == nullptr) return 0;
  fuzz::frame_reads_as_its_elements(
      text, push->data, [](std::string_view element) { return models::read_order(element); },
      [](const auto& order) { return models::debug_string(order); });
  fuzz::independent::list_holds_its_bytes(text, "data", push->data, compare);
  for (const auto& order : push->data)
    if (auto u = exchanges_ws::okx::client::into_unified(order, push->arg, symbols())) fuzz::keeps_fill(*u);
  return 0;
}
