/*
 * Declares plain structs for the payloads and, after them, one Describe table per struct that ties
 * its members to their JSON keys and, where needed, to a special reader or writer.
 * Response<T>::parse reads the envelope through its own table and the payload through that of T;
 * to_cache_text writes through the same tables, so the two directions of the contract list have to
 * agree. into_unified then takes the parsed list. A new member needs both a struct field and a
 * table entry, or it keeps its initial value.
 */
#pragma once
// Bitget USDT-margined futures records: the reply envelope
// {"code", "requestTime", "msg", "data"} over each operation's payload, the
// contract list (read from the exchange's reply or from the cached text its
// writer produced), and the order, account, order-book and position records.
// Numbers arrive as JSON strings and are read whole (a bare number, null or
// an empty text fails) unless a field names another reader. In the lists of
// contracts, orders and positions a record that does not read is skipped
// with a warning; the others are kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::bitget::models {

using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::serde::SkippingList;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;

// T is one payload record, or a SkippingList of records as in ContractList. The struct itself puts
// no condition on T; parse and to_cache_text need T to be readable and writable when they are
// used.
template <class T>
struct Response {
  // Kept as text and not examined by parse: a reply whose code reports an error still parses if
  // its data fits T, so a successful parse says nothing about the code.
  std::string code;
  // Has no string reader in its table entry, so it is a bare JSON number, unlike the quoted times
  // of orders, order books and positions.
  std::int64_t request_time = 0;
  std::string msg;
  T data{};

  // The reply or the cache text; only white space may follow it.
  static lx_core::Result<Response, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<Response>(text);
  }
  // The cache text: compact JSON, keys in field order.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  // Compares member by member, doubles exactly. For a T without an equality operator this one is
  // deleted, and only a use of it fails to compile.
  friend bool operator==(const Response&, const Response&) = default;
};

// One contract of "/api/v2/mix/market/contracts".
struct FuturesSymbolInfo {
  // into_unified keys its map by this text and not by the coin pair, so two contracts with the
  // same base and quote coins but different symbols stay separate entries.
  std::string symbol;
  std::string base_coin;
  std::string quote_coin;
  double buy_limit_price_ratio = 0;
  double sell_limit_price_ratio = 0;
  double fee_rate_up_ratio = 0;
  double maker_fee_rate = 0;
  double taker_fee_rate = 0;
  double open_cost_up_ratio = 0;
  std::vector<std::string> support_margin_coins;
  double min_trade_num = 0;
  std::int8_t price_end_step = 0;
  // A count of decimal places, not a step: 3 becomes quantity precision 3. into_unified casts this
  // and price_place to an unsigned byte, so both must be zero or more; -1 would turn into 255.
  std::int8_t volume_place = 0;
  std::int8_t price_place = 0;
  double size_multiplier = 0;
  std::string symbol_type;
  double min_trade_usdt = 0;
  // This limit and the status, time, leverage and position-limit members below stay as text, so an
  // empty value is accepted. Giving one of them a numeric string reader would make a contract with
  // an empty value fail to read and drop out of the list.
  std::string max_symbol_order_num;
  std::string max_product_order_num;
  double max_position_num = 0;
  std::string symbol_status;
  std::string off_time;
  std::string limit_open_time;
  std::string delivery_time;
  std::string delivery_start_time;
  std::string launch_time;
  std::string fund_interval;
  std::string min_lever;
  std::string max_lever;
  std::string pos_limit;
  std::string maintain_time;

  friend bool operator==(const FuturesSymbolInfo&, const FuturesSymbolInfo&) = default;
};

using ContractList = Response<SkippingList<FuturesSymbolInfo>>;

// The price step of a contract: priceEndStep x 10^-pricePlace (pricePlace 1
// and priceEndStep 5 give 0.5), the double nearest that decimal.
double price_tick(const FuturesSymbolInfo& contract);

// One unified record per contract under its symbol (a later duplicate
// replaces the earlier): the pair of its base and quote coins, the volume and
// price places as precisions, the price step as tick size, the size
// multiplier as quanto multiplier, the smallest trade as minimum quantity and
// amount, the position limit as maximum quantity, no amount limit.
SymbolInfoMap into_unified(const ContractList& contracts);

