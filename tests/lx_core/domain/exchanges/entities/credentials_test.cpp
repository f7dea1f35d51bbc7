#include "lx_core/domain/exchanges/entities/credentials.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/serde/read.hpp"

namespace lx_core::domain::exchanges::entities {
namespace {

using Shape = CredentialsShape;

struct VariantRow {
  std::string_view name;
  Shape shape;
  std::vector<std::string_view> tags;
};

// Every variant in stored order with its shape and accepted tags, in the order
// the unknown-tag message lists them.
const std::vector<VariantRow> kVariants = {
    {"BinanceSpot", Shape::Api, {"BINANCE_SPOT", "BinanceSpot", "binance_spot"}},
    {"BinanceLinear", Shape::Api, {"BINANCE_LINEAR", "BinanceLinear", "binance_linear"}},
    {"BinanceInverse", Shape::Api, {"BINANCE_INVERSE", "BinanceInverse", "binance_inverse"}},
    {"BinanceOption", Shape::Api, {"BINANCE_OPTION", "BinanceOption", "binance_option"}},
    {"BybitSpot", Shape::Api, {"BYBIT_SPOT", "BybitSpot", "bybit_spot"}},
    {"BybitLinear", Shape::Api, {"BYBIT_LINEAR", "BybitLinear", "bybit_linear"}},
    {"BybitOption", Shape::Api, {"BYBIT_OPTION", "BybitOption", "bybit_option"}},
    {"BybitCopyTrade",
     Shape::Api,
     {"BYBIT_COPYTRADE", "BYBIT_COPY_TRADE", "BybitCopyTrade", "bybit_copy_trade", "bybit_copytrade"}},
    {"BybitInverse", Shape::Api, {"BYBIT_INVERSE", "BybitInverse", "bybit_inverse"}},
    {"ZoomexLinear", Shape::Api, {"ZOOMEX_LINEAR", "ZoomexLinear", "zoomex_linear"}},
    {"ZoomexCopyTrade", Shape::Api, {"ZOOMEX_COPY_TRADE", "ZoomexCopyTrade", "zoomex_copy_trade"}},
    {"ZoomexInverse", Shape::Api, {"ZOOMEX_INVERSE", "ZoomexInverse", "zoomex_inverse"}},
    {"OkxSpot", Shape::WithPassphrase, {"OKX_SPOT", "OkxSpot", "okx_spot"}},
    {"OkxLinear", Shape::WithPassphrase, {"OKX_LINEAR", "OkxLinear", "okx_linear"}},
    {"OkxInverse", Shape::WithPassphrase, {"OKX_INVERSE", "OkxInverse", "okx_inverse"}},
    {"OkxOption", Shape::WithPassphrase, {"OKX_OPTION", "OkxOption", "okx_option"}},
    {"KucoinSpot", Shape::WithPassphrase, {"KUCOIN_SPOT", "KucoinSpot", "kucoin_spot"}},
    {"KucoinLinear", Shape::WithPassphrase, {"KUCOIN_LINEAR", "KucoinLinear", "kucoin_linear"}},
    {"KucoinInverse", Shape::WithPassphrase, {"KUCOIN_INVERSE", "KucoinInverse", "kucoin_inverse"}},
    {"GateIoSpot", Shape::Api, {"GATEIO_SPOT", "GATE_IO_SPOT", "GateIoSpot", "gate_io_spot", "gateio_spot"}},
    {"GateIoLinear",
     Shape::Api,
     {"GATEIO_LINEAR", "GATE_IO_LINEAR", "GateIoLinear", "gate_io_linear", "gateio_linear"}},
    {"GateIoInverse",
     Shape::Api,
     {"GATEIO_INVERSE", "GATE_IO_INVERSE", "GateIoInverse", "gate_io_inverse", "gateio_inverse"}},
    {"GateIoOption",
     Shape::Api,
     {"GATEIO_OPTION", "GATE_IO_OPTION", "GateIoOption", "gate_io_option", "gateio_option"}},
    {"ParadigmFutureSpreadDashboard",
     Shape::Api,
     {"PARADIGM_FUTURE_SPREAD_DASHBOARD", "ParadigmFutureSpreadDashboard", "paradigmFutureSpreadDashboard",
      "paradigm_future_spread_dashboard"}},
    {"BinanceSpotMargin", Shape::Api, {"BINANCE_SPOT_MARGIN", "BinanceSpotMargin", "binance_spot_margin"}},
    {"BybitSpotMargin", Shape::Api, {"BYBIT_SPOT_MARGIN", "BybitSpotMargin", "bybit_spot_margin"}},
    {"OkxSpotMargin", Shape::WithPassphrase, {"OKX_SPOT_MARGIN", "OkxSpotMargin", "okx_spot_margin"}},
    {"GateIoSpotMargin",
     Shape::Api,
     {"GATEIO_SPOT_MARGIN", "GATE_IO_SPOT_MARGIN", "GateIoSpotMargin", "gate_io_spot_margin", "gateio_spot_margin"}},
    {"KucoinSpotMargin", Shape::WithPassphrase, {"KUCOIN_SPOT_MARGIN", "KucoinSpotMargin", "kucoin_spot_margin"}},
    {"BitmartSpot", Shape::Api, {"BITMART_SPOT", "BitmartSpot", "bitmart_spot"}},
    {"BitmartSpotMargin", Shape::Api, {"BITMART_SPOT_MARGIN", "BitmartSpotMargin", "bitmart_spot_margin"}},
    {"BitmartLinear", Shape::Api, {"BITMART_LINEAR", "BitmartLinear", "bitmart_linear"}},
    {"BitmartInverse", Shape::Api, {"BITMART_INVERSE", "BitmartInverse", "bitmart_inverse"}},
    {"MexcSpot", Shape::Api, {"MEXC_SPOT", "MexcSpot", "mexc_spot"}},
    {"MexcLinear", Shape::Api, {"MEXC_LINEAR", "MexcLinear", "mexc_linear"}},
    {"MexcInverse", Shape::Api, {"MEXC_INVERSE", "MexcInverse", "mexc_inverse"}},
    {"GmexSpot", Shape::KeyOnly, {"GMEX_SPOT", "GmexSpot", "gmex_spot"}},
    {"ApexProLinear", Shape::WithPassphrase, {"APEX_PRO_LINEAR", "ApexProLinear", "apex_pro_linear"}},
    {"BitgetSpot", Shape::WithPassphrase, {"BITGET_SPOT", "BitgetSpot", "bitget_spot"}},
    {"BitgetLinear", Shape::WithPassphrase, {"BITGET_LINEAR", "BitgetLinear", "bitget_linear"}},
    {"BitgetInverse", Shape::WithPassphrase, {"BITGET_INVERSE", "BitgetInverse", "bitget_inverse"}},
    {"ZoomexSpot", Shape::Api, {"ZoomexSpot", "zoomex_spot"}},
};

// An object entry with every field of the shape.
std::string entry_for(std::string_view tag, Shape shape) {
  std::string e = R"({"exchange": ")" + std::string(tag) + R"(", "api_key": "K")";
  if (shape != Shape::KeyOnly) e += R"(, "api_secret": "S")";
  if (shape == Shape::WithPassphrase) e += R"(, "api_passphrase": "P")";
  e += R"(, "environment": "testnet"})";
  return e;
}

std::string error_of(std::string_view text) {
  auto r = read_exchange_keys(text);
  if (r) return "<no error>";
  return r.error().to_string();
}

// ---------------------------------------------------------------- tags

TEST(CredentialTags, EveryAcceptedTagReadsItsVariantShapeAndMarket) {
  ASSERT_EQ(kVariants.size(), kCredentialsKindCount);
  std::size_t tag_index = 0;
  for (std::size_t ordinal = 0; ordinal < kVariants.size(); ++ordinal) {
    const auto& row = kVariants[ordinal];
    for (auto tag : row.tags) {
      SCOPED_TRACE(std::string(tag));
      ASSERT_LT(tag_index, kCredentialsTags.size());
      EXPECT_EQ(kCredentialsTags[tag_index++].text, tag);

      auto r = read_exchange_keys("[" + entry_for(tag, row.shape) + "]");
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->size(), 1u);
      const ExchangeCredentials& c = r->front();
      EXPECT_EQ(c.ordinal(), ordinal);
      EXPECT_EQ(kind_name(c.kind()), row.name);
      EXPECT_EQ(c.shape(), row.shape);
      EXPECT_EQ(debug_name(c.exchange()), row.name);
      EXPECT_EQ(c.environment(), Environment::Testnet);
      EXPECT_EQ(c.api_key(), "K");
      EXPECT_EQ(c.api_secret(), row.shape == Shape::KeyOnly ? "" : "S");
      if (row.shape == Shape::WithPassphrase) {
        ASSERT_NE(c.api_passphrase(), nullptr);
        EXPECT_EQ(*c.api_passphrase(), "P");
      } else {
        EXPECT_EQ(c.api_passphrase(), nullptr);
      }
    }
  }
  EXPECT_EQ(tag_index, 138u);
  EXPECT_EQ(tag_index, kCredentialsTags.size());
}

TEST(CredentialTags, MarketMappingAcrossTheShiftedOrdinals) {
  const auto zoomex_spot = read_exchange_keys("[" + entry_for("zoomex_spot", Shape::Api) + "]");
  ASSERT_TRUE(zoomex_spot);
  EXPECT_EQ(zoomex_spot->front().kind(), CredentialsKind::ZoomexSpot);
  EXPECT_EQ(zoomex_spot->front().ordinal(), 41u);
  EXPECT_EQ(zoomex_spot->front().exchange(), Exchange::ZoomexSpot);
  EXPECT_EQ(static_cast<int>(Exchange::ZoomexSpot), 12);

  EXPECT_EQ(kind_exchange(CredentialsKind::OkxSpot), Exchange::OkxSpot);
  EXPECT_EQ(static_cast<int>(CredentialsKind::OkxSpot), 12);
  EXPECT_EQ(kind_exchange(CredentialsKind::ZoomexInverse), Exchange::ZoomexInverse);
  EXPECT_EQ(kind_exchange(CredentialsKind::BitgetInverse), Exchange::BitgetInverse);
}

// An unknown tag is not quoted: written by hand, a file may hold a key or
// secret in its place. The error points just after it and says what the
// place takes.
TEST(CredentialTags, UnknownTagsAreRefusedWithoutQuotingThem) {
  const std::string_view refused[] = {
      "ZOOMEX_SPOT",  // the market reader takes it; the tag does not
      "zoomex-spot", "zoomexspot",     "Zoomex_spot", "okx-spot",   "OKXSPOT",          "Okx_Spot",
      " okx_spot",   "okx_spot ",      "",            "zoomex_copytrade", "ZOOMEX_COPYTRADE", "Gateio_spot",
      "GATEIO_spot", "gate_io_spot_", "paradigm_futureSpreadDashboard",
  };
  for (auto tag : refused) {
    SCOPED_TRACE(std::string(tag));
    const std::string entry = R"([{"exchange": ")" + std::string(tag) + "\"";
    const std::string want =
        "unknown market, expected a market of the table in docs/exchanges-and-markets.md, e.g. `bybit_linear` at "
        "line 1 column " + std::to_string(entry.size());
    EXPECT_EQ(error_of(entry + R"(, "api_key": "K"}])"), want);
    // The array form, fields in the wrong order: the secret in the tag's place.
    const std::string array = R"([[")" + std::string(tag) + "\"";
    EXPECT_EQ(error_of(array + R"(, "bybit_linear", "k", "mainnet"],])"),
              "unknown market, expected a market of the table in docs/exchanges-and-markets.md, e.g. `bybit_linear` "
              "at line 1 column " + std::to_string(array.size()));
  }
}

