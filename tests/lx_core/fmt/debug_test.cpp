/*
 * Pins the text DebugWriter produces for records, containers and scalars, in a one-line form and
 * in a pretty form indented by four spaces. A type supplies its formatting through a debug_fmt
 * function in its own namespace, a Debug specialisation or, for enums, EnumInfo, and the demo
 * types cover these routes. Nested values are printed into the same writer, which keeps track of
 * the depth. Builders such as struct_, tuple and list close their bracket in finish() or on
 * destruction, so one has to be closed before the next sibling is written.
 */
#include "lx_core/fmt/debug.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace demo {

enum class Side { Buy, Sell };
// Has no EnumInfo; the formatter of Credentials turns it into text by hand.
enum class Env { Mainnet, Testnet };

struct Pair {
  std::string base;
  std::string quote;
};
struct ClientId {
  std::string value;
};
// sample() fills this struct by position, so reordering the members means changing that
// initialiser too.
struct Request {
  Pair currency_pair;
  Side side;
  double quantity;
  std::optional<ClientId> client_order_id;
  double price;
  bool reduce_only;
  std::optional<std::map<std::string, std::string>> extra_params;
  std::vector<int> legs;
};
// A record whose key material must not show: printed by hand as raw text.
struct Credentials {
  std::string api_key;
  std::string api_secret;
  Env environment;
};
struct Empty {};

// Argument-dependent lookup finds these overloads, so they must stay in namespace demo. The
// printed name is the string passed here, CurrencyPair, and not the name of the C++ type.
void debug_fmt(lx_core::fmt::DebugWriter& w, const Pair& p) {
  w.struct_("CurrencyPair").field("base", p.base).field("quote", p.quote).finish();
}
void debug_fmt(lx_core::fmt::DebugWriter& w, const ClientId& c) { w.tuple("ClientOrderId").field(c.value).finish(); }
void debug_fmt(lx_core::fmt::DebugWriter& w, const Request& r) {
  w.struct_("OrderRequest")
      .field("currency_pair", r.currency_pair)
      .field("side", r.side)
      .field("quantity", r.quantity)
      .field("client_order_id", r.client_order_id)
      .field("price", r.price)
      .field("reduce_only", r.reduce_only)
      .field("extra_params", r.extra_params)
      .field("legs", r.legs)
      .finish();
}
// api_secret is never written, and api_key goes out raw, without quotes or escapes. A member added
// to the struct stays out of the output until it is written here.
void debug_fmt(lx_core::fmt::DebugWriter& w, const Credentials& c) {
  w.tuple("BinanceSpot")
      .field_with([&](lx_core::fmt::DebugWriter& out) {
        out.write("{ api_key: ").write(c.api_key).write(", environment: ");
        out.write(c.environment == Env::Mainnet ? "mainnet" : "testnet").write(" }");
      })
      .finish();
}

}  // namespace demo

template <>
struct lx_core::serde::EnumInfo<demo::Side> {
  static constexpr std::string_view type_name = "Side";
  // Debug output uses this table, so Side::Sell prints as Sell and not SELL. A value with no row
  // prints as its number.
  static constexpr std::array<std::pair<demo::Side, std::string_view>, 2> names{
      {{demo::Side::Buy, "Buy"}, {demo::Side::Sell, "Sell"}}};
  // Holds the upper-case spelling by value, and accepted holds the reverse mapping. A new
  // enumerator needs a row in all three tables and a larger array size.
  static constexpr std::array<std::pair<demo::Side, std::string_view>, 2> texts{
      {{demo::Side::Buy, "BUY"}, {demo::Side::Sell, "SELL"}}};
  static constexpr std::array<std::pair<std::string_view, demo::Side>, 2> accepted{
      {{"BUY", demo::Side::Buy}, {"SELL", demo::Side::Sell}}};
};

// Specialising the template works as well as an ADL function.
template <>
struct lx_core::fmt::Debug<demo::Empty> {
  // Without a field() call the result is the bare name, with no braces in either form.
  static void fmt(DebugWriter& w, const demo::Empty&) { w.struct_("Empty").finish(); }
};

