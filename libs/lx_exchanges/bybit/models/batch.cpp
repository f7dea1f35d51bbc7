#include "lx_exchanges/bybit/models/batch.hpp"

#include <utility>

namespace lx_exchanges::bybit::models {

template struct Response<CreateBatchOrderInfo>;
template struct Response<CancelBatchOrderInfo>;
template struct Response<ReplaceBatchOrderInfo>;

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;

namespace {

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
    order.orig = entry;
    out.push_back(std::move(order));
  }
  return out;
}

template <class Entry>
boost::json::value entry_json_value(const Entry& r) {
  return detail::sorted_string_object(
      {{"orderId", r.orderId}, {"orderLinkId", r.orderLinkId}, {"category", r.category}, {"symbol", r.symbol}});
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

boost::json::value to_json_value(const CreateBatchOrderResult& r) {
  return detail::sorted_string_object({{"orderId", r.orderId},
                                       {"orderLinkId", r.orderLinkId},
                                       {"category", r.category},
                                       {"symbol", r.symbol},
                                       {"createAt", r.createAt}});
}
boost::json::value to_json_value(const CancelBatchOrderResult& r) { return entry_json_value(r); }
boost::json::value to_json_value(const ReplaceBatchOrderResult& r) { return entry_json_value(r); }

}  // namespace lx_exchanges::bybit::models