// ---------------------------------------------------------------- reading

TEST(ExchangeKeysFile, ReadsEntriesOfEveryShapeInFileOrder) {
  const std::string text = R"(
    [
      {"exchange": "okx_spot", "api_key": "ok", "api_secret": "os", "api_passphrase": "op", "environment": "mainnet"},
      {"environment": "DEMO", "api_secret": "bs", "api_key": "bk", "exchange": "BINANCE_LINEAR"},
      {"exchange": "gmex_spot", "api_key": "gk", "environment": {"Testnet": null}},
      {"exchange": "binance_spot", "api_key": "k2", "api_secret": "s2", "api_passphrase": 5, "environment": "Mainnet"},
      {"exchange": "GmexSpot", "api_key": "g2", "api_secret": {"x": [1, 2]}, "environment": "testnet",
       "note": [null, true, {"deep": -1.5e3}], "api_passphrase": "zz"},
      {"exchange": "okx_spot", "api_key": "o\u00e9\n\"k", "api_secret": "", "api_passphrase": "", "environment": "mainnet"},
      ["bitget_linear", "tk", "ts", "tp", "testnet"]
    ]
  )";
  auto r = read_exchange_keys(text);
  ASSERT_TRUE(r) << r.error();
  const auto& v = *r;
  ASSERT_EQ(v.size(), 7u);

  EXPECT_EQ(v[0], ExchangeCredentials::make<CredentialsKind::OkxSpot>({"ok", "os", "op", Environment::Mainnet}));
  // Members in any order, the tag last.
  EXPECT_EQ(v[1], ExchangeCredentials::make<CredentialsKind::BinanceLinear>({"bk", "bs", Environment::Demo}));
  EXPECT_EQ(v[2], ExchangeCredentials::make<CredentialsKind::GmexSpot>({"gk", Environment::Testnet}));
  // Members of other shapes have no effect, whatever their values.
  EXPECT_EQ(v[3], ExchangeCredentials::make<CredentialsKind::BinanceSpot>({"k2", "s2", Environment::Mainnet}));
  EXPECT_EQ(v[4], ExchangeCredentials::make<CredentialsKind::GmexSpot>({"g2", Environment::Testnet}));
  // Escapes resolved, empty texts allowed; two entries for one market both kept.
  EXPECT_EQ(v[5],
            ExchangeCredentials::make<CredentialsKind::OkxSpot>({"o\xc3\xa9\n\"k", "", "", Environment::Mainnet}));
  EXPECT_EQ(v[6],
            ExchangeCredentials::make<CredentialsKind::BitgetLinear>({"tk", "ts", "tp", Environment::Testnet}));
}