namespace lx_core::fmt {
namespace {

demo::Request sample() {
  // The quote inside x"y exercises escaping. The map orders keys by character code, so Referer
  // comes before option_type because R precedes o.
  return demo::Request{{"BTC", "USDT"}, demo::Side::Buy, 0.5, demo::ClientId{"abc"}, 100.0, false,
                       std::map<std::string, std::string>{{"Referer", "x\"y"}, {"option_type", "C"}},
                       {1, 2}};
}

TEST(DebugWriter, CompactRecord) {
  EXPECT_EQ(debug_string(sample()),
            R"(OrderRequest { currency_pair: CurrencyPair { base: "BTC", quote: "USDT" }, side: Buy, )"
            R"(quantity: 0.5, client_order_id: Some(ClientOrderId("abc")), price: 100.0, reduce_only: false, )"
            R"(extra_params: Some({"Referer": "x\"y", "option_type": "C"}), legs: [1, 2] })");

  demo::Request bare = sample();
  bare.client_order_id.reset();
  bare.extra_params.reset();
  bare.legs.clear();
  // Large enough to switch to exponent form, whereas the price 100.0 keeps its decimal point and
  // zero.
  bare.quantity = 1e16;
  EXPECT_EQ(debug_string(bare),
            R"(OrderRequest { currency_pair: CurrencyPair { base: "BTC", quote: "USDT" }, side: Buy, )"
            R"(quantity: 1e16, client_order_id: None, price: 100.0, reduce_only: false, extra_params: None, legs: [] })");
}

TEST(DebugWriter, PrettyRecordNestsEveryLevel) {
  // Each level adds four spaces, and each item ends in a comma, the last one included. Some( and
  // ClientOrderId( are levels of their own, which puts "abc" twelve spaces in.
  EXPECT_EQ(debug_string(sample(), true),
            "OrderRequest {\n"
            "    currency_pair: CurrencyPair {\n"
            "        base: \"BTC\",\n"
            "        quote: \"USDT\",\n"
            "    },\n"
            "    side: Buy,\n"
            "    quantity: 0.5,\n"
            "    client_order_id: Some(\n"
            "        ClientOrderId(\n"
            "            \"abc\",\n"
            "        ),\n"
            "    ),\n"
            "    price: 100.0,\n"
            "    reduce_only: false,\n"
            "    extra_params: Some(\n"
            "        {\n"
            "            \"Referer\": \"x\\\"y\",\n"
            "            \"option_type\": \"C\",\n"
            "        },\n"
            "    ),\n"
            "    legs: [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "}");
}

