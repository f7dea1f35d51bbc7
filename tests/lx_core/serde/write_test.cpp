// Writing JSON text from declarations, and reading it back.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>

#include "lx_core/serde/write.hpp"

namespace write_records {

// Writes values through their Describe and EnumInfo tables, compares the exact text, and for
// records, choices and enumerations reads it back to compare with the original. The types are
// built to separate the rules for reading from those for writing: a key that differs between the
// two, fields left out, tags with several spellings, and fields taken over from base structs. Text
// keeps the order of the table, while a boost::json::value comes out with sorted keys, so the two
// outputs are checked apart.
enum class Side : std::uint8_t { Buy, Sell };

struct Leg {
  std::string symbol;
  std::optional<double> price;
  std::optional<std::string> note;
  std::int64_t qty = 0;
  Side side = Side::Buy;
  std::vector<double> fills;
  std::map<std::string, std::uint32_t> counts;
  bool internal_flag = false;

  // The comparison covers internal_flag too, although it is never written, so a test has to set it
  // back before comparing a record that was read.
  friend bool operator==(const Leg&, const Leg&) = default;
};

struct Lot {
  double step = 0;
  friend bool operator==(const Lot&, const Lot&) = default;
};
struct Tick {
  double size = 0;
  friend bool operator==(const Tick&, const Tick&) = default;
};
using Rule = std::variant<Lot, Tick, std::monostate>;
using Either = std::variant<std::monostate, Lot>;

// Records of two markets that share most of their fields: declared and
// described once in a base, each record adding its own.
struct Fill {
  std::string order_id;
  double qty = 0;
  friend bool operator==(const Fill&, const Fill&) = default;
};
// The base is a plain struct, so its members and its equality carry over and only the extra field
// needs declaring here.
struct SpotFill : Fill {
  std::string fee_coin;
  friend bool operator==(const SpotFill&, const SpotFill&) = default;
};
// A record of two bases whose table sets its own fields before and between
// the bases' runs, as the replies order them.
struct Venue {
  std::string venue;
  std::uint32_t lane = 0;
  friend bool operator==(const Venue&, const Venue&) = default;
};
struct MarginFill : Fill, Venue {
  bool isolated = false;
  std::string note;
  friend bool operator==(const MarginFill&, const MarginFill&) = default;
};

}  // namespace write_records

namespace lx_core::serde {
using namespace write_records;

// Writing uses texts, so Side::Sell becomes "sell" and not "Sell". Each text must also stand in
// accepted, or the output could not be read back.
template <>
struct EnumInfo<Side> {
  static constexpr std::string_view type_name = "Side";
  static constexpr std::array<std::pair<Side, std::string_view>, 2> names{{{Side::Buy, "Buy"}, {Side::Sell, "Sell"}}};
  static constexpr std::array<std::pair<Side, std::string_view>, 2> texts{{{Side::Buy, "buy"}, {Side::Sell, "sell"}}};
  static constexpr std::array<std::pair<std::string_view, Side>, 2> accepted{{{"buy", Side::Buy}, {"sell", Side::Sell}}};
};
// The symbol is read as "sym" but written as "symbol", so the output is not directly readable as a
// Leg. An empty price is written as null, an empty note is left out by skip_if_none(), and
// internal_flag is left out by skip().
template <>
struct Describe<Leg> {
  static constexpr std::string_view name = "Leg";
  static constexpr auto fields = std::make_tuple(
      field<&Leg::symbol>("symbol").key("sym").write_key("symbol"), field<&Leg::price>("price"),
      field<&Leg::note>("note").skip_if_none(), field<&Leg::qty>("qty"), field<&Leg::side>("side"),
      field<&Leg::fills>("fills"), field<&Leg::counts>("counts"), field<&Leg::internal_flag>("internal_flag").skip());
};
template <>
struct Describe<Lot> {
  static constexpr std::string_view name = "Lot";
  static constexpr auto fields = std::make_tuple(field<&Lot::step>("step"));
};
template <>
struct Describe<Tick> {
  static constexpr std::string_view name = "Tick";
  static constexpr auto fields = std::make_tuple(field<&Tick::size>("size"));
};
// Two spellings lead to index 0; the writer uses the one listed first, "LOT", so the order of this
// list shapes the output.
template <>
struct Describe<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto choice = internally_tagged("kind", tag_texts({{"LOT", 0}, {"lot", 0}, {"TICK", 1}, {"NONE", 2}}));
};
template <>
struct Describe<Fill> {
  static constexpr std::string_view name = "Fill";
  static constexpr auto fields =
      std::make_tuple(field<&Fill::order_id>("order_id").alias("orderId"), field<&Fill::qty>("qty").default_());
};
// The base's table is joined at compile time, so Describe<Fill> has to be defined above this
// point. The joined order puts the base's fields first.
template <>
struct Describe<SpotFill> {
  static constexpr std::string_view name = "SpotFill";
  static constexpr auto fields =
      std::tuple_cat(Describe<Fill>::fields, std::make_tuple(field<&SpotFill::fee_coin>("fee_coin")));
};
template <>
struct Describe<Venue> {
  static constexpr std::string_view name = "Venue";
  static constexpr auto fields = std::make_tuple(field<&Venue::venue>("venue"), field<&Venue::lane>("lane"));
};
// The order of the pieces fixes the output and the array form: is_isolated, order_id, qty, note,
// venue, lane. Moving a piece changes both.
template <>
struct Describe<MarginFill> {
  static constexpr std::string_view name = "MarginFill";
  static constexpr auto fields =
      std::tuple_cat(std::make_tuple(field<&MarginFill::isolated>("is_isolated").alias("isIsolated")),
                     Describe<Fill>::fields, std::make_tuple(field<&MarginFill::note>("note")), Describe<Venue>::fields);
};
template <>
struct Describe<Either> {
  static constexpr std::string_view name = "Either";
  static constexpr auto choice = externally_tagged(tags("Nothing", "Lot"));
};