TEST(ExchangeKeysFile, EmptyListsAndEscapedKeys) {
  for (std::string_view text : {"[]", " [ ] ", "\n\t[\r\n ]\n"}) {
    auto r = read_exchange_keys(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->empty());
  }
  // Keys are compared after escapes are resolved.
  auto r = read_exchange_keys(R"([{"exch\u0061nge": "bybit_spot", "api_k\u0065y": "k", "api_secret": "s",
                                   "environment": "mainnet"}])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->front().kind(), CredentialsKind::BybitSpot);
}

TEST(ExchangeKeysFile, ArrayFormEntries) {
  auto ok = read_exchange_keys(R"([["OKX_SPOT", "k", "s", "p", "Demo"], ["gmex_spot", "g", "mainnet"]])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0], ExchangeCredentials::make<CredentialsKind::OkxSpot>({"k", "s", "p", Environment::Demo}));
  EXPECT_EQ((*ok)[1], ExchangeCredentials::make<CredentialsKind::GmexSpot>({"g", Environment::Mainnet}));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"([["binance_spot", "k", "s"]])",
       "invalid length 2, expected struct ApiCredentials with 3 elements at line 1 column 28"},
      {R"([["okx_spot", "k", "s", "mainnet"], []])",
       "invalid length 3, expected struct ApiCredentialsWithPassphrase with 4 elements at line 1 column 36"},
      {R"([["gmex_spot"]])", "invalid length 0, expected struct ApiCredentialsWithKeyOnly with 2 elements at line 1 column 15"},
      {R"([["gmex_spot", "k", "mainnet", "extra"]])", "invalid length 3, expected 2 elements in sequence at line 1 column 40"},
      {R"([["binance_spot", "k", "s", "mainnet", 1, 2]])",
       "invalid length 5, expected 3 elements in sequence at line 1 column 45"},
      {R"([[]])", "missing field `exchange` at line 1 column 3"},
      {R"([[5, "k", "s", "mainnet"]])", "invalid type: integer, expected variant identifier at line 1 column 3"},
      {R"([["binance_spot", "k", 7, "mainnet"]])", "invalid type: integer, expected a string at line 1 column 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(ExchangeKeysFile, ErrorTextsWithPositions) {
  const ErrorCase cases[] = {
      // the file as a whole
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"("my-secret")", "invalid type: string, expected a sequence at line 1 column 11"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"[5]", "invalid type: integer, expected internally tagged enum ExchangeCredentials at line 1 column 2"},
      {R"(["s3cr3t"])", "invalid type: string, expected internally tagged enum ExchangeCredentials at line 1 column 9"},
      // the tag
      {R"([{"api_key": "k"}])", "missing field `exchange` at line 1 column 17"},
      {R"([{"Exchange": "okx_spot"}])", "missing field `exchange` at line 1 column 25"},
      {R"([{"exchange": "okx_spot", "exchange": "okx_spot"}])", "duplicate field `exchange` at line 1 column 36"},
      {R"([{"exchange": 12}])", "invalid type: integer, expected variant identifier at line 1 column 16"},
      {R"([{"exchange": null}])", "invalid type: null, expected variant identifier at line 1 column 18"},
      // the shape's fields: found after the entry, positioned after it
      {"[{\"exchange\": \"okx_spot\", \"api_key\": \"k\", \"api_secret\": \"s\", \"environment\": \"mainnet\"},\n"
       " {\"exchange\": \"okx_spot\"}]",
       "missing field `api_passphrase` at line 2 column 1"},
      {R"([{"exchange": "binance_spot"}])", "missing field `api_key` at line 1 column 30"},
      {R"([{"exchange": "binance_spot", "api_secret": "s"}])", "missing field `api_key` at line 1 column 49"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": "s"}])",
       "missing field `environment` at line 1 column 65"},
      {R"([{"exchange": "gmex_spot", "api_key": "a", "api_key": "b", "environment": "mainnet"}])",
       "duplicate field `api_key` at line 1 column 85"},
      // a wrong value before the duplicate is reported first
      {R"([{"exchange": "gmex_spot", "api_key": 1, "api_key": "b", "environment": "mainnet"}])",
       "invalid type: integer, expected a string at line 1 column 83"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": "s", "environment": "mainnet",
          "api_passphrase": 1, "api_passphrase": 2}])",
       "<no error>"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": null, "environment": "mainnet"}])",
       "invalid type: null, expected a string at line 1 column 92"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": "s", "environment": 1}])",
       "invalid type: integer, expected string or map at line 1 column 83"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": "s", "environment": {}}])",
       "invalid value: map, expected map with a single key at line 1 column 84"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": "s", "environment": {"demo": null, "x": null}}])",
       "invalid value: map, expected map with a single key at line 1 column 107"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": "s", "environment": {"demo": 1}}])",
       "invalid type: integer, expected unit at line 1 column 93"},
      {R"([{"exchange": "binance_spot", "api_key": "k", "api_secret": "s", "environment": "MainNet"}])",
       "unknown variant, expected one of `MAINNET`, `Mainnet`, `mainnet`, `TESTNET`, `Testnet`, `testnet`, `DEMO`, "
       "`Demo`, `demo` at line 1 column 91"},
      // malformed JSON
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"([{"exchange": "okx_spot")", "EOF while parsing an object at line 1 column 24"},
      {R"([{"exchange": "okx)", "EOF while parsing a string at line 1 column 18"},
      {R"([{"exchange" "okx_spot"}])", "expected `:` at line 1 column 14"},
      {R"([{exchange: 1}])", "key must be a string at line 1 column 3"},
      {R"([{"exchange": "okx_spot",}])", "trailing comma at line 1 column 26"},
      {R"([["gmex_spot", "k", "mainnet"],])", "trailing comma at line 1 column 32"},
      {R"([["gmex_spot", "k", "mainnet"] {}])", "expected `,` or `]` at line 1 column 32"},
      // an entry that fails is reported before what follows it
      {R"([{"exchange": "okx_spot"},])", "missing field `api_key` at line 1 column 26"},
      {R"([{"exchange": "okx_spot" "api_key": 1}])", "expected `,` or `}` at line 1 column 26"},
      {R"([{"api_key": tru}])", "expected ident at line 1 column 17"},
      {R"([{"api_key": "\q"}])", "invalid escape at line 1 column 16"},
      {"[{\"api_key\": \"a\tb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {R"([{"api_key": }])", "expected value at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ExchangeKeysFile, ErrorsNeverQuoteFieldValues) {
  // Wrong types and bad environments with distinctive values in every field.
  const std::string_view texts[] = {
      R"([{"exchange": "okx_spot", "api_key": "k", "api_secret": 987654321, "api_passphrase": "p", "environment": "mainnet"}])",
      R"([{"exchange": "okx_spot", "api_key": "k", "api_secret": "s", "api_passphrase": 98765.4321, "environment": "mainnet"}])",
      R"([{"exchange": "okx_spot", "api_key": "k", "api_secret": true, "api_passphrase": "p", "environment": "mainnet"}])",
      R"([{"exchange": "okx_spot", "api_key": "k", "api_secret": "s", "api_passphrase": "p", "environment": "987654321"}])",
      R"([{"exchange": "okx_spot", "api_key": "k", "api_secret": "s", "api_passphrase": "p", "environment": {"987654321": null}}])",
      R"([{"exchange": "okx_spot", "api_key": "k", "api_secret": "s", "api_passphrase": "p", "environment": {"demo": "987654321"}}])",
      R"([{"exchange": "okx_spot", "api_key": "k", "api_secret": "s", "api_passphrase": "p", "environment": 987654321}])",
      R"([["okx_spot", "k", "mainnet", "987654321", "s"]])",  // fields shifted: the secret lands in environment
      R"([{"exchange": 987654321}])",
      R"(["987654321"])",
      R"("987654321")",
      // a hand-written file, fields in a list in the wrong order, not strict JSON
      R"([["987654321", "bybit_linear", "k", "mainnet"],])",
      R"([{"exchange": "987654321", "api_key": "k"}])",
      R"("987654321" ,)",
  };
  for (auto text : texts) {
    const std::string e = error_of(text);
    EXPECT_NE(e, "<no error>") << text;
    EXPECT_EQ(e.find("98765"), std::string::npos) << e;
  }
  EXPECT_EQ(error_of(texts[1]), "invalid type: floating point, expected a string at line 1 column 117");
  EXPECT_EQ(error_of(texts[2]), "invalid type: boolean, expected a string at line 1 column 111");
}

