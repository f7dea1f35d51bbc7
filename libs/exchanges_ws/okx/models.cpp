#include "exchanges_ws/okx/models.hpp"


#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"

namespace lx_core::serde {

using lx_core::utils::deserializer::de_str;
using lx_core::utils::deserializer::de_str_accept_blank;

template <>
struct Describe<exchanges_ws::okx::models::OkxOrder> {
  using T = exchanges_ws::okx::models::OkxOrder;
  static constexpr std::string_view name = "OkxOrder";
  static constexpr auto fields = std::make_tuple(
      field<&T::inst_type>("inst_type").key("instType"),
      field<&T::inst_id>("inst_id").key("instId"),
      field<&T::tgt_ccy>("tgt_ccy").key("tgtCcy"),
      field<&T::ccy>("ccy").key("ccy"),
      field<&T::ord_id>("ord_id").key("ordId"),
      field<&T::cl_ord_id>("cl_ord_id").key("clOrdId"),
      field<&T::algo_cl_ord_id>("algo_cl_ord_id").key("algoClOrdId"),
      field<&T::algo_id>("algo_id").key("algoId"),
      field<&T::tag>("tag").key("tag"),
      field<&T::px>("px").key("px").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::sz>("sz").key("sz").read_with<&de_str<double>>().default_(),
      field<&T::notional_usd>("notional_usd").key("notionalUsd").read_with<&de_str<double>>().default_(),
      field<&T::ord_type>("ord_type").key("ordType"),
      field<&T::side>("side").key("side"),
      field<&T::pos_side>("pos_side").key("posSide"),
      field<&T::td_mode>("td_mode").key("tdMode"),
      field<&T::acc_fill_sz>("acc_fill_sz").key("accFillSz").read_with<&de_str<double>>().default_(),
      field<&T::fill_notional_usd>("fill_notional_usd").key("fillNotionalUsd").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::avg_px>("avg_px").key("avgPx").read_with<&de_str<double>>().default_(),
      field<&T::state>("state").key("state"),
      field<&T::lever>("lever").key("lever").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::pnl>("pnl").key("pnl").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::fee_ccy>("fee_ccy").key("feeCcy"),
      field<&T::fee>("fee").key("fee").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::rebate_ccy>("rebate_ccy").key("rebateCcy"),
      field<&T::rebate>("rebate").key("rebate").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::category>("category").key("category"),
      field<&T::u_time>("u_time").key("uTime").read_with<&de_str<std::uint64_t>>().default_(),
      field<&T::c_time>("c_time").key("cTime").read_with<&de_str<std::uint64_t>>().default_(),
      field<&T::source>("source").key("source"),
      field<&T::reduce_only>("reduce_only").key("reduceOnly").read_with<&de_str<bool>>().default_(),
      field<&T::cancel_source>("cancel_source").key("cancelSource"),
      field<&T::quick_mgn_type>("quick_mgn_type").key("quickMgnType"),
      field<&T::stp_id>("stp_id").key("stpId"),
      field<&T::stp_mode>("stp_mode").key("stpMode"),
      field<&T::attach_algo_cl_ord_id>("attach_algo_cl_ord_id").key("attachAlgoClOrdId"),
      field<&T::last_px>("last_px").key("lastPx").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::is_tp_limit>("is_tp_limit").key("isTpLimit").read_with<&de_str<bool>>().default_(),
      field<&T::sl_trigger_px>("sl_trigger_px").key("slTriggerPx"),
      field<&T::sl_trigger_px_type>("sl_trigger_px_type").key("slTriggerPxType"),
      field<&T::tp_ord_px>("tp_ord_px").key("tpOrdPx"),
      field<&T::tp_trigger_px>("tp_trigger_px").key("tpTriggerPx"),
      field<&T::tp_trigger_px_type>("tp_trigger_px_type").key("tpTriggerPxType"),
      field<&T::sl_ord_px>("sl_ord_px").key("slOrdPx"),
      field<&T::fill_px>("fill_px").key("fillPx").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::trade_id>("trade_id").key("tradeId"),
      field<&T::fill_sz>("fill_sz").key("fillSz").read_with<&de_str<double>>().default_(),
      field<&T::fill_time>("fill_time").key("fillTime").read_with<&de_str_accept_blank<std::uint64_t>>().default_(),
      field<&T::fill_pnl>("fill_pnl").key("fillPnl").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::fill_fee>("fill_fee").key("fillFee").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::fill_fee_ccy>("fill_fee_ccy").key("fillFeeCcy"),
      field<&T::exec_type>("exec_type").key("execType"),
      field<&T::fill_px_vol>("fill_px_vol").key("fillPxVol"),
      field<&T::fill_px_usd>("fill_px_usd").key("fillPxUsd"),
      field<&T::fill_mark_vol>("fill_mark_vol").key("fillMarkVol"),
      field<&T::fill_fwd_px>("fill_fwd_px").key("fillFwdPx"),
      field<&T::fill_mark_px>("fill_mark_px").key("fillMarkPx"),
      field<&T::amend_source>("amend_source").key("amendSource"),
      field<&T::req_id>("req_id").key("reqId"),
      field<&T::amend_result>("amend_result").key("amendResult"),
      field<&T::code>("code").key("code"),
      field<&T::msg>("msg").key("msg"),
      field<&T::px_type>("px_type").key("pxType"),
      field<&T::px_usd>("px_usd").key("pxUsd"),
      field<&T::px_vol>("px_vol").key("pxVol"),
      field<&T::linked_algo_ord>("linked_algo_ord").key("linkedAlgoOrd"),
      field<&T::attach_algo_ords>("attach_algo_ords").key("attachAlgoOrds"));
};

}  // namespace lx_core::serde

