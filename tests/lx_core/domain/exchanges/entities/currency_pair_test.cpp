#include "lx_core/domain/exchanges/entities/currency_pair.hpp"

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace lx_core::domain::exchanges::entities {
namespace {

struct SplitCase {
  std::string_view symbol;
  std::vector<char32_t> separators;
  std::string_view base;
  std::string_view quote;
};

TEST(CurrencyPairConstruct, SplitsAtFirstSeparatorThatOccurs) {
  const std::vector<char32_t> all{U'/', U'-', U'_'};
  const SplitCase cases[] = {
      {"BTC/USDT", all, "BTC", "USDT"},
      {"BTC-USDT", all, "BTC", "USDT"},
      {"BTC_USDT", all, "BTC", "USDT"},
      // list order wins over position in the text
      {"BTC-USD_T", all, "BTC", "USD_T"},
      {"BTC_USD-T", all, "BTC_USD", "T"},
      {"BTC-USD/T", all, "BTC-USD", "T"},
      // text after a second occurrence is dropped
      {"BTC/USD/T", {U'/'}, "BTC", "USD"},
      {"BTC-240628-60000-C", {U'-'}, "BTC", "240628"},
      {"BTC//USDT", {U'/'}, "BTC", ""},
      {"/USDT", {U'/'}, "", "USDT"},
      {"BTC/", {U'/'}, "BTC", ""},
      {"/", {U'/'}, "", ""},
      {"btc/usdt", all, "btc", "usdt"},
      {" BTC / USDT ", {U'/'}, " BTC ", " USDT "},
      // separators outside ASCII match as whole characters
      {"BTC€USDT", {U'€'}, "BTC", "USDT"},
      {"BTC€USDT€X", {U'/', U'€'}, "BTC", "USDT"},
      {"ÄÖ€ÜÉ", {U'€'}, "ÄÖ", "ÜÉ"},
      {"BTC🚀USDT", {U'🚀'}, "BTC", "USDT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol));
    const auto got = CurrencyPair::construct(c.symbol, c.separators);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->base, c.base);
    EXPECT_EQ(got->quote, c.quote);
  }
}

TEST(CurrencyPairConstruct, FailsWhenNoSeparatorOccurs) {
  const SplitCase cases[] = {
      {"BTCUSDT", {U'/', U'-', U'_'}, {}, {}},
      {"", {U'/', U'-', U'_'}, {}, {}},
      {"BTC/USDT", {}, {}, {}},
      {"BTC/USDT", {U'-'}, {}, {}},
      // the euro sign's bytes do not match a different character sharing its lead byte
      {"BTC€USDT", {U'₤'}, {}, {}},
      // a value that is no Unicode character never matches
      {"BTC\xED\xA0\x80USDT", {char32_t{0xD800}, char32_t{0x110000}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol));
    const auto got = CurrencyPair::construct(c.symbol, c.separators);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Invalid symbol: " + std::string(c.symbol));
  }
}

TEST(CurrencyPairConstruct, FromTextTriesSlashDashUnderscore) {
  const auto pair = CurrencyPair::from_text("BTC_USD-T");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, CurrencyPair("BTC_USD", "T"));
  EXPECT_EQ(CurrencyPair::from_text("BTC.USDT").error().message(), "Invalid symbol: BTC.USDT");
}

TEST(CurrencyPairSymbol, JoinsWithOptionalSeparator) {
  const CurrencyPair btc_usdt("BTC", "USDT");
  EXPECT_EQ(btc_usdt.symbol(), "BTCUSDT");
  EXPECT_EQ(btc_usdt.symbol(U'-'), "BTC-USDT");
  EXPECT_EQ(btc_usdt.symbol(U'€'), "BTC€USDT");
  EXPECT_EQ(btc_usdt.symbol(char32_t{0xD800}), "BTC\uFFFDUSDT");

  const CurrencyPair no_quote("BTC", "");
  EXPECT_EQ(no_quote.symbol(), "BTC");
  EXPECT_EQ(no_quote.symbol(U'/'), "BTC");
  EXPECT_EQ(CurrencyPair("", "USDT").symbol(U'/'), "/USDT");
}

TEST(CurrencyPairSymbol, ConstructUndoesSymbolWithSameSeparator) {
  const CurrencyPair pair("ETH", "BTC");
  for (const char32_t sep : {U'/', U'-', U'_', U'€'}) {
    const auto back = CurrencyPair::construct(pair.symbol(sep), {sep});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, pair);
  }
}