TEST(ExchangeKeysFile, NestingLimit) {
  auto nested = [](int levels) {  // the file's outer array is level 1, the entry level 2
    std::string deep(static_cast<std::size_t>(levels - 2), '[');
    deep += std::string(static_cast<std::size_t>(levels - 2), ']');
    return R"([{"exchange": "gmex_spot", "api_key": "k", "environment": "mainnet", "x": )" + deep + "}]";
  };
  auto ok = read_exchange_keys(nested(127));
  EXPECT_TRUE(ok) << ok.error();
  const std::string text = nested(128);
  EXPECT_EQ(error_of(text), "recursion limit exceeded at line 1 column " + std::to_string(text.find('[', 5) + 126));
  // A deep value is cut off at the limit, not read to its end.
  const std::string prefix = R"([{"x": )";
  EXPECT_EQ(error_of(prefix + std::string(200000, '[')),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 126));
  EXPECT_EQ(error_of(std::string(200000, '[')), "invalid type: sequence, expected variant identifier at line 1 column 2");
}

TEST(ExchangeKeysFile, EveryTruncationFailsCleanly) {
  const std::string text =
      R"([{"exchange": "okx_spot", "api_key": "k\u00e9", "api_secret": "s", "api_passphrase": "p",)"
      R"( "environment": {"demo": null}}, ["gmex_spot", "g", "mainnet"]])";
  ASSERT_TRUE(read_exchange_keys(text));
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto r = read_exchange_keys(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().has_position()) << n << ": " << r.error();
  }
}