// The "data" of a placement or cancellation.
struct CreateOrderResult {
  std::string order_id;
  std::string client_oid;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// One order of the pending list or of the detail query.
struct GetOrderData {
  std::string symbol;
  double size = 0;
  // Both ids are kept as text, so a long run of digits passes through without the rounding a
  // double would cause.
  std::string order_id;
  std::string client_oid;
  double base_volume = 0;
  std::string fee;
  // The reader of this member takes text or a bare number and may leave it unset, so code using
  // the record must test it before taking the value.
  std::optional<double> price;
  std::optional<double> price_avg;
  // Decoded into an enum while the record is read, as force is. Created is only the starting value
  // of a fresh struct, not something a reply has reported.
  OrderStatus status = OrderStatus::Created;
  // Side, order type and reduce-only stay as text here, so an unknown word does not stop the
  // record from reading; it is met later, when the client converts the order and skips it with a
  // warning.
  std::string side;
  TimeInForce force = TimeInForce::GTC;
  std::string total_profits;
  std::string pos_side;
  std::string margin_coin;
  std::string quote_volume;
  std::string leverage;
  std::string reduce_only;
  std::string margin_mode;
  std::string enter_point_source;
  std::string trade_side;
  std::string pos_mode;
  std::string order_type;
  std::string order_source;
  std::int64_t c_time = 0;
  std::int64_t u_time = 0;
  std::string preset_stop_surplus_price;
  std::string preset_stop_loss_price;
  friend bool operator==(const GetOrderData&, const GetOrderData&) = default;
};

// The "data" of the pending-orders list.
struct GetOrderResult {
  // Unset and empty are different states that both mean there are no orders to go through, so test
  // the optional before iterating.
  std::optional<SkippingList<GetOrderData>> entrusted_list;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

// The futures account of one margin coin.
struct GetBalanceData {
  std::string margin_coin;
  // The amounts of this record are carried as text and not checked while reading, so an empty or
  // malformed one comes to light only where it is converted to a number.
  std::string locked;
  std::string available;
  std::string crossed_max_available;
  std::string isolated_max_available;
  std::string max_transfer_out;
  std::string account_equity;
  std::string usdt_equity;
  std::string btc_equity;
  std::string crossed_risk_rate;
  // The three leverage members are integers without a string reader in the table, so they are
  // taken as bare JSON numbers, whereas the leverage of an order is text and that of a position is
  // a quoted number.
  std::uint32_t crossed_margin_leverage = 0;
  std::uint32_t isolated_long_lever = 0;
  std::uint32_t isolated_short_lever = 0;
  std::string margin_mode;
  std::string pos_mode;
  std::string unrealized_pl;
  std::string coupon;
  std::optional<std::string> crossed_unrealized_pl;
  std::string isolated_unrealized_pl;
  std::string grant;
  friend bool operator==(const GetBalanceData&, const GetBalanceData&) = default;
};

// A price level: [price, quantity] as two JSON numbers.
using BookLevel = std::pair<double, double>;

struct OrderBookSnapshotData {
  // Plain vectors, not SkippingList: one level that does not read fails the whole book, so no
  // level goes missing unnoticed. The levels keep the order of the reply; nothing here sorts them.
  std::vector<BookLevel> asks;
  std::vector<BookLevel> bids;
  std::int64_t ts = 0;
  std::string scale;
  std::string precision;
  std::string is_max_precision;
  friend bool operator==(const OrderBookSnapshotData&, const OrderBookSnapshotData&) = default;
};

// One position entry.
struct PositionInfo {
  std::string margin_coin;
  std::string symbol;
  std::string hold_side;
  std::string open_delegate_size;
  // The members typed double here are read strictly from text, so an empty value in just one of
  // them, such as the liquidation price, makes the whole position unreadable and it is skipped.
  // The members left as std::string accept an empty value.
  double margin_size = 0;
  double available = 0;
  std::string locked;
  double total = 0;
  double leverage = 0;
  double achieved_profits = 0;
  double open_price_avg = 0;
  std::string margin_mode;
  std::string pos_mode;
  double unrealized_pl = 0;
  double liquidation_price = 0;
  std::string keep_margin_rate;
  std::string mark_price;
  std::string margin_ratio;
  std::int64_t c_time = 0;
  friend bool operator==(const PositionInfo&, const PositionInfo&) = default;
};

}  // namespace lx_exchanges::bitget::models

namespace lx_exchanges::bitget::models::detail {
// The contract's 8-bit fields in the cache text: the decimal integer as a JSON string.
struct i8_as_string {
  // Counterpart of kI8Text, which refuses a bare number: without the quotes, contracts written to
  // the cache would not read back.
  static void serialize(lx_core::serde::Writer& w, std::int8_t v);
};
// These are constexpr function pointers because read_with takes its reader as a template argument,
// which must be a constant expression.
inline constexpr auto kF64Text = &lx_core::utils::deserializer::de_str<double>;
inline constexpr auto kI8Text = &lx_core::utils::deserializer::de_str<std::int8_t>;
inline constexpr auto kI64Text = &lx_core::utils::deserializer::de_str<std::int64_t>;
}  // namespace lx_exchanges::bitget::models::detail

// This specialization and those below must be seen before anything makes the compiler instantiate
// the table of the same type. Response::parse may stand above them because the body of a
// template's member is instantiated only when it is used.
template <class T>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::Response<T>> {
  using R = lx_exchanges::bitget::models::Response<T>;
  static constexpr std::string_view name = "Response";
  // The alias here is R because T already names the payload type. With no separate key() call, the
  // one string given to field() serves as the JSON key, hence "requestTime" and not the member's
  // name.
  static constexpr auto fields = std::make_tuple(field<&R::code>("code"), field<&R::request_time>("requestTime"),
                                                 field<&R::msg>("msg"), field<&R::data>("data"));
};

// The one payload table with writers beside its readers, since contract lists are also stored as
// cache text. A reader changed here needs its writer changed with it, or the stored list no longer
// reads back.
template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::FuturesSymbolInfo> {
  using T = lx_exchanges::bitget::models::FuturesSymbolInfo;
  using Txt = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "FuturesSymbolInfo";
// For a double that is quoted text both ways. It expands to the aliases T and Txt of the enclosing
// struct; Txt exists only in this table, so the tables below spell out their quoted doubles with
// field<> and a reader alone.
#define LX_BG_F64(m, k) field<&T::m>(#m).key(k).read_with<lx_exchanges::bitget::models::detail::kF64Text>().write_with<Txt>()
// For an 8-bit integer, quoted both ways: 2 is written as "2" and read back as 2.
#define LX_BG_I8(m, k) field<&T::m>(#m).key(k).read_with<lx_exchanges::bitget::models::detail::kI8Text>().write_with<lx_exchanges::bitget::models::detail::i8_as_string>()
// Despite its name it is not limited to text: it leaves reading and writing to the member type's
// default, and so also serves vectors, enums, optionals and integers. It needs an alias T in the
// enclosing struct. The three macros are undefined at the end of the header and do not leak into
// files that include it.
#define LX_BG_TXT(m, k) field<&T::m>(#m).key(k)
  // The order of entries is the key order of the cache text. Think of stored lists when adding a
  // required key: texts written earlier lack it, and since unreadable contracts are skipped one at
  // a time, such a text could yield a shorter list and not a failed read.
  static constexpr auto fields = std::make_tuple(
      LX_BG_TXT(symbol, "symbol"), LX_BG_TXT(base_coin, "baseCoin"), LX_BG_TXT(quote_coin, "quoteCoin"),
      LX_BG_F64(buy_limit_price_ratio, "buyLimitPriceRatio"), LX_BG_F64(sell_limit_price_ratio, "sellLimitPriceRatio"),
      LX_BG_F64(fee_rate_up_ratio, "feeRateUpRatio"), LX_BG_F64(maker_fee_rate, "makerFeeRate"),
      LX_BG_F64(taker_fee_rate, "takerFeeRate"), LX_BG_F64(open_cost_up_ratio, "openCostUpRatio"),
      LX_BG_TXT(support_margin_coins, "supportMarginCoins"), LX_BG_F64(min_trade_num, "minTradeNum"),
      LX_BG_I8(price_end_step, "priceEndStep"), LX_BG_I8(volume_place, "volumePlace"),
      LX_BG_I8(price_place, "pricePlace"), LX_BG_F64(size_multiplier, "sizeMultiplier"),
      LX_BG_TXT(symbol_type, "symbolType"), LX_BG_F64(min_trade_usdt, "minTradeUSDT"),
      LX_BG_TXT(max_symbol_order_num, "maxSymbolOrderNum"), LX_BG_TXT(max_product_order_num, "maxProductOrderNum"),
      LX_BG_F64(max_position_num, "maxPositionNum"), LX_BG_TXT(symbol_status, "symbolStatus"),
      LX_BG_TXT(off_time, "offTime"), LX_BG_TXT(limit_open_time, "limitOpenTime"),
      LX_BG_TXT(delivery_time, "deliveryTime"), LX_BG_TXT(delivery_start_time, "deliveryStartTime"),
      LX_BG_TXT(launch_time, "launchTime"), LX_BG_TXT(fund_interval, "fundInterval"),
      LX_BG_TXT(min_lever, "minLever"), LX_BG_TXT(max_lever, "maxLever"), LX_BG_TXT(pos_limit, "posLimit"),
      LX_BG_TXT(maintain_time, "maintainTime"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::CreateOrderResult> {
  using T = lx_exchanges::bitget::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields =
      std::make_tuple(LX_BG_TXT(order_id, "orderId"), LX_BG_TXT(client_oid, "clientOid"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::GetOrderData> {
  using T = lx_exchanges::bitget::models::GetOrderData;
  static constexpr std::string_view name = "GetOrderData";
  // Quoted numbers get a reader but no writer, so this table serves reading only: a written size
  // would be a bare number, which its own reader refuses. The average price accepts a blank text
  // and, through default_(), a missing key, both leaving it unset. The status is found under
  // "status" or "state", so one record fits replies using either key.
  static constexpr auto fields = std::make_tuple(
      LX_BG_TXT(symbol, "symbol"),
      field<&T::size>("size").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      LX_BG_TXT(order_id, "orderId"), LX_BG_TXT(client_oid, "clientOid"),
      field<&T::base_volume>("baseVolume").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      LX_BG_TXT(fee, "fee"),
      field<&T::price>("price").read_with<lx_core::utils::deserializer::string_or_float_opt>(),
      field<&T::price_avg>("priceAvg")
          .read_with<&lx_core::utils::deserializer::de_str_accept_blank<double>>()
          .default_(),
      field<&T::status>("status").alias("state"), LX_BG_TXT(side, "side"), LX_BG_TXT(force, "force"),
      LX_BG_TXT(total_profits, "totalProfits"), LX_BG_TXT(pos_side, "posSide"), LX_BG_TXT(margin_coin, "marginCoin"),
      LX_BG_TXT(quote_volume, "quoteVolume"), LX_BG_TXT(leverage, "leverage"), LX_BG_TXT(reduce_only, "reduceOnly"),
      LX_BG_TXT(margin_mode, "marginMode"), LX_BG_TXT(enter_point_source, "enterPointSource"),
      LX_BG_TXT(trade_side, "tradeSide"), LX_BG_TXT(pos_mode, "posMode"), LX_BG_TXT(order_type, "orderType"),
      LX_BG_TXT(order_source, "orderSource"),
      field<&T::c_time>("cTime").read_with<lx_exchanges::bitget::models::detail::kI64Text>(),
      field<&T::u_time>("uTime").read_with<lx_exchanges::bitget::models::detail::kI64Text>(),
      LX_BG_TXT(preset_stop_surplus_price, "presetStopSurplusPrice"),
      LX_BG_TXT(preset_stop_loss_price, "presetStopLossPrice"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::GetOrderResult> {
  using T = lx_exchanges::bitget::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  // default_() lets a reply without the key read as an unset list and not as an error.
  static constexpr auto fields = std::make_tuple(LX_BG_TXT(entrusted_list, "entrustedList").default_());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::GetBalanceData> {
  using T = lx_exchanges::bitget::models::GetBalanceData;
  static constexpr std::string_view name = "GetBalanceData";
  // Every entry relies on the default of its member's type. Keys have to match the reply's
  // capitals, which do not follow from the member names: unrealized_pl is "unrealizedPL".
  static constexpr auto fields = std::make_tuple(
      LX_BG_TXT(margin_coin, "marginCoin"), LX_BG_TXT(locked, "locked"), LX_BG_TXT(available, "available"),
      LX_BG_TXT(crossed_max_available, "crossedMaxAvailable"), LX_BG_TXT(isolated_max_available, "isolatedMaxAvailable"),
      LX_BG_TXT(max_transfer_out, "maxTransferOut"), LX_BG_TXT(account_equity, "accountEquity"),
      LX_BG_TXT(usdt_equity, "usdtEquity"), LX_BG_TXT(btc_equity, "btcEquity"),
      LX_BG_TXT(crossed_risk_rate, "crossedRiskRate"), LX_BG_TXT(crossed_margin_leverage, "crossedMarginLeverage"),
      LX_BG_TXT(isolated_long_lever, "isolatedLongLever"), LX_BG_TXT(isolated_short_lever, "isolatedShortLever"),
      LX_BG_TXT(margin_mode, "marginMode"), LX_BG_TXT(pos_mode, "posMode"), LX_BG_TXT(unrealized_pl, "unrealizedPL"),
      LX_BG_TXT(coupon, "coupon"), LX_BG_TXT(crossed_unrealized_pl, "crossedUnrealizedPL"),
      LX_BG_TXT(isolated_unrealized_pl, "isolatedUnrealizedPL"), LX_BG_TXT(grant, "grant"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::OrderBookSnapshotData> {
  using T = lx_exchanges::bitget::models::OrderBookSnapshotData;
  static constexpr std::string_view name = "OrderBookSnapshotData";
  // Only the timestamp is quoted. The price levels use the default reader for pairs of numbers, so
  // levels sent as quoted text would not fit this table.
  static constexpr auto fields = std::make_tuple(
      LX_BG_TXT(asks, "asks"), LX_BG_TXT(bids, "bids"),
      field<&T::ts>("ts").read_with<lx_exchanges::bitget::models::detail::kI64Text>(), LX_BG_TXT(scale, "scale"),
      LX_BG_TXT(precision, "precision"), LX_BG_TXT(is_max_precision, "isMaxPrecision"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bitget::models::PositionInfo> {
  using T = lx_exchanges::bitget::models::PositionInfo;
  static constexpr std::string_view name = "PositionInfo";
  // Each double names kF64Text explicitly; a new numeric member entered through LX_BG_TXT would
  // expect a bare number and make positions with a quoted one fail to read.
  static constexpr auto fields = std::make_tuple(
      LX_BG_TXT(margin_coin, "marginCoin"), LX_BG_TXT(symbol, "symbol"), LX_BG_TXT(hold_side, "holdSide"),
      LX_BG_TXT(open_delegate_size, "openDelegateSize"),
      field<&T::margin_size>("marginSize").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      field<&T::available>("available").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      LX_BG_TXT(locked, "locked"),
      field<&T::total>("total").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      field<&T::leverage>("leverage").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      field<&T::achieved_profits>("achievedProfits").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      field<&T::open_price_avg>("openPriceAvg").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      LX_BG_TXT(margin_mode, "marginMode"), LX_BG_TXT(pos_mode, "posMode"),
      field<&T::unrealized_pl>("unrealizedPL").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      field<&T::liquidation_price>("liquidationPrice").read_with<lx_exchanges::bitget::models::detail::kF64Text>(),
      LX_BG_TXT(keep_margin_rate, "keepMarginRate"), LX_BG_TXT(mark_price, "markPrice"),
      LX_BG_TXT(margin_ratio, "marginRatio"),
      field<&T::c_time>("cTime").read_with<lx_exchanges::bitget::models::detail::kI64Text>());
};
#undef LX_BG_F64
#undef LX_BG_I8
#undef LX_BG_TXT
