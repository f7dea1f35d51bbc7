#include "lx_core/domain/exchanges/entities/exchange.hpp"

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace lx_core::domain::exchanges::entities {
namespace {

using serde::enum_parse;
using serde::unknown_variant_message;

struct AcceptedText {
  std::string_view text;
  Exchange member;
};

// Every text the reader accepts, in the order its refusal message lists them.
constexpr AcceptedText kExchangeAccepted[] = {
    {"BINANCE_SPOT", Exchange::BinanceSpot},
    {"BinanceSpot", Exchange::BinanceSpot},
    {"binance_spot", Exchange::BinanceSpot},
    {"BINANCE_LINEAR", Exchange::BinanceLinear},
    {"BinanceLinear", Exchange::BinanceLinear},
    {"binance_linear", Exchange::BinanceLinear},
    {"BINANCE_INVERSE", Exchange::BinanceInverse},
    {"BinanceInverse", Exchange::BinanceInverse},
    {"binance_inverse", Exchange::BinanceInverse},
    {"BINANCE_OPTION", Exchange::BinanceOption},
    {"BinanceOption", Exchange::BinanceOption},
    {"binance_option", Exchange::BinanceOption},
    {"BYBIT_SPOT", Exchange::BybitSpot},
    {"BybitSpot", Exchange::BybitSpot},
    {"bybit_spot", Exchange::BybitSpot},
    {"BYBIT_LINEAR", Exchange::BybitLinear},
    {"BybitLinear", Exchange::BybitLinear},
    {"bybit_linear", Exchange::BybitLinear},
    {"BYBIT_OPTION", Exchange::BybitOption},
    {"BybitOption", Exchange::BybitOption},
    {"bybit_option", Exchange::BybitOption},
    {"BYBIT_COPYTRADE", Exchange::BybitCopyTrade},
    {"BYBIT_COPY_TRADE", Exchange::BybitCopyTrade},
    {"BybitCopyTrade", Exchange::BybitCopyTrade},
    {"bybit_copy_trade", Exchange::BybitCopyTrade},
    {"bybit_copytrade", Exchange::BybitCopyTrade},
    {"BYBIT_INVERSE", Exchange::BybitInverse},
    {"BybitInverse", Exchange::BybitInverse},
    {"bybit_inverse", Exchange::BybitInverse},
    {"ZOOMEX_LINEAR", Exchange::ZoomexLinear},
    {"ZoomexLinear", Exchange::ZoomexLinear},
    {"zoomex_linear", Exchange::ZoomexLinear},
    {"ZOOMEX_COPY_TRADE", Exchange::ZoomexCopyTrade},
    {"ZoomexCopyTrade", Exchange::ZoomexCopyTrade},
    {"zoomex_copy_trade", Exchange::ZoomexCopyTrade},
    {"ZOOMEX_INVERSE", Exchange::ZoomexInverse},
    {"ZoomexInverse", Exchange::ZoomexInverse},
    {"zoomex_inverse", Exchange::ZoomexInverse},
    {"ZOOMEX_SPOT", Exchange::ZoomexSpot},
    {"ZoomexSpot", Exchange::ZoomexSpot},
    {"zoomex_spot", Exchange::ZoomexSpot},
    {"OKX_SPOT", Exchange::OkxSpot},
    {"OkxSpot", Exchange::OkxSpot},
    {"okx_spot", Exchange::OkxSpot},
    {"OKX_LINEAR", Exchange::OkxLinear},
    {"OkxLinear", Exchange::OkxLinear},
    {"okx_linear", Exchange::OkxLinear},
    {"OKX_INVERSE", Exchange::OkxInverse},
    {"OkxInverse", Exchange::OkxInverse},
    {"okx_inverse", Exchange::OkxInverse},
    {"OKX_OPTION", Exchange::OkxOption},
    {"OkxOption", Exchange::OkxOption},
    {"okx_option", Exchange::OkxOption},
    {"KUCOIN_SPOT", Exchange::KucoinSpot},
    {"KucoinSpot", Exchange::KucoinSpot},
    {"kucoin_spot", Exchange::KucoinSpot},
    {"KUCOIN_LINEAR", Exchange::KucoinLinear},
    {"KucoinLinear", Exchange::KucoinLinear},
    {"kucoin_linear", Exchange::KucoinLinear},
    {"KUCOIN_INVERSE", Exchange::KucoinInverse},
    {"KucoinInverse", Exchange::KucoinInverse},
    {"kucoin_inverse", Exchange::KucoinInverse},
    {"GATEIO_SPOT", Exchange::GateIoSpot},
    {"GATE_IO_SPOT", Exchange::GateIoSpot},
    {"GateIoSpot", Exchange::GateIoSpot},
    {"gate_io_spot", Exchange::GateIoSpot},
    {"gateio_spot", Exchange::GateIoSpot},
    {"GATEIO_LINEAR", Exchange::GateIoLinear},
    {"GATE_IO_LINEAR", Exchange::GateIoLinear},
    {"GateIoLinear", Exchange::GateIoLinear},
    {"gate_io_linear", Exchange::GateIoLinear},
    {"gateio_linear", Exchange::GateIoLinear},
    {"GATEIO_INVERSE", Exchange::GateIoInverse},
    {"GATE_IO_INVERSE", Exchange::GateIoInverse},
    {"GateIoInverse", Exchange::GateIoInverse},
    {"gate_io_inverse", Exchange::GateIoInverse},
    {"gateio_inverse", Exchange::GateIoInverse},
    {"GATEIO_OPTION", Exchange::GateIoOption},
    {"GATE_IO_OPTION", Exchange::GateIoOption},
    {"GateIoOption", Exchange::GateIoOption},
    {"gate_io_option", Exchange::GateIoOption},
    {"gateio_option", Exchange::GateIoOption},
    {"PARADIGM_FUTURE_SPREAD_DASHBOARD", Exchange::ParadigmFutureSpreadDashboard},
    {"ParadigmFutureSpreadDashboard", Exchange::ParadigmFutureSpreadDashboard},
    {"paradigmFutureSpreadDashboard", Exchange::ParadigmFutureSpreadDashboard},
    {"paradigm_future_spread_dashboard", Exchange::ParadigmFutureSpreadDashboard},
    {"BINANCE_SPOT_MARGIN", Exchange::BinanceSpotMargin},
    {"BinanceSpotMargin", Exchange::BinanceSpotMargin},
    {"binance_spot_margin", Exchange::BinanceSpotMargin},
    {"BYBIT_SPOT_MARGIN", Exchange::BybitSpotMargin},
    {"BybitSpotMargin", Exchange::BybitSpotMargin},
    {"bybit_spot_margin", Exchange::BybitSpotMargin},
    {"OKX_SPOT_MARGIN", Exchange::OkxSpotMargin},
    {"OkxSpotMargin", Exchange::OkxSpotMargin},
    {"okx_spot_margin", Exchange::OkxSpotMargin},
    {"GATEIO_SPOT_MARGIN", Exchange::GateIoSpotMargin},
    {"GATE_IO_SPOT_MARGIN", Exchange::GateIoSpotMargin},
    {"GateIoSpotMargin", Exchange::GateIoSpotMargin},
    {"gate_io_spot_margin", Exchange::GateIoSpotMargin},
    {"gateio_spot_margin", Exchange::GateIoSpotMargin},
    {"KUCOIN_SPOT_MARGIN", Exchange::KucoinSpotMargin},
    {"KucoinSpotMargin", Exchange::KucoinSpotMargin},
    {"kucoin_spot_margin", Exchange::KucoinSpotMargin},
    {"BITMART_SPOT", Exchange::BitmartSpot},
    {"BitmartSpot", Exchange::BitmartSpot},
    {"bitmart_spot", Exchange::BitmartSpot},
    {"BITMART_SPOT_MARGIN", Exchange::BitmartSpotMargin},
    {"BitmartSpotMargin", Exchange::BitmartSpotMargin},
    {"bitmart_spot_margin", Exchange::BitmartSpotMargin},
    {"BITMART_LINEAR", Exchange::BitmartLinear},
    {"BitmartLinear", Exchange::BitmartLinear},
    {"bitmart_linear", Exchange::BitmartLinear},
    {"BITMART_INVERSE", Exchange::BitmartInverse},
    {"BitmartInverse", Exchange::BitmartInverse},
    {"bitmart_inverse", Exchange::BitmartInverse},
    {"MEXC_SPOT", Exchange::MexcSpot},
    {"MexcSpot", Exchange::MexcSpot},
    {"mexc_spot", Exchange::MexcSpot},
    {"MEXC_LINEAR", Exchange::MexcLinear},
    {"MexcLinear", Exchange::MexcLinear},
    {"mexc_linear", Exchange::MexcLinear},
    {"MEXC_INVERSE", Exchange::MexcInverse},
    {"MexcInverse", Exchange::MexcInverse},
    {"mexc_inverse", Exchange::MexcInverse},
    {"GMEX_SPOT", Exchange::GmexSpot},
    {"GmexSpot", Exchange::GmexSpot},
    {"gmex_spot", Exchange::GmexSpot},
    {"APEX_PRO_LINEAR", Exchange::ApexProLinear},
    {"ApexProLinear", Exchange::ApexProLinear},
    {"apex_pro_linear", Exchange::ApexProLinear},
    {"BITGET_SPOT", Exchange::BitgetSpot},
    {"BitgetSpot", Exchange::BitgetSpot},
    {"bitget_spot", Exchange::BitgetSpot},
    {"BITGET_LINEAR", Exchange::BitgetLinear},
    {"BitgetLinear", Exchange::BitgetLinear},
    {"bitget_linear", Exchange::BitgetLinear},
    {"BITGET_INVERSE", Exchange::BitgetInverse},
    {"BitgetInverse", Exchange::BitgetInverse},
    {"bitget_inverse", Exchange::BitgetInverse},
};

TEST(ExchangeText, ReadsEveryAcceptedTextInListedOrder) {
  const auto& accepted = serde::EnumInfo<Exchange>::accepted;
  ASSERT_EQ(accepted.size(), std::size(kExchangeAccepted));
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const auto& want = kExchangeAccepted[i];
    SCOPED_TRACE(std::string(want.text));
    EXPECT_EQ(accepted[i].first, want.text) << "position " << i;
    EXPECT_EQ(enum_parse<Exchange>(want.text), want.member);
  }
}

struct MemberTexts {
  Exchange member;
  std::string_view name;
  std::string_view text;
};

constexpr MemberTexts kExchangeTexts[] = {
    {Exchange::BinanceSpot, "BinanceSpot", "binance_spot"},
    {Exchange::BinanceLinear, "BinanceLinear", "binance_linear"},
    {Exchange::BinanceInverse, "BinanceInverse", "binance_inverse"},
    {Exchange::BinanceOption, "BinanceOption", "binance_option"},
    {Exchange::BybitSpot, "BybitSpot", "bybit_spot"},
    {Exchange::BybitLinear, "BybitLinear", "bybit_linear"},
    {Exchange::BybitOption, "BybitOption", "bybit_option"},
    {Exchange::BybitCopyTrade, "BybitCopyTrade", "bybit_copy_trade"},
    {Exchange::BybitInverse, "BybitInverse", "bybit_inverse"},
    {Exchange::ZoomexLinear, "ZoomexLinear", "zoomex_linear"},
    {Exchange::ZoomexCopyTrade, "ZoomexCopyTrade", "zoomex_copy_trade"},
    {Exchange::ZoomexInverse, "ZoomexInverse", "zoomex_inverse"},
    {Exchange::ZoomexSpot, "ZoomexSpot", "zoomex_spot"},
    {Exchange::OkxSpot, "OkxSpot", "okx_spot"},
    {Exchange::OkxLinear, "OkxLinear", "okx_linear"},
    {Exchange::OkxInverse, "OkxInverse", "okx_inverse"},
    {Exchange::OkxOption, "OkxOption", "okx_option"},
    {Exchange::KucoinSpot, "KucoinSpot", "kucoin_spot"},
    {Exchange::KucoinLinear, "KucoinLinear", "kucoin_linear"},
    {Exchange::KucoinInverse, "KucoinInverse", "kucoin_inverse"},
    {Exchange::GateIoSpot, "GateIoSpot", "gate_io_spot"},
    {Exchange::GateIoLinear, "GateIoLinear", "gate_io_linear"},
    {Exchange::GateIoInverse, "GateIoInverse", "gate_io_inverse"},
    {Exchange::GateIoOption, "GateIoOption", "gate_io_option"},
    {Exchange::ParadigmFutureSpreadDashboard, "ParadigmFutureSpreadDashboard", "paradigm_future_spread_dashboard"},
    {Exchange::BinanceSpotMargin, "BinanceSpotMargin", "binance_spot_margin"},
    {Exchange::BybitSpotMargin, "BybitSpotMargin", "bybit_spot_margin"},
    {Exchange::OkxSpotMargin, "OkxSpotMargin", "okx_spot_margin"},
    {Exchange::GateIoSpotMargin, "GateIoSpotMargin", "gate_io_spot_margin"},
    {Exchange::KucoinSpotMargin, "KucoinSpotMargin", "kucoin_spot_margin"},
    {Exchange::BitmartSpot, "BitmartSpot", "bitmart_spot"},
    {Exchange::BitmartSpotMargin, "BitmartSpotMargin", "bitmart_spot_margin"},
    {Exchange::BitmartLinear, "BitmartLinear", "bitmart_linear"},
    {Exchange::BitmartInverse, "BitmartInverse", "bitmart_inverse"},
    {Exchange::MexcSpot, "MexcSpot", "mexc_spot"},
    {Exchange::MexcLinear, "MexcLinear", "mexc_linear"},
    {Exchange::MexcInverse, "MexcInverse", "mexc_inverse"},
    {Exchange::GmexSpot, "GmexSpot", "gmex_spot"},
    {Exchange::ApexProLinear, "ApexProLinear", "apex_pro_linear"},
    {Exchange::BitgetSpot, "BitgetSpot", "bitget_spot"},
    {Exchange::BitgetLinear, "BitgetLinear", "bitget_linear"},
    {Exchange::BitgetInverse, "BitgetInverse", "bitget_inverse"},
};

TEST(ExchangeText, DisplayDebugAndRoundTripForEveryMember) {
  ASSERT_EQ(std::size(kExchangeTexts), kExchangeCount);
  for (const auto& [member, name, text] : kExchangeTexts) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(to_string(member), text);
    EXPECT_EQ(serde::enum_text(member), text);
    EXPECT_EQ(debug_name(member), name);
    std::ostringstream os;
    os << member;
    EXPECT_EQ(os.str(), text);
    EXPECT_EQ(enum_parse<Exchange>(to_string(member)), member);
  }
}