struct MarketSymbols {
  Exchange exchange;
  std::string_view btc_usdt;
  std::string_view btc_usd;
};

TEST(CurrencyPairSymbolByExchange, EveryMarket) {
  const MarketSymbols cases[] = {
      {Exchange::BinanceSpot, "BTCUSDT", "BTCUSD"},
      {Exchange::BinanceLinear, "BTCUSDT", "BTCUSD"},
      {Exchange::BinanceInverse, "BTCUSDT", "BTCUSD_PERP"},
      {Exchange::BinanceOption, "BTC-USDT", "BTC-USD"},
      {Exchange::BybitSpot, "BTCUSDT", "BTCUSD"},
      {Exchange::BybitLinear, "BTCUSDT", "BTCUSD"},
      {Exchange::BybitOption, "BTC-USDT", "BTC-USD"},
      {Exchange::BybitCopyTrade, "BTCUSDT", "BTCUSD"},
      {Exchange::BybitInverse, "BTCUSDT", "BTCUSD"},
      {Exchange::ZoomexLinear, "BTCUSDT", "BTCUSD"},
      {Exchange::ZoomexCopyTrade, "BTCUSDT", "BTCUSD"},
      {Exchange::ZoomexInverse, "BTCUSDT", "BTCUSD"},
      {Exchange::ZoomexSpot, "BTCUSDT", "BTCUSD"},
      {Exchange::OkxSpot, "BTC-USDT", "BTC-USD"},
      {Exchange::OkxLinear, "BTC-USDT-SWAP", "BTC-USD-SWAP"},
      {Exchange::OkxInverse, "BTC-USDT-SWAP", "BTC-USD-SWAP"},
      {Exchange::OkxOption, "BTC-USDT", "BTC-USD"},
      {Exchange::KucoinSpot, "BTC-USDT", "BTC-USD"},
      {Exchange::KucoinLinear, "XBTUSDTM", "XBTUSDM"},
      {Exchange::KucoinInverse, "XBTUSDTM", "XBTUSDM"},
      {Exchange::GateIoSpot, "BTC_USDT", "BTC_USD"},
      {Exchange::GateIoLinear, "BTC_USDT", "BTC_USD"},
      {Exchange::GateIoInverse, "BTC_USDT", "BTC_USD"},
      {Exchange::GateIoOption, "BTC_USDT", "BTC_USD"},
      {Exchange::ParadigmFutureSpreadDashboard, "BTCUSDT", "BTCUSD"},
      {Exchange::BinanceSpotMargin, "BTCUSDT", "BTCUSD"},
      {Exchange::BybitSpotMargin, "BTCUSDT", "BTCUSD"},
      {Exchange::OkxSpotMargin, "BTC-USDT", "BTC-USD"},
      {Exchange::GateIoSpotMargin, "BTC_USDT", "BTC_USD"},
      {Exchange::KucoinSpotMargin, "BTC-USDT", "BTC-USD"},
      {Exchange::BitmartSpot, "BTC_USDT", "BTC_USD"},
      {Exchange::BitmartSpotMargin, "BTC_USDT", "BTC_USD"},
      {Exchange::BitmartLinear, "BTCUSDT", "BTCUSD"},
      {Exchange::BitmartInverse, "BTCUSDT", "BTCUSD"},
      {Exchange::MexcSpot, "BTCUSDT", "BTCUSD"},
      {Exchange::MexcLinear, "BTC_USDT", "BTC_USD"},
      {Exchange::MexcInverse, "BTC_USDT", "BTC_USD"},
      {Exchange::GmexSpot, "BTC/USDT", "BTC/USD"},
      {Exchange::ApexProLinear, "BTCUSDT", "BTCUSD"},
      {Exchange::BitgetSpot, "BTCUSDT", "BTCUSD"},
      {Exchange::BitgetLinear, "BTCUSDT", "BTCUSD"},
      {Exchange::BitgetInverse, "BTCUSDT", "BTCUSD"},
  };
  ASSERT_EQ(std::size(cases), kExchangeCount);
  const CurrencyPair btc_usdt("BTC", "USDT");
  const CurrencyPair btc_usd("BTC", "USD");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(c.exchange, static_cast<Exchange>(i));
    SCOPED_TRACE(std::string(to_string(c.exchange)));
    EXPECT_EQ(btc_usdt.symbol_by_exchange(c.exchange), c.btc_usdt);
    EXPECT_EQ(btc_usd.symbol_by_exchange(c.exchange), c.btc_usd);
  }
}

