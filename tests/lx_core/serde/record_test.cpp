// Records, enumerations and choices read through their declarations.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "lx_core/serde/read.hpp"

namespace test_records {

// Reads JSON into plain structs, an enumeration and variants, guided by the Describe and EnumInfo
// tables that follow the types. The tables have to be specialised before the first read that uses
// them, which is why they stand between the types and the tests. Reads take two paths: err_text
// goes straight from text and yields errors with a position, while value_err_text parses into a
// boost::json::value first and converts that, which yields errors without one. Several tests run
// similar input down both paths because the wording differs as well.
struct Order {
  std::string order_id;
  std::optional<double> price;
  std::uint64_t qty = 7;
  std::vector<std::string> tags;
};

// Both fields are required by its table, and the narrow b makes range errors easy to provoke: 300
// and -1 are integers, yet not a u8.
struct Pair2 {
  std::string a;
  std::uint8_t b = 0;
};

// The extra field takes any JSON, so its content counts towards the nesting limit, unlike an
// unknown key that is merely skipped.
struct Outer {
  Pair2 inner;
  std::vector<Pair2> list;
  boost::json::value extra;
};

enum class Colour : std::uint8_t { Red, Green };

struct PriceFilter {
  double min = 0;
};
struct LotFilter {
  double step = 0;
  std::string unit;
};
using Filter = std::variant<PriceFilter, LotFilter>;

// It fills two alternatives of Tagged, so std::get by type would not compile there; the tests look
// at index() instead.
struct Shape {
  std::string api_key;
  std::string api_secret;
};
using Tagged = std::variant<Shape, Shape, std::monostate>;

using Untag = std::variant<std::uint64_t, std::string, std::monostate>;
using Ext = std::variant<std::monostate, PriceFilter>;

}  // namespace test_records

namespace lx_core::serde {
using namespace test_records;

// key() replaces the field name for reading, so "order_id" is not recognised, whereas alias() adds
// a second accepted key. The price may be absent from an object without default_() because it is
// optional. The order of the table is also the order of the array form.
template <>
struct Describe<Order> {
  static constexpr std::string_view name = "Order";
  static constexpr auto fields = std::make_tuple(field<&Order::order_id>("order_id").key("orderId"),
                                                 field<&Order::price>("price"),
                                                 field<&Order::qty>("qty").alias("quantity").default_(),
                                                 field<&Order::tags>("tags").default_());
};
template <>
struct Describe<Pair2> {
  static constexpr std::string_view name = "Pair2";
  static constexpr auto fields = std::make_tuple(field<&Pair2::a>("a"), field<&Pair2::b>("b"));
};
template <>
struct Describe<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::make_tuple(field<&Outer::inner>("inner"), field<&Outer::list>("list"),
                                                 field<&Outer::extra>("extra").default_());
};
// Reading goes by the accepted table alone: "Red" stands in names but is refused. The order of
// accepted is the order in which the error text lists the choices.
template <>
struct EnumInfo<Colour> {
  static constexpr std::string_view type_name = "Colour";
  static constexpr std::array<std::pair<Colour, std::string_view>, 2> names{
      {{Colour::Red, "Red"}, {Colour::Green, "Green"}}};
  static constexpr std::array<std::pair<Colour, std::string_view>, 2> texts{
      {{Colour::Red, "red"}, {Colour::Green, "green"}}};
  static constexpr std::array<std::pair<std::string_view, Colour>, 3> accepted{
      {{"RED", Colour::Red}, {"red", Colour::Red}, {"green", Colour::Green}}};
};
template <>
struct Describe<PriceFilter> {
  static constexpr std::string_view name = "PriceFilter";
  static constexpr auto fields = std::make_tuple(field<&PriceFilter::min>("min"));
};
template <>
struct Describe<LotFilter> {
  static constexpr std::string_view name = "LotFilter";
  static constexpr auto fields =
      std::make_tuple(field<&LotFilter::step>("step"), field<&LotFilter::unit>("unit"));
};
// Tags pair with the variant's alternatives by position: "PRICE" is index 0, "LOT" is index 1.
// Reordering the variant means reordering the tags.
template <>
struct Describe<Filter> {
  static constexpr std::string_view name = "Filter";
  static constexpr auto choice = internally_tagged("type", tags("PRICE", "LOT"));
};
// Each tag text carries the index of its alternative, so "A" and "a" can share index 0 while "B"
// picks the second Shape, which has the same type.
template <>
struct Describe<Tagged> {
  static constexpr std::string_view name = "Tagged";
  static constexpr auto choice =
      internally_tagged("exchange", tag_texts({{"A", 0}, {"a", 0}, {"B", 1}, {"none", 2}}));
};
template <>
struct Describe<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr auto fields =
      std::make_tuple(field<&Shape::api_key>("api_key"), field<&Shape::api_secret>("api_secret"));
};
// With no tag, the value alone has to select the alternative: a non-negative integer, a string or
// null.
template <>
struct Describe<Untag> {
  static constexpr std::string_view name = "Untag";
  static constexpr auto choice = untagged();
};
// An alternative without content is written as a bare string, "Nothing"; one with content is an
// object with its tag as the single key.
template <>
struct Describe<Ext> {
  static constexpr std::string_view name = "Ext";
  static constexpr auto choice = externally_tagged(tags("Nothing", "Price"));
};