TEST(ExchangeText, RefusesNearMisses) {
  const std::string_view refused[] = {
      "",
      " okx_spot",
      "okx_spot ",
      "okx-spot",
      "OKX-SPOT",
      "OKXSPOT",
      "okxspot",
      "Okx_spot",
      "okx_Spot",
      "OKX_spot",
      std::string_view("okx_spot\0", 9),
      "zoomex_copytrade",
      "ZOOMEX_COPYTRADE",
      "Gateio_spot",
      "Gate_io_spot",
      "GateIOSpot",
      "BYBIT_COPY-TRADE",
      "paradigm_futurespread_dashboard",
      "binance_spot_margin_",
  };
  for (const auto text : refused) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(enum_parse<Exchange>(text), std::nullopt);
  }
}

TEST(ExchangeText, UnknownVariantMessageListsAllAcceptedTexts) {
  const std::string msg = unknown_variant_message<Exchange>("zoomex_copytrade");
  const std::string head =
      "unknown variant `zoomex_copytrade`, expected one of `BINANCE_SPOT`, `BinanceSpot`, "
      "`binance_spot`, `BINANCE_LINEAR`, ";
  const std::string tail = "`BitgetLinear`, `bitget_linear`, `BITGET_INVERSE`, `BitgetInverse`, `bitget_inverse`";
  EXPECT_EQ(msg.substr(0, head.size()), head);
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);

  std::string all;
  for (const auto& a : kExchangeAccepted) {
    if (!all.empty()) all += ", ";
    all += "`" + std::string(a.text) + "`";
  }
  EXPECT_EQ(msg, "unknown variant `zoomex_copytrade`, expected one of " + all);
  EXPECT_EQ(unknown_variant_message<Exchange>(""),
            "unknown variant ``, expected one of " + all);
}