TEST(DebugWriter, EmptyAndSingleForms) {
  struct Case {
    std::string compact;
    std::string pretty;
    const char* want_compact;
    const char* want_pretty;
  };
  // The compact (5,) keeps its comma, which tells a one-element tuple from a value in parentheses.
  // A pair prints like a tuple, and the set built from 3 and 1 prints in its sorted order. Empty
  // values stay on one line even in pretty form.
  const Case cases[] = {
      {debug_string(demo::Empty{}), debug_string(demo::Empty{}, true), "Empty", "Empty"},
      {debug_string(std::vector<int>{}), debug_string(std::vector<int>{}, true), "[]", "[]"},
      {debug_string(std::map<int, int>{}), debug_string(std::map<int, int>{}, true), "{}", "{}"},
      {debug_string(std::tuple<>{}), debug_string(std::tuple<>{}, true), "()", "()"},
      {debug_string(std::tuple<int>{5}), debug_string(std::tuple<int>{5}, true), "(5,)", "(\n    5,\n)"},
      {debug_string(std::pair<int, std::string>{1, "a"}), debug_string(std::pair<int, std::string>{1, "a"}, true),
       R"((1, "a"))", "(\n    1,\n    \"a\",\n)"},
      {debug_string(std::optional<int>{}), debug_string(std::optional<int>{}, true), "None", "None"},
      {debug_string(std::set<int>{3, 1}), debug_string(std::set<int>{3, 1}, true), "{1, 3}", "{\n    1,\n    3,\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.compact, c.want_compact);
    EXPECT_EQ(c.pretty, c.want_pretty);
  }
}

TEST(DebugWriter, ListsOfRecordsAndNestedContainers) {
  const std::vector<std::optional<std::vector<int>>> nested{std::vector<int>{1}, std::nullopt};
  EXPECT_EQ(debug_string(nested), "[Some([1]), None]");
  // The list inside Some( starts on a new line, but in by_venue below the bracket stays on the
  // line of its key.
  EXPECT_EQ(debug_string(nested, true),
            "[\n"
            "    Some(\n"
            "        [\n"
            "            1,\n"
            "        ],\n"
            "    ),\n"
            "    None,\n"
            "]");
  const std::map<std::string, std::vector<demo::Pair>> by_venue{{"a", {{"X", "Y"}}}};
  EXPECT_EQ(debug_string(by_venue), R"({"a": [CurrencyPair { base: "X", quote: "Y" }]})");
  EXPECT_EQ(debug_string(by_venue, true),
            "{\n"
            "    \"a\": [\n"
            "        CurrencyPair {\n"
            "            base: \"X\",\n"
            "            quote: \"Y\",\n"
            "        },\n"
            "    ],\n"
            "}");
}

TEST(DebugWriter, RawTextIsIndentedInPrettyForm) {
  const std::vector<demo::Credentials> creds{{"k1", "s3cret", demo::Env::Mainnet}, {"k2", "hidden", demo::Env::Testnet}};
  const std::string compact = debug_string(creds);
  EXPECT_EQ(compact,
            "[BinanceSpot({ api_key: k1, environment: mainnet }), BinanceSpot({ api_key: k2, environment: testnet })]");
  // The exact comparison above already implies this; it states the rule by itself, so it still
  // guards the secret if the expected text is edited.
  EXPECT_EQ(compact.find("s3cret"), std::string::npos);
  EXPECT_EQ(debug_string(creds[0], true), "BinanceSpot(\n    { api_key: k1, environment: mainnet },\n)");

  // Line breaks inside raw text continue at the nesting depth.
  DebugWriter w(true);
  // The writer indents after the line break, so b lands four spaces in, at the depth of the field.
  // The comma comes after the whole raw text, not after its first line.
  w.struct_("S").field_with("f", [](DebugWriter& o) { o.write("a\nb"); }).finish();
  EXPECT_EQ(w.text(), "S {\n    f: a\n    b,\n}");
}

TEST(DebugWriter, ScalarsAndOthers) {
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string('q'), "'q'");
  EXPECT_EQ(debug_string('\''), R"('\'')");
  // An int8_t is a character type to many printing routines, but here it must print as a number,
  // unlike the char above.
  EXPECT_EQ(debug_string(std::int8_t{-3}), "-3");
  EXPECT_EQ(debug_string(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(debug_string(-0.0), "-0.0");
  EXPECT_EQ(debug_string(std::nan("")), "NaN");
  // Digits are chosen for float precision. Widened to double first, the value would show as
  // 0.10000000149011612.
  EXPECT_EQ(debug_string(0.1f), "0.1");
  EXPECT_EQ(debug_string("lit\n"), R"("lit\n")");
  EXPECT_EQ(debug_string(std::string_view("sv")), R"("sv")");
  EXPECT_EQ(debug_string(demo::Side::Sell), "Sell");
  // Side has int as its underlying type, so 9 is a valid value without an enumerator, and the
  // number is printed.
  EXPECT_EQ(debug_string(static_cast<demo::Side>(9)), "9");
  // A null C string prints like an empty one. The cast is needed because a plain nullptr has a
  // type of its own.
  EXPECT_EQ(debug_string(static_cast<const char*>(nullptr)), R"("")");
  // The unit follows the size of the duration and not its C++ type: 1500 ms becomes 1.5s.
  EXPECT_EQ(debug_string(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(debug_string(std::array<double, 2>{1.0, 2.5}), "[1.0, 2.5]");
  // One entry only, since the iteration order of an unordered_map is unspecified.
  EXPECT_EQ(debug_string(std::unordered_map<int, bool>{{7, true}}), "{7: true}");
  const Result<int, std::string> ok = 4;
  // err() marks the value as the error side; the plain 4 above becomes the success side.
  const Result<int, std::string> bad = err(std::string("no"));
  EXPECT_EQ(debug_string(ok), "Ok(4)");
  EXPECT_EQ(debug_string(bad), R"(Err("no"))");
}

TEST(DebugWriter, UnfinishedBuilderClosesOnDestruction) {
  DebugWriter w;
  { w.struct_("P").field("x", 1); }
  // The struct_ temporary died at the end of its statement and wrote the closing brace, so this
  // space falls between the two values and not inside P.
  w.write(" ");
  { w.list().entry(1); }
  EXPECT_EQ(w.text(), "P { x: 1 } [1]");
}

}  // namespace
}  // namespace lx_core::fmt
