#pragma once
// Messages of OKX's private order stream: event replies (login, subscribe,
// error) and order pushes, read through the JSON toolkit's field tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/utils/result.hpp"

namespace exchanges_ws::okx::models {

using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;

// The channel and instrument filter a reply or push refers to.
struct SubscribeResponseArguments {
  std::string channel;
  std::optional<std::string> inst_id;
  std::optional<std::string> inst_family;
  std::optional<std::string> uid;
  std::optional<std::string> inst_type;
  friend bool operator==(const SubscribeResponseArguments&, const SubscribeResponseArguments&) = default;
};

struct Login {
  std::string code;
  std::string msg;
  std::string conn_id;
  friend bool operator==(const Login&, const Login&) = default;
};
struct ErrorEvent {
  std::string code;
  std::string msg;
  std::string conn_id;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};
struct Subscribe {
  SubscribeResponseArguments args;
  std::string conn_id;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
// An event reply, tagged by "event".
using Operation = std::variant<Login, ErrorEvent, Subscribe>;

// One algo order attached to an order (take-profit and stop-loss legs).
struct AlgoOrder {
  std::string tp_trigger_px_type;
  std::string sl_trigger_px_type;
  std::string tp_trigger_px;
  std::string tp_ord_px;
  std::string sl_trigger_px;
  std::string sl_ord_px;
  std::string sz;
  std::string attach_algo_cl_ord_id;
  std::string amend_px_on_trigger_type;
  std::string attach_algo_id;
  std::string tp_ord_kind;
  friend bool operator==(const AlgoOrder&, const AlgoOrder&) = default;
};

struct LinkedAlgoOrd {
  std::string algo_id;
  friend bool operator==(const LinkedAlgoOrd&, const LinkedAlgoOrd&) = default;
};

// One order as the stream pushes it. Numbers arrive as texts; sizes are
// contract counts.
struct OkxOrder {
  std::string inst_type;
  std::string inst_id;
  std::string tgt_ccy;
  std::string ccy;
  std::string ord_id;
  std::string cl_ord_id;
  std::string algo_cl_ord_id;
  std::string algo_id;
  std::string tag;
  std::optional<double> px;
  double sz = 0.0;
  std::optional<double> notional_usd;
  std::string ord_type;
  OrderSide side = OrderSide::Buy;
  std::string pos_side;
  std::string td_mode;
  double acc_fill_sz = 0.0;
  std::optional<double> fill_notional_usd;
  std::optional<double> avg_px;  // "" or "0" before a fill
  OrderStatus state = OrderStatus::Created;
  std::optional<double> lever;
  std::optional<double> pnl;
  std::string fee_ccy;
  std::optional<double> fee;
  std::string rebate_ccy;
  std::optional<double> rebate;
  std::string category;
  std::uint64_t u_time = 0;
  std::uint64_t c_time = 0;
  std::string source;
  bool reduce_only = false;
  std::string cancel_source;
  std::string quick_mgn_type;
  std::string stp_id;
  std::string stp_mode;
  std::string attach_algo_cl_ord_id;
  std::optional<double> last_px;
  bool is_tp_limit = false;
  std::string sl_trigger_px;
  std::string sl_trigger_px_type;
  std::string tp_ord_px;
  std::string tp_trigger_px;
  std::string tp_trigger_px_type;
  std::string sl_ord_px;
  std::optional<double> fill_px;
  std::string trade_id;
  std::optional<double> fill_sz;
  std::optional<std::uint64_t> fill_time;
  std::optional<double> fill_pnl;
  std::optional<double> fill_fee;
  std::string fill_fee_ccy;
  std::string exec_type;
  std::string fill_px_vol;
  std::string fill_px_usd;
  std::string fill_mark_vol;
  std::string fill_fwd_px;
  std::string fill_mark_px;
  std::string amend_source;
  std::string req_id;
  std::string amend_result;
  std::string code;
  std::string msg;
  std::string px_type;
  std::string px_usd;
  std::string px_vol;
  LinkedAlgoOrd linked_algo_ord;
  std::vector<AlgoOrder> attach_algo_ords;
  friend bool operator==(const OkxOrder&, const OkxOrder&) = default;
};

// An order push. Records of "data" that do not read as orders are skipped
// (counted, with one warning for the push); the others are delivered.
struct Response {
  SubscribeResponseArguments arg;
  lx_core::serde::SkippingList<OkxOrder> data;
};

// An event reply, tried first, or an order push.
using Message = std::variant<Operation, Response>;

// Reads one frame's text (or binary payload) as a message.
lx_core::Result<Message, lx_core::serde::JsonError> read_message(std::string_view text);

// "OkxOrder { inst_type: \"SWAP\", .. }"
std::string debug_string(const OkxOrder& order);

}  // namespace exchanges_ws::okx::models

namespace lx_core::serde {

template <>
struct Describe<exchanges_ws::okx::models::SubscribeResponseArguments> {
  using T = exchanges_ws::okx::models::SubscribeResponseArguments;
  static constexpr std::string_view name = "SubscribeResponseArguments";
  static constexpr auto fields = std::make_tuple(
      field<&T::channel>("channel"), field<&T::inst_id>("inst_id").key("instId").default_(),
      field<&T::inst_family>("inst_family").key("instFamily").default_(), field<&T::uid>("uid").default_(),
      field<&T::inst_type>("inst_type").key("instType").default_());
};

template <>
struct Describe<exchanges_ws::okx::models::Login> {
  using T = exchanges_ws::okx::models::Login;
  static constexpr std::string_view name = "Login";
  static constexpr auto fields =
      std::make_tuple(field<&T::code>("code"), field<&T::msg>("msg"), field<&T::conn_id>("conn_id").key("connId"));
};

template <>
struct Describe<exchanges_ws::okx::models::ErrorEvent> {
  using T = exchanges_ws::okx::models::ErrorEvent;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields =
      std::make_tuple(field<&T::code>("code"), field<&T::msg>("msg"), field<&T::conn_id>("conn_id").key("connId"));
};

template <>
struct Describe<exchanges_ws::okx::models::Subscribe> {
  using T = exchanges_ws::okx::models::Subscribe;
  static constexpr std::string_view name = "Subscribe";
  // OKX answers a subscription with the channel under "arg"; "args" is
  // read as well.
  static constexpr auto fields =
      std::make_tuple(field<&T::args>("args").key("arg").alias("args"), field<&T::conn_id>("conn_id").key("connId"));
};

template <>
struct Describe<exchanges_ws::okx::models::Operation> {
  static constexpr std::string_view name = "Operation";
  static constexpr auto choice = internally_tagged(
      "event", tag_texts({{"Login", 0}, {"login", 0}, {"Error", 1}, {"error", 1}, {"Subscribe", 2}, {"subscribe", 2}}));
};

template <>
struct Describe<exchanges_ws::okx::models::AlgoOrder> {
  using T = exchanges_ws::okx::models::AlgoOrder;
  static constexpr std::string_view name = "AlgoOrder";
  static constexpr auto fields = std::make_tuple(
      field<&T::tp_trigger_px_type>("tp_trigger_px_type").key("tpTriggerPxType"),
      field<&T::sl_trigger_px_type>("sl_trigger_px_type").key("slTriggerPxType"),
      field<&T::tp_trigger_px>("tp_trigger_px").key("tpTriggerPx"), field<&T::tp_ord_px>("tp_ord_px").key("tpOrdPx"),
      field<&T::sl_trigger_px>("sl_trigger_px").key("slTriggerPx"), field<&T::sl_ord_px>("sl_ord_px").key("slOrdPx"),
      field<&T::sz>("sz"), field<&T::attach_algo_cl_ord_id>("attach_algo_cl_ord_id").key("attachAlgoClOrdId"),
      field<&T::amend_px_on_trigger_type>("amend_px_on_trigger_type").key("amendPxOnTriggerType"),
      field<&T::attach_algo_id>("attach_algo_id").key("attachAlgoId"),
      field<&T::tp_ord_kind>("tp_ord_kind").key("tpOrdKind"));
};

template <>
struct Describe<exchanges_ws::okx::models::LinkedAlgoOrd> {
  using T = exchanges_ws::okx::models::LinkedAlgoOrd;
  static constexpr std::string_view name = "LinkedAlgoOrd";
  static constexpr auto fields = std::make_tuple(field<&T::algo_id>("algo_id").key("algoId"));
};

}  // namespace lx_core::serde

namespace exchanges_ws::okx::models {

// Reads one order element on its own (the object or the array form).
lx_core::Result<OkxOrder, lx_core::serde::JsonError> read_order(std::string_view text);

}  // namespace exchanges_ws::okx::models