TEST(EnvironmentText, ReadsAcceptedTextsAndRefusesOthers) {
  const std::pair<std::string_view, Environment> accepted[] = {
      {"MAINNET", Environment::Mainnet}, {"Mainnet", Environment::Mainnet},
      {"mainnet", Environment::Mainnet}, {"TESTNET", Environment::Testnet},
      {"Testnet", Environment::Testnet}, {"testnet", Environment::Testnet},
      {"DEMO", Environment::Demo},       {"Demo", Environment::Demo},
      {"demo", Environment::Demo},
  };
  for (const auto& [text, member] : accepted) EXPECT_EQ(enum_parse<Environment>(text), member) << text;

  for (const auto text : {"", "MainNet", "mainNet", "TestNet", "dEMO", " demo", "demo ", "main_net",
                          "main-net", "prod", "production"}) {
    EXPECT_EQ(enum_parse<Environment>(text), std::nullopt) << text;
  }
}

TEST(EnvironmentText, DisplayDebugAndRefusalMessage) {
  const std::tuple<Environment, std::string_view, std::string_view> members[] = {
      {Environment::Mainnet, "Mainnet", "mainnet"},
      {Environment::Testnet, "Testnet", "testnet"},
      {Environment::Demo, "Demo", "demo"},
  };
  for (const auto& [member, name, text] : members) {
    EXPECT_EQ(to_string(member), text);
    EXPECT_EQ(debug_name(member), name);
    std::ostringstream os;
    os << member;
    EXPECT_EQ(os.str(), text);
    EXPECT_EQ(enum_parse<Environment>(to_string(member)), member);
  }
  EXPECT_EQ(unknown_variant_message<Environment>("MainNet"),
            "unknown variant `MainNet`, expected one of `MAINNET`, `Mainnet`, `mainnet`, `TESTNET`, "
            "`Testnet`, `testnet`, `DEMO`, `Demo`, `demo`");
}