TEST(CurrencyPairSymbolByExchange, SuffixAndRenamingRules) {
  const struct {
    CurrencyPair pair;
    Exchange exchange;
    std::string_view symbol;
  } cases[] = {
      {{"BTC", ""}, Exchange::OkxLinear, "BTC-SWAP"},
      {{"BTC", ""}, Exchange::OkxInverse, "BTC-SWAP"},
      {{"BTC", ""}, Exchange::BinanceInverse, "BTC"},
      {{"ETH", "USD"}, Exchange::BinanceInverse, "ETHUSD_PERP"},
      {{"ETH", "usd"}, Exchange::BinanceInverse, "ETHusd"},
      {{"ETH", "USD"}, Exchange::KucoinInverse, "ETHUSDM"},
      {{"ETH", "USDT"}, Exchange::KucoinLinear, "ETHUSDTM"},
      {{"BTC", "USDC"}, Exchange::KucoinLinear, "XBTUSDCM"},
      {{"ETH", "USDC"}, Exchange::KucoinLinear, "ETHUSDCM"},
      {{"BTC", ""}, Exchange::KucoinLinear, "XBT"},
      {{"btc", "usdt"}, Exchange::KucoinLinear, "btcusdt"},
      {{"BTC", "usdt"}, Exchange::KucoinInverse, "XBTusdt"},
      {{"BTCX", "USDT"}, Exchange::KucoinLinear, "BTCXUSDTM"},
      {{"BTC", ""}, Exchange::GmexSpot, "BTC"},
      {{"", "USDT"}, Exchange::GateIoSpot, "_USDT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pair.debug_string() + " on " + std::string(to_string(c.exchange)));
    EXPECT_EQ(c.pair.symbol_by_exchange(c.exchange), c.symbol);
  }
}

TEST(CurrencyPairText, DisplayAndDebug) {
  const CurrencyPair pair("BTC", "USDT");
  EXPECT_EQ(pair.to_string(), "BTC/USDT");
  std::ostringstream os;
  os << pair;
  EXPECT_EQ(os.str(), "BTC/USDT");
  EXPECT_EQ(CurrencyPair("BTC", "").to_string(), "BTC/");
  EXPECT_EQ(CurrencyPair().to_string(), "/");

  EXPECT_EQ(pair.debug_string(), R"(CurrencyPair { base: "BTC", quote: "USDT" })");
  EXPECT_EQ(CurrencyPair("a\"b\\c", "\n\t\x01\x7f€").debug_string(),
            R"(CurrencyPair { base: "a\"b\\c", quote: "\n\t\u{1}\u{7f}€" })");
  EXPECT_EQ(CurrencyPair(std::string("x\0y", 3), "\x1b").debug_string(),
            R"(CurrencyPair { base: "x\0y", quote: "\u{1b}" })");
}