// ---------------------------------------------------------------- one entry

TEST(CredentialsEntry, FromTextAndFromParsedValue) {
  auto direct = serde::from_str<ExchangeCredentials>(R"({"exchange": "kucoin_linear", "api_key": "k",
      "api_secret": "s", "api_passphrase": "p", "environment": "mainnet"})");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->kind(), CredentialsKind::KucoinLinear);

  auto value = boost::json::parse(R"({"environment": {"testnet": null}, "exchange": "MEXC_SPOT", "api_key": "k",
      "api_secret": "s", "other": [1, {"a": null}]})");
  auto from_value = credentials_from_json_value(value);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, ExchangeCredentials::make<CredentialsKind::MexcSpot>({"k", "s", Environment::Testnet}));

  // Errors of a parsed value carry no position.
  auto bad = credentials_from_json_value(boost::json::parse(R"({"exchange": "okx_spot", "api_key": "k"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "missing field `api_secret`");
  auto not_entry = credentials_from_json_value(boost::json::value(42));
  ASSERT_FALSE(not_entry);
  EXPECT_EQ(not_entry.error().to_string(), "invalid type: integer, expected internally tagged enum ExchangeCredentials");
}

// ---------------------------------------------------------------- values

TEST(Credentials, FromExchangePublic) {
  const auto none = ExchangeCredentials::from_exchange_public();
  EXPECT_EQ(none, ExchangeCredentials::make<CredentialsKind::BybitLinear>({"", "", Environment::Mainnet}));
  EXPECT_EQ(none.exchange(), Exchange::BybitLinear);
  EXPECT_EQ(ExchangeCredentials::from_exchange_public(std::nullopt, std::nullopt, "pass"), none);
  EXPECT_EQ(ExchangeCredentials::from_exchange_public("k", "s", "pass"),
            ExchangeCredentials::make<CredentialsKind::BybitLinear>({"k", "s", Environment::Mainnet}));
}

// The key is redacted as the clients and streams show it: four characters
// and "***", or only "***" for a key under eight characters.
TEST(Credentials, DebugTextsShowRedactedKeyAndEnvironmentOnly) {
  const auto okx = ExchangeCredentials::make<CredentialsKind::OkxSpot>(
      {"AKEY1234567890", "SECRET-1", "PASSPHRASE-1", Environment::Testnet});
  const auto gmex = ExchangeCredentials::make<CredentialsKind::GmexSpot>({"gk", Environment::Demo});
  const auto zoomex = ExchangeCredentials::make<CredentialsKind::ZoomexSpot>({"zk", "SECRET-2", Environment::Mainnet});

  EXPECT_EQ(fmt::debug_string(okx), "OkxSpot({ api_key: AKEY***, environment: testnet })");
  EXPECT_EQ(fmt::debug_string(gmex), "GmexSpot({ api_key: ***, environment: demo })");
  EXPECT_EQ(fmt::debug_string(std::vector{okx, zoomex}),
            "[OkxSpot({ api_key: AKEY***, environment: testnet }), ZoomexSpot({ api_key: ***, environment: mainnet })]");
  EXPECT_EQ(fmt::debug_string(ApiCredentialsWithPassphrase{"k", "SECRET-3", "PASSPHRASE-3", Environment::Mainnet}),
            "{ api_key: ***, environment: mainnet }");

  std::ostringstream os;
  os << okx;
  const std::string texts[] = {os.str(), fmt::debug_string(okx, true), fmt::debug_string(std::vector{okx, zoomex}, true)};
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("1234567890"), std::string::npos) << t;
    EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(t.find("PASSPHRASE"), std::string::npos) << t;
  }
}