TEST(ExchangeJson, WritesTextAndReadsBothForms) {
  for (std::size_t i = 0; i < kExchangeCount; ++i) {
    const auto member = static_cast<Exchange>(i);
    const std::string json = serde::to_json(member);
    EXPECT_EQ(json, "\"" + std::string(to_string(member)) + "\"");
    EXPECT_EQ(serde::from_str<Exchange>(json).value_or(Exchange::BitgetInverse), member) << json;
    EXPECT_EQ(serde::from_str<Exchange>("{" + json + ": null}").value_or(Exchange::BitgetInverse), member)
        << json;
  }
  for (const auto env : {Environment::Mainnet, Environment::Testnet, Environment::Demo}) {
    const std::string json = serde::to_json(env);
    EXPECT_EQ(json, "\"" + std::string(to_string(env)) + "\"");
    EXPECT_EQ(serde::from_str<Environment>(json).value_or(Environment::Mainnet), env);
  }
  EXPECT_EQ(serde::from_str<Exchange>(R"({"OKX_SPOT":null})").value_or(Exchange::BitgetInverse), Exchange::OkxSpot);
  EXPECT_EQ(serde::from_str<Environment>(R"("DEMO")").value_or(Environment::Mainnet), Environment::Demo);
}

TEST(ExchangeJson, RefusalsCarryReaderPosition) {
  const std::pair<std::string_view, std::string_view> exchange_cases[] = {
      {R"({"okx_spot": 5})", "invalid type: integer `5`, expected unit at line 1 column 14"},
      {"{}", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
  };
  for (const auto& [json, message] : exchange_cases) {
    const auto got = serde::from_str<Exchange>(json);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error().to_string(), message) << json;
  }
  const auto hyphen = serde::from_str<Exchange>(R"("okx-spot")");
  ASSERT_FALSE(hyphen.has_value());
  EXPECT_EQ(hyphen.error().to_string(), unknown_variant_message<Exchange>("okx-spot") + " at line 1 column 10");

  EXPECT_EQ(serde::from_str<Environment>(R"({"MainNet": null})").error().to_string(),
            "unknown variant `MainNet`, expected one of `MAINNET`, `Mainnet`, `mainnet`, `TESTNET`, "
            "`Testnet`, `testnet`, `DEMO`, `Demo`, `demo` at line 1 column 10");
}