namespace {

template <class T>
std::string err_text(std::string_view text) {
  auto r = from_str<T>(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

// The conversion starts from a parsed value, when the text and its columns are no longer at hand,
// so the expected strings carry no "at line".
template <class T>
std::string value_err_text(std::string_view text) {
  auto v = from_str<boost::json::value>(text);
  EXPECT_TRUE(v) << text;
  auto r = from_json_value<T>(*v);
  if (r) return "<ok>";
  return r.error().to_string();
}

struct ErrCase {
  std::string_view text;
  std::string_view expected;
};

TEST(JsonRecord, ReadsObjectsInAnyOrderSkippingUnknownKeys) {
  auto a = from_str<Order>(R"({"orderId":"x","price":1.5,"qty":3,"tags":["t"]})");
  auto b = from_str<Order>(
      R"( { "junk": {"deep": [1, {"x": null}]}, "tags": ["t"], "qty": 3, "price": 1.5, "orderId": "x" } )");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Both results go through the same checks, so key order, spacing and the unknown "junk" object
  // cannot alter the outcome.
  for (const auto* o : {&*a, &*b}) {
    EXPECT_EQ(o->order_id, "x");
    EXPECT_EQ(o->price, 1.5);
    EXPECT_EQ(o->qty, 3u);
    EXPECT_EQ(o->tags, std::vector<std::string>{"t"});
  }
}

TEST(JsonRecord, OptionalDefaultsAndAliases) {
  // The alias "quantity" fills qty with 9 in place of its initialiser 7, and the absent price
  // reads as no value.
  auto o = from_str<Order>(R"({"orderId":"x","quantity":9})");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->price, std::nullopt);
  EXPECT_EQ(o->qty, 9u);
  auto d = from_str<Order>(R"({"orderId":"x","price":null})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->qty, 7u) << "a missing default field keeps the member initialiser";
  // The field name is not a key when a key is declared.
  EXPECT_EQ(err_text<Order>(R"({"order_id":"x"})"), "missing field `orderId` at line 1 column 16");
}

TEST(JsonRecord, ErrorTexts) {
  // A scalar of the wrong type or range is reported after its last byte: 300 in {"a":"x","b":300}
  // ends at column 16. A container is reported before it is entered, so [1] after {"a": gives
  // column 5. A missing field shows at the closing brace, a duplicate right after the second key.
  // Inside a skipped unknown value the wording changes too: [1,] gives "expected value", not
  // "trailing comma".
  const ErrCase cases[] = {
      {R"({"a":"x"})", "missing field `b` at line 1 column 9"},
      {R"({"b":1})", "missing field `a` at line 1 column 7"},
      {"{\"a\":\"x\",\"b\":1,\"a\":\"y\"}", "duplicate field `a` at line 1 column 18"},
      {R"({"a":"x","b":300})", "invalid value: integer `300`, expected u8 at line 1 column 16"},
      {R"({"a":"x","b":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {R"({"a":"x","b":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 16"},
      {R"({"a":"x","b":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 16"},
      {R"({"a":5,"b":1})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"a":true,"b":1})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"({"a":null,"b":1})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"a":[1],"b":1})", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"({"a":{},"b":1})", "invalid type: map, expected a string at line 1 column 5"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair2 at line 1 column 3"},
      {R"(["x"])", "invalid length 1, expected struct Pair2 with 2 elements at line 1 column 5"},
      {R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {R"(["x",1,])", "trailing comma at line 1 column 8"},
      {R"({"a":"x","b":1} {})", "trailing characters at line 1 column 17"},
      {R"({"a":"x","b":1,"zz":[1,]})", "expected value at line 1 column 24"},
      {R"({"a":"x","b":1,"zz":{"k":1,}})", "key must be a string at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<Pair2>(c.text), c.expected) << c.text;
}

TEST(JsonRecord, ArrayForm) {
  auto p = from_str<Pair2>(R"(["x", 4])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->a, "x");
  EXPECT_EQ(p->b, 4);
  // Default fields may be left off the end of the array form; required ones may not.
  auto o = from_str<Order>(R"(["id", 2.5])");
  // Two values suffice because qty and tags both have default_().
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->qty, 7u);
  // The price may be absent from an object, but it has no default_(), so the array form still
  // needs its slot.
  EXPECT_EQ(err_text<Order>(R"(["id"])"), "invalid length 1, expected struct Order with 4 elements at line 1 column 6");
}

TEST(JsonRecord, UnknownValuesAreSkippedWithoutNestingLimit) {
  // 300 levels under an unknown key pass, although a value that is kept stops before 128.
  const std::string deep = "{\"zz\":" + std::string(300, '[') + std::string(300, ']') + ",\"a\":\"x\",\"b\":1}";
  EXPECT_EQ(err_text<Pair2>(deep), "<ok>");
  // The record itself takes one level, so 127 arrays inside it already exceed the limit. The
  // prefix {"extra": is 9 bytes, and 9 + 127 gives column 136.
  const std::string nested = "{\"extra\":" + std::string(127, '[') + "}";
  EXPECT_EQ(err_text<Outer>(nested), "recursion limit exceeded at line 1 column 136");
}

TEST(JsonRecord, NestedErrorsPointIntoTheNestedValue) {
  EXPECT_EQ(err_text<Outer>(R"({"inner":{"a":"x"},"list":[]})"), "missing field `b` at line 1 column 18");
  // The newline restarts the column, so 25 is counted from the start of the second line to the end
  // of 1000.
  EXPECT_EQ(err_text<Outer>("{\"inner\":{\"a\":\"x\",\"b\":1},\n\"list\":[{\"a\":\"y\",\"b\":1000}]}"),
            "invalid value: integer `1000`, expected u8 at line 2 column 25");
}

TEST(JsonRecord, FromParsedValueHasNoPosition) {
  EXPECT_EQ(value_err_text<Pair2>(R"({"a":"x"})"), "missing field `b`");
  // A parsed array knows its length up front and reports 3; the text reader meets the same surplus
  // element as "trailing characters".
  EXPECT_EQ(value_err_text<Pair2>(R"(["x",1,2])"), "invalid length 3, expected fewer elements in array");
  auto v = from_str<boost::json::value>(R"({"a":"x","b":9})");
  ASSERT_TRUE(v);
  auto p = from_json_value<Pair2>(*v);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->b, 9);
}

TEST(JsonBuiltins, ContainersAndNumbers) {
  auto m = from_str<std::map<std::string, std::vector<std::int64_t>>>(R"({"a":[1,-2],"b":[]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->at("a"), (std::vector<std::int64_t>{1, -2}));
  auto t = from_str<std::tuple<std::string, double, bool>>(R"(["x", 5, true])");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(std::get<1>(*t), 5.0);
  // A pair reads as an array of exactly two values.
  EXPECT_EQ((err_text<std::pair<int, int>>("[1]")), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  // 2^63 is one above the i64 maximum. It is still an integer, hence "invalid value" and not
  // "invalid type".
  EXPECT_EQ(err_text<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // A number with an exponent counts as floating point even when whole, so 1e3 does not convert to
  // u64, and the error prints it as `1000.0`.
  EXPECT_EQ(err_text<std::uint64_t>("1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(err_text<std::uint64_t>("1e20"), "invalid type: floating point `1e20`, expected u64 at line 1 column 4");
  // The map is refused before its brace is consumed, so the column is still 0.
  EXPECT_EQ(err_text<std::vector<int>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(err_text<std::optional<int>>("null"), "<ok>");
  EXPECT_EQ(err_text<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(JsonEnum, StringAndSingleKeyObjectForms) {
  EXPECT_EQ(*from_str<Colour>(R"("RED")"), Colour::Red);
  // The object form needs exactly one key, and its value must be null.
  EXPECT_EQ(*from_str<Colour>(R"({"green": null})"), Colour::Green);
  // An unknown text is reported after its closing quote. The second key of a two-key object is
  // never read: the reader expects the closing brace right after the first null, at column 12.
  const ErrCase cases[] = {
      {R"("Red")", "unknown variant `Red`, expected one of `RED`, `red`, `green` at line 1 column 5"},
      {R"(" red")", "unknown variant ` red`, expected one of `RED`, `red`, `green` at line 1 column 6"},
      {R"("")", "unknown variant ``, expected one of `RED`, `red`, `green` at line 1 column 2"},
      {R"({"red": 5})", "invalid type: integer `5`, expected unit at line 1 column 9"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"red": null, "green": null})", "expected value at line 1 column 12"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"({"red" null})", "expected `:` at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<Colour>(c.text), c.expected) << c.text;
}

TEST(JsonEnum, BufferedFormsNameStringOrMap) {
  // With the whole value at hand, the empty and the two-key object can be told apart from a
  // single-key one at once, so both get the same "single key" message.
  const ErrCase cases[] = {
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"red": null, "green": null})", "invalid value: map, expected map with a single key"},
      {R"({"red": 5})", "invalid type: integer `5`, expected unit"},
      {R"({"blue": null})", "unknown variant `blue`, expected one of `RED`, `red`, `green`"},
      {R"({"green": null})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err_text<Colour>(c.text), c.expected) << c.text;
}

TEST(JsonChoice, InternallyTagged) {
  // The tag comes after "step", so what precedes it has to be held until the alternative is known.
  auto f = from_str<Filter>(R"({"step":0.5,"type":"LOT","unit":"x"})");
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->index(), 1u);
  EXPECT_EQ(std::get<1>(*f).unit, "x");
  // In the array form the tag is the first element and the record's values follow it. The integer
  // 2 is accepted for a double.
  auto a = from_str<Filter>(R"(["PRICE", 2])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(std::get<0>(*a).min, 2.0);
  auto t = from_str<Tagged>(R"({"exchange":"B","api_key":"k","api_secret":"s"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->index(), 1u);
  EXPECT_EQ(from_str<Tagged>(R"({"exchange":"none"})")->index(), 2u);

  using List = std::vector<Tagged>;
  // An error found while re-reading the held fields takes the place the enclosing list has reached
  // after the element. The object missing api_secret ends at column 31, yet the error says 32 with
  // "]" next, and 33 when a comma and a space follow. Errors about the tag itself are raised at
  // once: `Q` is refused at column 16, before the broken rest is reached. Numbers are checked
  // while being held, so 1e999 fails even under the unknown key "x".
  const ErrCase cases[] = {
      {R"([{"api_key":"k"}])", "missing field `exchange` at line 1 column 16"},
      {R"([{"exchange":"A","exchange":"A"}])", "duplicate field `exchange` at line 1 column 27"},
      {R"([{"exchange":"Q","api_key":})", "unknown variant `Q`, expected one of `A`, `a`, `B`, `none` at line 1 column 16"},
      {R"([{"exchange":7}])", "invalid type: integer `7`, expected variant identifier at line 1 column 14"},
      {R"([{"exchange":"A","api_key":"k"}, {}])", "missing field `api_secret` at line 1 column 33"},
      {R"([{"exchange":"A","api_key":"k"}])", "missing field `api_secret` at line 1 column 32"},
      {R"([{"exchange":"A","api_key":"k","api_key":"k"}])", "duplicate field `api_key` at line 1 column 46"},
      {R"([{"exchange":"A","api_key":1,"api_secret":"s"}])",
       "invalid type: integer `1`, expected a string at line 1 column 47"},
      {R"([["A","k"]])", "invalid length 1, expected struct Shape with 2 elements at line 1 column 11"},
      {R"([["A","k","s","x"]])", "invalid length 3, expected 2 elements in sequence at line 1 column 19"},
      {R"([[]])", "missing field `exchange` at line 1 column 3"},
      {R"([5])", "invalid type: integer `5`, expected internally tagged enum Tagged at line 1 column 2"},
      {R"([{"exchange":"A","api_key":"k","api_secret":"s","x":1e999}])", "number out of range at line 1 column 57"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text<List>(c.text), c.expected) << c.text;
  // At the top level nothing claims the position of a buffered re-read.
  EXPECT_EQ(err_text<Tagged>(R"({"exchange":"A"})"), "missing field `api_key`");
}

TEST(JsonChoice, Untagged) {
  EXPECT_EQ(from_str<Untag>("5")->index(), 0u);
  EXPECT_EQ(std::get<1>(*from_str<Untag>(R"("x")")), "x");
  EXPECT_EQ(from_str<Untag>("null")->index(), 2u);
  // A negative integer is no u64, no string and no null, and the message does not tell why each
  // alternative refused it.
  EXPECT_EQ(err_text<Untag>("-5"), "data did not match any variant of untagged enum Untag");
  // As with tagged choices, the position is that of the list after the element: column 10 is the
  // closing bracket.
  EXPECT_EQ(err_text<std::vector<Untag>>("[1, true ]"),
            "data did not match any variant of untagged enum Untag at line 1 column 10");
  // Malformed JSON ends the read with its own syntax error, not with the "did not match" text.
  EXPECT_EQ(err_text<std::vector<Untag>>("[1, tru ]"), "expected ident at line 1 column 8");
}

TEST(JsonChoice, ExternallyTagged) {
  EXPECT_EQ(from_str<Ext>(R"("Nothing")")->index(), 0u);
  auto p = from_str<Ext>(R"({"Price": {"min": 3}})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(std::get<1>(*p).min, 3.0);
  // The tag is known, but this alternative needs content, which a bare string cannot carry.
  EXPECT_EQ(err_text<Ext>(R"("Price")"), "invalid type: unit variant, expected newtype variant");
  // An unknown tag is refused right after the key, at column 8, before its value is looked at.
  EXPECT_EQ(err_text<Ext>(R"({"Other": 1})"), "unknown variant `Other`, expected `Nothing` or `Price` at line 1 column 8");
  EXPECT_EQ(value_err_text<Ext>(R"([1])"), "invalid type: sequence, expected string or map");
  EXPECT_EQ(value_err_text<Ext>(R"({"Price": {"min": 3}})"), "<ok>");
}

}  // namespace
}  // namespace lx_core::serde