// ---------------------------------------------------------------- configuration records

TEST(ClientConfig, BuiltFromCredentialsWithSharedCache) {
  using config::RestConfigCachedWithAPI;
  using config::RestConfigCachedWithAPIPassphrase;
  auto shared = std::make_shared<cache::InMemoryCache<std::string, std::string>>(16);
  cache::SharedCache handle = shared;

  const auto bybit = ExchangeCredentials::make<CredentialsKind::BybitSpot>({"bk", "SECRET-B", Environment::Testnet});
  const auto c1 = RestConfigCachedWithAPI<>::from_credentials(bybit, handle);
  EXPECT_EQ(c1.api_key, "bk");
  EXPECT_EQ(c1.api_secret, "SECRET-B");
  EXPECT_EQ(c1.environment, Environment::Testnet);
  EXPECT_EQ(c1.recv_window, std::nullopt);
  EXPECT_EQ(c1.base_url, std::nullopt);
  EXPECT_EQ(c1.cache.get(), shared.get());
  ASSERT_TRUE(c1.cache->insert("BTCUSDT", "{}"));
  EXPECT_EQ(*shared->get("BTCUSDT").value(), "{}");

  const auto gmex = RestConfigCachedWithAPI<>::from_credentials(
      ExchangeCredentials::make<CredentialsKind::GmexSpot>({"gk", Environment::Mainnet}), handle);
  EXPECT_EQ(gmex.api_key, "gk");
  EXPECT_EQ(gmex.api_secret, "");

  const auto okx_creds = ExchangeCredentials::make<CredentialsKind::OkxLinear>(
      {"ok", "SECRET-O", "PASSPHRASE-O", Environment::Demo});
  const auto c2 = RestConfigCachedWithAPIPassphrase<>::from_credentials(okx_creds, handle);
  ASSERT_TRUE(c2) << c2.error().message();
  EXPECT_EQ(c2->api_secret, "SECRET-O");
  EXPECT_EQ(c2->api_passphrase, "PASSPHRASE-O");
  EXPECT_EQ(c2->environment, Environment::Demo);
  EXPECT_EQ(c2->cache.get(), shared.get());

  const auto refused = RestConfigCachedWithAPIPassphrase<>::from_credentials(bybit, handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "credentials for bybit_spot carry no passphrase");

  RestConfigCachedWithAPI<> with_window = c1;
  with_window.recv_window = 5000;
  EXPECT_EQ(fmt::debug_string(with_window),
            "RestConfigCachedWithAPI { recv_window: Some(5000), base_url: None, cache: Cache, api_key: \"bk\", "
            "environment: Testnet }");
  const std::string texts[] = {fmt::debug_string(c1, true), fmt::debug_string(*c2), fmt::debug_string(*c2, true)};
  for (const auto& t : texts) {
    EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(t.find("PASSPHRASE"), std::string::npos) << t;
  }
  EXPECT_EQ(texts[1].rfind("RestConfigCachedWithAPIPassphrase { ", 0), 0u);
}