namespace exchanges_ws::okx::models {

namespace serde = lx_core::serde;

namespace {

// The elements of "data", each read on its own.
bool read_orders(serde::Reader& r, Response& out) { return serde::read_value(r, out.data); }

}  // namespace

}  // namespace exchanges_ws::okx::models

namespace lx_core::serde {

template <>
struct Codec<exchanges_ws::okx::models::Response> {
  // An object with "arg" and "data"; other keys are skipped.
  static bool read(Reader& r, exchanges_ws::okx::models::Response& out) {
    const int c = r.peek_ws();
    if (c != '{') return r.peek_invalid_type("struct Response");
    if (!r.enter()) return false;
    bool first = true;
    bool ok = true;
    bool have_arg = false;
    bool have_data = false;
    std::string_view key;
    for (;;) {
      const int k = r.next_key(first, key);
      if (k < 0) {
        ok = false;
        break;
      }
      if (k == 0) break;
      if (key == "arg" || key == "data") {
        const bool is_arg = key == "arg";
        if ((is_arg && have_arg) || (!is_arg && have_data)) {
          ok = r.fail_custom(is_arg ? "duplicate field `arg`" : "duplicate field `data`");
          break;
        }
        if (!r.parse_colon()) {
          ok = false;
          break;
        }
        if (is_arg) {
          ok = read_value(r, out.arg);
          have_arg = true;
        } else {
          ok = exchanges_ws::okx::models::read_orders(r, out);
          have_data = true;
        }
        if (!ok) break;
        continue;
      }
      if (!r.parse_colon() || !r.skip_ignored()) {
        ok = false;
        break;
      }
    }
    if (ok && !have_arg) ok = r.fail_custom("missing field `arg`");
    if (ok && !have_data) ok = r.fail_custom("missing field `data`");
    r.leave();
    if (!ok) {
      r.claim_after_map();
      return false;
    }
    return r.end_map();
  }
};

template <>
struct Describe<exchanges_ws::okx::models::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto choice = untagged();
};

}  // namespace lx_core::serde

namespace exchanges_ws::okx::models {

lx_core::Result<Message, lx_core::serde::JsonError> read_message(std::string_view text) {
  return serde::from_str<Message>(text);
}

std::string debug_string(const OkxOrder& order) { return lx_core::fmt::debug_string(order); }

}  // namespace exchanges_ws::okx::models

namespace exchanges_ws::okx::models {

lx_core::Result<OkxOrder, lx_core::serde::JsonError> read_order(std::string_view text) {
  return serde::from_str<OkxOrder>(text);
}

}  // namespace exchanges_ws::okx::models
