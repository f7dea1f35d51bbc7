/*
 * Turns the three batch replies into unified orders and their entries into JSON. The public
 * conversions differ only in entry type and all hand their list to one shared template.
 */
#include "lx_exchanges/bybit/models/batch.hpp"

#include "lx_core/serde/write.hpp"

#include <utility>

namespace lx_exchanges::common::v5 {

// These match the extern template declarations in the header, which stop other sources from
// instantiating the envelopes themselves; without them linking could fail.
template struct Response<bybit::models::CreateBatchOrderInfo>;
template struct Response<bybit::models::CancelBatchOrderInfo>;
template struct Response<bybit::models::ReplaceBatchOrderInfo>;

}  // namespace lx_exchanges::common::v5

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;

namespace {

// Relies on the entry types sharing the names orderId, orderLinkId and symbol. An empty list gives
// an empty result.
template <class Entry>
std::vector<UnifiedOrder<Entry>> per_entry(const std::vector<Entry>& list, Exchange exchange) {
  std::vector<UnifiedOrder<Entry>> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    UnifiedOrder<Entry> order;
    order.exchange_order_id = ExchangeOrderId(entry.orderId);
    order.client_order_id = ClientOrderId(entry.orderLinkId);
    order.symbol = entry.symbol;
    order.exchange = exchange;
    // Keeps the whole entry, the only place where category and, for placed orders, createAt
    // survive.
    order.orig = entry;
    out.push_back(std::move(order));
  }
  return out;
}


}  // namespace

std::vector<UnifiedOrder<CreateBatchOrderResult>> into_unified(const Response<CreateBatchOrderInfo>& reply,
                                                               Exchange exchange) {
  return per_entry(reply.result.list, exchange);
}

std::vector<UnifiedOrder<CancelBatchOrderResult>> cancel_into_unified(const Response<CancelBatchOrderInfo>& reply,
                                                                      Exchange exchange) {
  return per_entry(reply.result.list, exchange);
}

std::vector<UnifiedOrder<ReplaceBatchOrderResult>> cancel_into_unified(const Response<ReplaceBatchOrderInfo>& reply,
                                                                       Exchange exchange) {
  return per_entry(reply.result.list, exchange);
}

// The qualified call matters: an unqualified one would pick this overload again and recurse
// without end.
boost::json::value to_json_value(const CreateBatchOrderResult& r) { return lx_core::serde::to_json_value(r); }
boost::json::value to_json_value(const CancelBatchOrderResult& r) { return lx_core::serde::to_json_value(r); }
boost::json::value to_json_value(const ReplaceBatchOrderResult& r) { return lx_core::serde::to_json_value(r); }

}  // namespace lx_exchanges::bybit::models
