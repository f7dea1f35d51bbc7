#include "lx_exchanges/common/futures_order.hpp"

#include "lx_core/serde/write.hpp"
#include "lx_exchanges/common/order_type_reader.hpp"

namespace lx_exchanges::common {

bool futures_order_type::deserialize(lx_core::serde::Reader& r, OrderType& out) {
  static constexpr std::pair<std::string_view, OrderType::Kind> kOwn[] = {
      {R"("STOP")", OrderType::Kind::BinanceStopLimit}};
  return read_order_type_with(r, out, kOwn);
}

}  // namespace lx_exchanges::common