TEST(CurrencyPairValue, EqualityAndHashUseBothTextsExactly) {
  EXPECT_EQ(CurrencyPair("BTC", "USDT"), CurrencyPair("BTC", "USDT"));
  EXPECT_NE(CurrencyPair("BTC", "USDT"), CurrencyPair("btc", "USDT"));
  EXPECT_NE(CurrencyPair("BTC", "USDT"), CurrencyPair("BTCU", "SDT"));
  EXPECT_NE(CurrencyPair("BTC", "USDT"), CurrencyPair("USDT", "BTC"));

  std::unordered_set<CurrencyPair> set{{"BTC", "USDT"}, {"BTCU", "SDT"}, {"USDT", "BTC"}, {"BTC", "USDT"}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(CurrencyPair("BTCU", "SDT")));
  EXPECT_FALSE(set.contains(CurrencyPair("BTC", "")));
}

TEST(CurrencyPairJson, ReadsAnySeparatorAndWritesSlashForm) {
  const std::pair<std::string_view, CurrencyPair> cases[] = {
      {R"("BTC/USDT")", {"BTC", "USDT"}},
      {R"("BTC-USDT")", {"BTC", "USDT"}},
      {R"( "BTC_USDT" )", {"BTC", "USDT"}},
      {R"("BTC\u002fUSDT")", {"BTC", "USDT"}},
      {R"("eth-usd_t")", {"eth", "usd_t"}},
      {R"("BTC/")", {"BTC", ""}},
  };
  for (const auto& [json, pair] : cases) {
    SCOPED_TRACE(std::string(json));
    const auto got = serde::from_str<CurrencyPair>(json);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, pair);
  }
  const auto back = serde::from_str<CurrencyPair>(R"("BTC-USDT")");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(serde::to_json(*back), R"("BTC/USDT")");
  EXPECT_EQ(serde::to_json(CurrencyPair("A\"", "")), R"("A\"/")");
  EXPECT_EQ(serde::to_json(std::vector<CurrencyPair>{{"A", "B"}, {"C", "D"}}), R"(["A/B","C/D"])");
}

TEST(CurrencyPairJson, RefusalsNameWhatWasExpected) {
  constexpr std::string_view kSymbol = "symbol such as BTC/USD or BTC-USD or BTC_USD";
  const std::pair<std::string_view, std::string> cases[] = {
      {R"("BTCUSDT")", "invalid value: string \"BTCUSDT\", expected " + std::string(kSymbol) +
                           " at line 1 column 9"},
      {R"("")", "invalid value: string \"\", expected " + std::string(kSymbol) + " at line 1 column 2"},
      {R"("a\"b")", "invalid value: string \"a\\\"b\", expected " + std::string(kSymbol) +
                       " at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected string for CurrencyPair at line 1 column 1"},
      {"null", "invalid type: null, expected string for CurrencyPair at line 1 column 4"},
      {R"({"base":"BTC"})", "invalid type: map, expected string for CurrencyPair at line 1 column 0"},
      {R"("BTC/USDT)", "EOF while parsing a string at line 1 column 9"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(std::string(json));
    const auto got = serde::from_str<CurrencyPair>(json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), message);
  }
  // Inside a list the error points after the refused element.
  EXPECT_EQ(serde::from_str<std::vector<CurrencyPair>>(R"(["A/B", "C"])").error().to_string(),
            "invalid value: string \"C\", expected " + std::string(kSymbol) + " at line 1 column 11");
  // From an already-parsed value there is no position.
  EXPECT_EQ(serde::from_json_value<CurrencyPair>(boost::json::parse("7")).error().to_string(),
            "invalid type: integer `7`, expected string for CurrencyPair");
}

}  // namespace
}  // namespace lx_core::domain::exchanges::entities
