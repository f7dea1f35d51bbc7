// Reading an array of 100,000 exchange order records whose numbers come as
// strings, through the lenient field readers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"

namespace {

// Times the reading of a large JSON array into plain structs through a compile-time field table.
// OrderRow is the target, the Describe specialization maps its members to JSON keys and readers,
// and from_str uses that table to fill a vector from text made by make_rows(). A member, its key
// in the table and the key in the generated text have to change together.
struct OrderRow {
  std::string order_id;
  std::string order_link_id;
  std::string symbol;
  double price = 0;
  double qty = 0;
  std::string side;
  std::uint64_t position_idx = 0;
  std::string order_status;
  std::optional<double> avg_price;
  double cum_exec_qty = 0;
  double cum_exec_value = 0;
  std::optional<double> trigger_price;
  bool reduce_only = false;
  std::uint64_t created_time = 0;
  std::uint64_t updated_time = 0;
};

}  // namespace

// The anonymous namespace is closed before this point because a specialization has to be declared
// in a scope that encloses its template; it is opened again afterwards.
template <>
struct lx_core::serde::Describe<OrderRow> {
  static constexpr std::string_view name = "OrderRow";
  // The lambda is called on the spot, so fields is a constant tuple and not a function. It also
  // gives the namespace alias a place to live, since a class body cannot hold one.
  static constexpr auto fields = [] {
    namespace d = lx_core::utils::deserializer;
    // key() gives the JSON name where it differs from the member name, and read_with() picks a
    // reader for values that arrive as text. The two optional members use different readers:
    // avgPrice comes as an empty string, triggerPrice as "0.00".
    return std::make_tuple(
        field<&OrderRow::order_id>("order_id").key("orderId"),
        field<&OrderRow::order_link_id>("order_link_id").key("orderLinkId"),
        field<&OrderRow::symbol>("symbol"),
        field<&OrderRow::price>("price").read_with<d::string_or_float>(),
        field<&OrderRow::qty>("qty").read_with<d::string_or_float>(),
        field<&OrderRow::side>("side"),
        field<&OrderRow::position_idx>("position_idx").key("positionIdx"),
        field<&OrderRow::order_status>("order_status").key("orderStatus"),
        field<&OrderRow::avg_price>("avg_price").key("avgPrice").read_with<&d::de_str_accept_blank<double>>(),
        field<&OrderRow::cum_exec_qty>("cum_exec_qty").key("cumExecQty").read_with<d::string_or_float>(),
        field<&OrderRow::cum_exec_value>("cum_exec_value").key("cumExecValue").read_with<d::string_or_float>(),
        field<&OrderRow::trigger_price>("trigger_price").key("triggerPrice").read_with<d::string_or_float_opt>(),
        field<&OrderRow::reduce_only>("reduce_only").key("reduceOnly"),
        field<&OrderRow::created_time>("created_time").key("createdTime").read_with<d::string_or_u64>(),
        field<&OrderRow::updated_time>("updated_time").key("updatedTime").read_with<d::string_or_u64>());
  }();
};

namespace {

constexpr int kRows = 100000;

std::string make_rows() {
  std::string text = "[";
  for (int i = 0; i < kRows; ++i) {
    if (i > 0) text += ",\n";
    const std::string n = std::to_string(i);
    // The row number is spliced into digits, so values vary in size and length: i = 12 gives price
    // 612.25 and createdTime 1684512. blockTradeId and isLeverage have no entry in the field
    // table, so the reader must pass over them.
    text += R"({"orderId":"1f3e5a7c-)" + n + R"(","orderLinkId":"link-)" + n +
            R"(","blockTradeId":"","symbol":"BTCUSDT","price":"6)" + n +
            R"(.25","qty":"0.012","side":"Buy","isLeverage":"","positionIdx":0,"orderStatus":"New",)"
            R"("avgPrice":"","cumExecQty":"0.000","cumExecValue":"0","triggerPrice":"0.00","reduceOnly":false,)"
            R"("createdTime":"16845)" + n + R"(","updatedTime":"16845)" + n + R"("})";
  }
  text += "]";
  return text;
}

void BM_ReadOrderRows(benchmark::State& state) {
  const std::string text = make_rows();
  for (auto _ : state) {
    auto rows = lx_core::serde::from_str<std::vector<OrderRow>>(text);
    if (!rows || rows->size() != kRows) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // The whole text is read in each pass, so its size times the iteration count gives the bytes
  // handled.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadOrderRows)->Unit(benchmark::kMillisecond);

}  // namespace
