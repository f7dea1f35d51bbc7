#pragma once
// Bybit v5 batch order replies ("/v5/order/create-batch", "/cancel-batch",
// "/amend-batch") and their conversion into unified orders, one per entry.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/order.hpp"

namespace lx_exchanges::bybit::models {

// One placed order of a batch. "createAt" is kept as sent.
struct CreateBatchOrderResult {
  std::string orderId;
  std::string orderLinkId;
  std::string category;
  std::string symbol;
  std::string createAt;
  friend bool operator==(const CreateBatchOrderResult&, const CreateBatchOrderResult&) = default;
};

// One cancelled order of a batch.
struct CancelBatchOrderResult {
  std::string orderId;
  std::string orderLinkId;
  std::string category;
  std::string symbol;
  friend bool operator==(const CancelBatchOrderResult&, const CancelBatchOrderResult&) = default;
};

// One amended order of a batch.
struct ReplaceBatchOrderResult {
  std::string orderId;
  std::string orderLinkId;
  std::string category;
  std::string symbol;
  friend bool operator==(const ReplaceBatchOrderResult&, const ReplaceBatchOrderResult&) = default;
};

struct CreateBatchOrderInfo {
  lx_core::serde::SkippingList<CreateBatchOrderResult> list;
  friend bool operator==(const CreateBatchOrderInfo&, const CreateBatchOrderInfo&) = default;
};
struct CancelBatchOrderInfo {
  lx_core::serde::SkippingList<CancelBatchOrderResult> list;
  friend bool operator==(const CancelBatchOrderInfo&, const CancelBatchOrderInfo&) = default;
};
struct ReplaceBatchOrderInfo {
  lx_core::serde::SkippingList<ReplaceBatchOrderResult> list;
  friend bool operator==(const ReplaceBatchOrderInfo&, const ReplaceBatchOrderInfo&) = default;
};

// One unified order per entry, in order: the entry's identifiers and symbol
// (as Bybit sent it), the market given, and the entry alone as record. What
// Bybit reports per entry in "retExtInfo" plays no part: an entry whose
// identifiers are empty gives a unified order with empty identifiers.
std::vector<UnifiedOrder<CreateBatchOrderResult>> into_unified(const Response<CreateBatchOrderInfo>& reply,
                                                               Exchange exchange);
std::vector<UnifiedOrder<CancelBatchOrderResult>> cancel_into_unified(const Response<CancelBatchOrderInfo>& reply,
                                                                      Exchange exchange);
std::vector<UnifiedOrder<ReplaceBatchOrderResult>> cancel_into_unified(
    const Response<ReplaceBatchOrderInfo>& reply, Exchange exchange);

// The entries as JSON values of string members, keys in ascending order.
boost::json::value to_json_value(const CreateBatchOrderResult& r);
boost::json::value to_json_value(const CancelBatchOrderResult& r);
boost::json::value to_json_value(const ReplaceBatchOrderResult& r);

namespace detail {
template <class T>
struct BatchEntryFields {
  static constexpr auto fields = std::make_tuple(
      lx_core::serde::field<&T::orderId>("orderId"), lx_core::serde::field<&T::orderLinkId>("orderLinkId"),
      lx_core::serde::field<&T::category>("category"), lx_core::serde::field<&T::symbol>("symbol"));
};
template <class T>
struct BatchListFields {
  static constexpr auto fields = std::make_tuple(lx_core::serde::field<&T::list>("list"));
};
}  // namespace detail

}  // namespace lx_exchanges::bybit::models

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::CreateBatchOrderResult> {
  using T = lx_exchanges::bybit::models::CreateBatchOrderResult;
  static constexpr std::string_view name = "CreateBatchOrderResult";
  static constexpr auto fields =
      std::make_tuple(field<&T::orderId>("orderId"), field<&T::orderLinkId>("orderLinkId"),
                      field<&T::category>("category"), field<&T::symbol>("symbol"), field<&T::createAt>("createAt"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::CancelBatchOrderResult>
    : lx_exchanges::bybit::models::detail::BatchEntryFields<lx_exchanges::bybit::models::CancelBatchOrderResult> {
  static constexpr std::string_view name = "CancelBatchOrderResult";
};
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::ReplaceBatchOrderResult>
    : lx_exchanges::bybit::models::detail::BatchEntryFields<lx_exchanges::bybit::models::ReplaceBatchOrderResult> {
  static constexpr std::string_view name = "ReplaceBatchOrderResult";
};
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::CreateBatchOrderInfo>
    : lx_exchanges::bybit::models::detail::BatchListFields<lx_exchanges::bybit::models::CreateBatchOrderInfo> {
  static constexpr std::string_view name = "CreateBatchOrderInfo";
};
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::CancelBatchOrderInfo>
    : lx_exchanges::bybit::models::detail::BatchListFields<lx_exchanges::bybit::models::CancelBatchOrderInfo> {
  static constexpr std::string_view name = "CancelBatchOrderInfo";
};
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::ReplaceBatchOrderInfo>
    : lx_exchanges::bybit::models::detail::BatchListFields<lx_exchanges::bybit::models::ReplaceBatchOrderInfo> {
  static constexpr std::string_view name = "ReplaceBatchOrderInfo";
};

namespace lx_exchanges::common::v5 {
extern template struct Response<bybit::models::CreateBatchOrderInfo>;
extern template struct Response<bybit::models::CancelBatchOrderInfo>;
extern template struct Response<bybit::models::ReplaceBatchOrderInfo>;
}  // namespace lx_exchanges::common::v5