// ---------------------------------------------------------------- market and environment readers

// The market reader differs from the tag reader in one text, and reads
// single-key objects from parsed values as well.
TEST(MarketJsonReaders, ContrastWithTagsAndParsedValues) {
  EXPECT_EQ(serde::from_str<Exchange>(R"("ZOOMEX_SPOT")").value(), Exchange::ZoomexSpot);
  EXPECT_EQ(credentials_kind_from_tag("ZOOMEX_SPOT"), std::nullopt);
  EXPECT_EQ(serde::from_json_value<Exchange>(boost::json::parse(R"({"gateio_spot_margin": null})")).value(),
            Exchange::GateIoSpotMargin);
  EXPECT_EQ(serde::from_json_value<Environment>(boost::json::value("Testnet")).value(), Environment::Testnet);

  auto value_error = [](std::string_view json) {
    auto r = serde::from_json_value<Exchange>(boost::json::parse(json));
    return r ? std::string("<no error>") : r.error().to_string();
  };
  EXPECT_EQ(value_error("true"), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(value_error(R"({"okx_spot": null, "okx_linear": null})"), "invalid value: map, expected map with a single key");
  const std::string unknown = value_error(R"({"zoomex_copytrade": null})");
  EXPECT_EQ(unknown.rfind("unknown variant `zoomex_copytrade`, expected one of `BINANCE_SPOT`, ", 0), 0u);
  const std::string tail = "`BitgetInverse`, `bitget_inverse`";
  ASSERT_GE(unknown.size(), tail.size());
  EXPECT_EQ(unknown.substr(unknown.size() - tail.size()), tail);

  const auto empty = serde::from_str<Environment>(R"("")");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "unknown variant ``, expected one of `MAINNET`, `Mainnet`, `mainnet`, `TESTNET`, `Testnet`, `testnet`, "
            "`DEMO`, `Demo`, `demo` at line 1 column 2");
}

}  // namespace
}  // namespace lx_core::domain::exchanges::entities
