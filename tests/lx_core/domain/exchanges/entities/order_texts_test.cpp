// The texts exchanges send for the order enumerations, matched to members.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lx_core/domain/exchanges/entities/order.hpp"

namespace {

using namespace lx_core::domain::exchanges::entities;
using lx_core::serde::enum_parse;
using lx_core::serde::unknown_variant_message;
using K = OrderType::Kind;
using S = OrderStatus;
using T = TimeInForce;

template <class E>
struct TextCase {
  const char* text;
  std::optional<E> member;  // nullopt: refused
};

template <class E, std::size_t N>
void check(const TextCase<E> (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(enum_parse<E>(c.text), c.member) << '"' << c.text << '"';
}

TEST(OrderTexts, OrderStatus) {
  const TextCase<S> cases[] = {
      {"ACCEPTED", S::Created},      {"live", S::Created},
      {"PENDING", S::Created},       {"PENDING_FILL", S::Created},
      {"match", S::PartiallyFilled}, {"OpenOrderPartiallyFilled", S::PartiallyFilledCancelled},
      {"done", S::Filled},           {"CLOSED", S::Filled},
      {"OpenOrderClosing", S::Filled}, {"CANCELED", S::Cancelled},
      {"canceled", S::Cancelled},    {"Cancelled", S::Cancelled},
      {"cancelled", S::Cancelled},   {"EXPIRED", S::Cancelled},
      {"expired", S::Cancelled},     {"PENDING_NEW", S::Rejected},
      {"PendingNew", S::Deactivated}, {"update", S::Updated},
      {"UNKNOWN", S::UselessStatus}, {"replace_rejected", S::ReplaceRejected},
      {"Canceled", std::nullopt},    {"cancelled ", std::nullopt},
      {"", std::nullopt},            {"Expired", std::nullopt},
  };
  check(cases);
}

TEST(OrderTexts, SideDirectionTriggerBy) {
  const TextCase<OrderSide> sides[] = {
      {"BUY", OrderSide::Buy}, {"buy", OrderSide::Buy}, {"Sell", OrderSide::Sell}, {"bUY", std::nullopt}};
  check(sides);
  const TextCase<Direction> dirs[] = {
      {"Up", Direction::Up}, {"Down", Direction::Down}, {"up", std::nullopt}, {"DOWN", std::nullopt}};
  check(dirs);
  const TextCase<TriggerByType> triggers[] = {{"MarkPrice", TriggerByType::MarkPrice},
                                              {"LastPrice", TriggerByType::LastPrice},
                                              {"UNKNOWN", TriggerByType::UNKNOWN},
                                              {"unknown", std::nullopt}};
  check(triggers);
}

TEST(OrderTexts, TimeInForce) {
  const TextCase<T> cases[] = {
      {"GOOD_TILL_CANCELED", T::GTC}, {"GoodTillCancel", T::GTC},    {"ImmediateOrCancel", T::IOC},
      {"FillOrKill", T::FOK},         {"GTX", T::PostOnly},          {"poc", T::PostOnly},
      {"post_only", T::PostOnly},     {"Post-only", T::PostOnly},    {"unknown", T::UNKNOWN},
      {"GoodTillCanceled", std::nullopt}, {"Gtc", std::nullopt},
  };
  check(cases);
}

TEST(OrderTexts, OrderTypeEarlierMemberWins) {
  const TextCase<K> cases[] = {
      {"stop_limit", K::StopLimit},          {"stop_market", K::StopMarket},
      {"STOP_LIMIT", K::BinanceStopLimit},   {"STOP_MARKET", K::BinanceStopMarket},
      {"post_only", K::LimitMaker},          {"LIMIT_MAKER", K::LimitMaker},
      {"Block trade-Limit", K::BlockTradeLimit}, {"TAKE_PROFIT_MARKET", K::TakeProfitMarket},
      {"STOP", std::nullopt},                {"limit_maker", std::nullopt},
  };
  check(cases);
}

TEST(OrderTexts, RefusalListsEveryTextInOrder) {
  EXPECT_EQ(unknown_variant_message<Direction>("up"), "unknown variant `up`, expected `Up` or `Down`");
  EXPECT_EQ(unknown_variant_message<OrderSide>("B"),
            "unknown variant `B`, expected one of `BUY`, `Buy`, `buy`, `SELL`, `Sell`, `sell`");
  EXPECT_EQ(unknown_variant_message<TriggerByType>("unknown"),
            "unknown variant `unknown`, expected one of `MarkPrice`, `IndexPrice`, `LastPrice`, `UNKNOWN`");
  EXPECT_EQ(unknown_variant_message<K>("STOP"),
            "unknown variant `STOP`, expected one of `MARKET`, `Market`, `market`, `LIMIT`, `Limit`, `limit`, "
            "`StopMarket`, `stop_market`, `StopLimit`, `stop_limit`, `LIMIT_MAKER`, `LimitMaker`, `post_only`, "
            "`BlockTrade`, `Block trade-Limit`, `BlockTradeLimit`, `TAKE_PROFIT`, `TakeProfit`, "
            "`TAKE_PROFIT_MARKET`, `TakeProfitMarket`, `BinanceStopLimit`, `STOP_LIMIT`, `stop_limit`, "
            "`BinanceStopMarket`, `STOP_MARKET`, `stop_market`");
  EXPECT_EQ(unknown_variant_message<T>("x"),
            "unknown variant `x`, expected one of `GOOD_TILL_CANCELED`, `GTC`, `GoodTillCancel`, `gtc`, "
            "`IMMEDIATE_OR_CANCEL`, `IOC`, `ImmediateOrCancel`, `ioc`, `FOK`, `FillOrKill`, `fok`, `GTX`, "
            "`POST-ONLY`, `POSTONLY`, `POST_ONLY`, `Post-Only`, `Post-only`, `PostOnly`, `poc`, `post-Only`, "
            "`post-only`, `postOnly`, `post_only`, `postonly`, `UNKNOWN`, `unknown`");
  EXPECT_EQ(unknown_variant_message<S>("Canceled"),
            "unknown variant `Canceled`, expected one of `ACCEPTED`, `CREATED`, `Created`, `NEW`, `New`, `OPEN`, "
            "`OPENED`, `PENDING`, `PENDING_FILL`, `created`, `live`, `new`, `open`, `PARTIALLY_FILLED`, "
            "`PartiallyFilled`, `match`, `partially_filled`, `CloseOrderPartiallyFilled`, "
            "`OpenOrderPartiallyFilled`, `PARTIALLY_FILLED_CANCELED`, `PARTIALLY_FILLED_CANCELLED`, "
            "`PartiallyFilledCanceled`, `PartiallyFilledCancelled`, `partially_filled_canceled`, "
            "`partially_filled_cancelled`, `CLOSED`, `CloseOrderFilled`, `FILLED`, `Filled`, `OpenOrderClosing`, "
            "`OpenOrderFilled`, `done`, `filled`, `CANCELED`, `CANCELLED`, `Cancelled`, `EXPIRED`, `canceled`, "
            "`cancelled`, `expired`, `UNTRIGGERED`, `Untriggered`, `untriggered`, `TRIGGERED`, `Triggered`, "
            "`triggered`, `DEACTIVATED`, `Deactivated`, `PendingNew`, `deactivated`, `ACTIVE`, `Active`, "
            "`active`, `PENDING_NEW`, `REJECTED`, `Rejected`, `UPDATED`, `Updated`, `update`, `updated`, "
            "`CANCEL_REJECTED`, `CancelRejected`, `cancel_rejected`, `REPLACE_REJECTED`, `ReplaceRejected`, "
            "`replace_rejected`, `UNKNOWN`, `USELESS_STATUS`, `UselessStatus`, `useless_status`");
}

}  // namespace