TEST(EnvironmentJson, RefusalsFromParsedValue) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"demo":null,"testnet":null})", "invalid value: map, expected map with a single key"},
      {R"({"demo":1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& [json, message] : cases) {
    const auto got = serde::from_json_value<Environment>(boost::json::parse(json));
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error().to_string(), message) << json;
  }
  EXPECT_EQ(serde::from_json_value<Environment>(boost::json::parse(R"({"demo":null})")).value_or(Environment::Mainnet),
            Environment::Demo);
}

struct DepthCase {
  Exchange member;
  std::vector<std::uint64_t> depths;  // empty together with a message: no order book
  std::string_view error;
};

TEST(OrderBookDepth, EveryMarket) {
  constexpr std::string_view kNoBook = "not implemented: Exchange does not have order book";
  const std::vector<DepthCase> cases = {
      {Exchange::BinanceSpot, {5, 10, 20}, {}},
      {Exchange::BinanceLinear, {5, 10, 20}, {}},
      {Exchange::BinanceInverse, {5, 10, 20}, {}},
      {Exchange::BinanceOption, {10, 20, 50, 100}, {}},
      {Exchange::BybitSpot, {1, 50}, {}},
      {Exchange::BybitLinear, {1, 50, 200, 500}, {}},
      {Exchange::BybitOption, {25, 100}, {}},
      {Exchange::BybitCopyTrade, {}, "not implemented: Bybit copy trade does not have order book"},
      {Exchange::BybitInverse, {1, 50, 200, 500}, {}},
      {Exchange::ZoomexLinear, {25, 200}, {}},
      {Exchange::ZoomexCopyTrade, {}, "not implemented: Zoomex copy trade does not have order book"},
      {Exchange::ZoomexInverse, {25, 200}, {}},
      {Exchange::ZoomexSpot, {}, kNoBook},
      {Exchange::OkxSpot, {1, 5, 50, 400}, {}},
      {Exchange::OkxLinear, {1, 5, 50, 400}, {}},
      {Exchange::OkxInverse, {1, 5, 50, 400}, {}},
      {Exchange::OkxOption, {1, 5, 50, 400}, {}},
      {Exchange::KucoinSpot, {5, 50}, {}},
      {Exchange::KucoinLinear, {5, 50}, {}},
      {Exchange::KucoinInverse, {5, 50}, {}},
      {Exchange::GateIoSpot, {5, 10, 20, 50, 100}, {}},
      {Exchange::GateIoLinear, {5, 10, 20, 50, 100}, {}},
      {Exchange::GateIoInverse, {5, 10, 20, 50, 100}, {}},
      {Exchange::GateIoOption, {1, 5, 10, 20, 50}, {}},
      {Exchange::ParadigmFutureSpreadDashboard, {}, {}},
      {Exchange::BinanceSpotMargin, {5, 10, 20}, {}},
      {Exchange::BybitSpotMargin, {1, 50}, {}},
      {Exchange::OkxSpotMargin, {1, 5, 50, 400}, {}},
      {Exchange::GateIoSpotMargin, {5, 10, 20, 50, 100}, {}},
      {Exchange::KucoinSpotMargin, {5, 50}, {}},
      {Exchange::BitmartSpot, {5, 20, 50}, {}},
      {Exchange::BitmartSpotMargin, {5, 20, 50}, {}},
      {Exchange::BitmartLinear, {5, 20, 50}, {}},
      {Exchange::BitmartInverse, {5, 20, 50}, {}},
      {Exchange::MexcSpot, {5, 10, 20}, {}},
      {Exchange::MexcLinear, {5, 10, 20}, {}},
      {Exchange::MexcInverse, {5, 10, 20}, {}},
      {Exchange::GmexSpot, {}, kNoBook},
      {Exchange::ApexProLinear, {}, "not implemented: Apex Pro linear does not have order book"},
      {Exchange::BitgetSpot, {}, kNoBook},
      {Exchange::BitgetLinear, {1, 5, 15, 50}, {}},
      {Exchange::BitgetInverse, {}, "not implemented: BitgetInverse doest not have order book depth"},
  };
  ASSERT_EQ(cases.size(), kExchangeCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(c.member, static_cast<Exchange>(i));
    SCOPED_TRACE(std::string(to_string(c.member)));
    const auto got = order_book_depth(c.member);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.depths);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace lx_core::domain::exchanges::entities