namespace {

TEST(JsonWrite, NumberForms) {
  // Whole doubles keep a ".0", so they read back as floating point. Plain notation is used for
  // 1e15 and 1e-5, an exponent for 1e16 and 1e-7. JSON has no form for infinity or NaN, so they
  // become null.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},   {0.1, "0.1"},         {1e16, "1e16"},   {1e15, "1000000000000000.0"}, {1e-7, "1e-7"},
      {1e-5, "0.00001"}, {-0.0, "-0.0"},    {1.5e300, "1.5e300"}, {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(to_json(v), text) << text;
  EXPECT_EQ(to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // The control character 0x01 must be escaped, while 0x7f and multi-byte UTF-8 pass through
  // unchanged.
  EXPECT_EQ(to_json(std::string("a\"b\\c\n\x01\x7f\xc3\xa9")), "\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"");
}

TEST(JsonWrite, RecordRoundTrip) {
  // internal_flag is true here, so if it were written it would show in the text.
  Leg leg{"BTC/USDT", 0.1, std::nullopt, -3, Side::Sell, {1.0, 2.5}, {{"a", 1}, {"b", 2}}, true};
  const std::string text = to_json(leg);
  EXPECT_EQ(text,
            R"({"symbol":"BTC/USDT","price":0.1,"qty":-3,"side":"sell","fills":[1.0,2.5],"counts":{"a":1,"b":2}})");
  // Read back through the read key; the skipped field keeps its default.
  std::string read_text = text;
  // The quoted key "symbol" is 8 characters long; swapping it for "sym" turns the written key into
  // the one the reader looks for.
  read_text.replace(read_text.find("\"symbol\""), 8, "\"sym\"");
  auto back = from_str<Leg>(read_text);
  ASSERT_TRUE(back) << back.error();
  // The flag never reached the text, so the record read back holds the default false.
  leg.internal_flag = false;
  EXPECT_EQ(*back, leg);

  // The note now has a value and appears, while the emptied price stays in the output as null.
  leg.note = "n";
  leg.price.reset();
  EXPECT_NE(to_json(leg).find(R"("price":null,"note":"n")"), std::string::npos);
}

TEST(JsonWrite, FieldsOfABaseJoinTheRecordsOwn) {
  // Read in any order, under the base's aliases; its defaults hold.
  auto read = from_str<SpotFill>(R"({"fee_coin":"BNB","orderId":"7"})");
  // qty is absent from the input and falls back to 0.0 through the default_() declared in the
  // base's table.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->order_id, "7");
  EXPECT_EQ(read->qty, 0.0);
  EXPECT_EQ(read->fee_coin, "BNB");
  read->qty = 1.5;
  const std::string text = to_json(*read);
  // An alias serves reading only: the id arrived as "orderId" and leaves as "order_id".
  EXPECT_EQ(text, R"({"order_id":"7","qty":1.5,"fee_coin":"BNB"})");
  auto back = from_str<SpotFill>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *read);
  // The base's fields are the record's own for the errors too.
  EXPECT_EQ(from_str<SpotFill>(R"({"fee_coin":"BNB"})").error().message, "missing field `order_id`");
  // The alias and the name stand for one field, so giving both is a duplicate, reported under the
  // name.
  EXPECT_EQ(from_str<SpotFill>(R"({"orderId":"7","order_id":"8","fee_coin":"BNB"})").error().message,
            "duplicate field `order_id`");
  EXPECT_EQ(from_str<SpotFill>(R"("x")").error().message, "invalid type: string \"x\", expected struct SpotFill");
}

TEST(JsonWrite, FieldsOfTwoBasesStandWhereTheRecordsTableSetsThem) {
  auto read = from_str<MarginFill>(R"({"lane":3,"venue":"v","note":"n","orderId":"7","isIsolated":true})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->venue, "v");
  EXPECT_EQ(read->lane, 3u);
  EXPECT_EQ(read->order_id, "7");
  EXPECT_TRUE(read->isolated);
  const std::string text = to_json(*read);
  // The keys came in a different order and leave in the table's; qty, which was not given, is
  // written with its default.
  EXPECT_EQ(text, R"({"is_isolated":true,"order_id":"7","qty":0.0,"note":"n","venue":"v","lane":3})");
  EXPECT_EQ(from_str<MarginFill>(text).value(), *read);
  // The array form takes the values in the table's order.
  auto array = from_str<MarginFill>(R"([true,"7",0.0,"n","v",3])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *read);
  EXPECT_EQ(from_str<MarginFill>(R"({"isIsolated":true,"orderId":"7","note":"n","lane":3})").error().message,
            "missing field `venue`");
  // The default_() on qty does not help here, because the required note, venue and lane after it
  // are absent as well.
  EXPECT_EQ(from_str<MarginFill>(R"([true,"7"])").error().message,
            "invalid length 2, expected struct MarginFill with 6 elements");
}

TEST(JsonWrite, ChoicesRoundTrip) {
  // The tag is written first, followed by the alternative's own fields; std::monostate has none
  // and leaves the tag alone.
  const Rule rules[] = {Lot{0.5}, Tick{0.01}, std::monostate{}};
  const std::string_view texts[] = {R"({"kind":"LOT","step":0.5})", R"({"kind":"TICK","size":0.01})",
                                    R"({"kind":"NONE"})"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(to_json(rules[i]), texts[i]);
    auto back = from_str<Rule>(texts[i]);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, rules[i]);
  }
  // A default-constructed variant holds its first alternative, here std::monostate, which is
  // written as a bare string.
  EXPECT_EQ(to_json(Either{}), R"("Nothing")");
  EXPECT_EQ(to_json(Either{Lot{2}}), R"({"Lot":{"step":2.0}})");
  EXPECT_EQ(std::get<1>(*from_str<Either>(to_json(Either{Lot{2}}))).step, 2.0);
}

TEST(JsonWrite, EnumsRoundTrip) {
  for (auto e : {Side::Buy, Side::Sell}) EXPECT_EQ(*from_str<Side>(to_json(e)), e);
}

TEST(JsonWrite, ToJsonValue) {
  // This double is the neighbour of 0.3 and needs all 17 digits, so any loss of precision on the
  // way shows up.
  const Leg leg{"X", 0.30000000000000004, std::nullopt, 1, Side::Buy, {}, {}, false};
  const boost::json::value v = to_json_value(leg);
  EXPECT_EQ(v.at("price").as_double(), 0.30000000000000004);
  EXPECT_EQ(v.at("qty").as_int64(), 1);
  EXPECT_TRUE(v.at("fills").as_array().empty());
  // The value is built by hand with the read key "sym", since v holds "symbol". The note and
  // internal_flag are left out and fall back to no value and false, which matches leg.
  auto back = from_json_value<Leg>(boost::json::value{{"sym", "X"}, {"price", 0.30000000000000004}, {"qty", 1},
                                                      {"side", "buy"}, {"fills", boost::json::array{}},
                                                      {"counts", boost::json::object{}}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, leg);
  // A value lists its keys in ascending order.
  EXPECT_EQ(to_json(v), R"({"counts":{},"fills":[],"price":0.30000000000000004,"qty":1,"side":"buy","symbol":"X"})");
}

}  // namespace
}  // namespace lx_core::serde

namespace {
// An empty field table is valid: such a record writes "{}" and skips whatever keys it is given.
struct Empty {};
}  // namespace
template <>
struct lx_core::serde::Describe<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::make_tuple();
};

TEST(WriteRecord, RecordWithoutFieldsIsAnEmptyObject) {
  EXPECT_EQ(lx_core::serde::to_json(Empty{}), "{}");
  EXPECT_TRUE(lx_core::serde::from_str<Empty>("{\"x\": 1}"));
}

namespace {
// The members are declared out of alphabetical order, with a list of maps between them, so sorting
// can be seen at the top level and checked further down.
struct Unsorted {
  std::string zeta;
  std::vector<std::map<std::string, int>> inner;
  std::string alpha;
};
}  // namespace
template <>
struct lx_core::serde::Describe<Unsorted> {
  static constexpr std::string_view name = "Unsorted";
  static constexpr auto fields = std::make_tuple(field<&Unsorted::zeta>("zeta"), field<&Unsorted::inner>("inner"),
                                                 field<&Unsorted::alpha>("alpha").key("Alpha"));
};

TEST(WriteRecord, JsonValuesListKeysInAscendingOrder) {
  // The map is given b before a, but std::map orders its keys itself, so the inner object reads a,
  // b in the text as well. Only the outer keys differ between the two outputs.
  const Unsorted u{"z", {{{"b", 1}, {"a", 2}}}, "a"};
  // The text keeps the declaration order; the value sorts keys at every level.
  EXPECT_EQ(lx_core::serde::to_json(u), R"({"zeta":"z","inner":[{"a":2,"b":1}],"Alpha":"a"})");
  EXPECT_EQ(boost::json::serialize(lx_core::serde::to_json_value(u)), R"({"Alpha":"a","inner":[{"a":2,"b":1}],"zeta":"z"})");
}
