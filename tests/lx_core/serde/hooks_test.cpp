// Extension points: field hooks returning a Result, types with their own
// codec, and iterating a record's fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_core/serde/write.hpp"

namespace hook_records {

// A text type that reads itself: "BASE/QUOTE".
struct Pair {
  std::string base, quote;
};

struct Quote {
  Pair pair;
  std::int64_t ts = 0;
  std::vector<Pair> others;
};

}  // namespace hook_records

namespace lx_core::serde {
using namespace hook_records;

template <>
struct Codec<Pair> {
  static bool read(Reader& r, Pair& out) {
    std::string s;
    if (!read_value(r, s)) return false;
    const auto slash = s.find('/');
    if (slash == std::string::npos) {
      r.invalid_value("string \"" + s + "\"", "symbol such as BTC/USD");
      r.fix_position();
      return false;
    }
    out = {s.substr(0, slash), s.substr(slash + 1)};
    return true;
  }
  static void write(Writer& w, const Pair& p) { w.string(p.base + "/" + p.quote); }
};

// Seconds given as text, kept as milliseconds.
Result<std::int64_t, JsonError> seconds_text(Reader& r) {
  std::string s;
  if (!read_value(r, s)) return Err<JsonError>{r.take_error()};
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
    return Err<JsonError>{JsonError{"bad seconds `" + s + "`"}};
  return std::stoll(s) * 1000;
}
void seconds_write(Writer& w, const std::int64_t& ms) { w.string(std::to_string(ms / 1000)); }

template <>
struct Describe<Quote> {
  static constexpr std::string_view name = "Quote";
  static constexpr auto fields =
      std::make_tuple(field<&Quote::pair>("pair"),
                      field<&Quote::ts>("ts").read_with<&seconds_text>().write_with<&seconds_write>(),
                      field<&Quote::others>("others").default_());
};

namespace {

TEST(JsonHooks, ResultHookAndOwnCodec) {
  auto q = from_str<Quote>(R"({"pair":"BTC/USDT","ts":"12","others":["A/B"]})");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->pair.quote, "USDT");
  EXPECT_EQ(q->ts, 12000);
  EXPECT_EQ(q->others.at(0).base, "A");
  EXPECT_EQ(to_json(*q), R"({"pair":"BTC/USDT","ts":"12","others":["A/B"]})");

  // A hook's own error is positioned by the record, after the value.
  EXPECT_EQ(from_str<Quote>(R"({"pair":"BTC/USDT","ts":"x1"})").error().to_string(),
            "bad seconds `x1` at line 1 column 29");
  // Reader errors inside the hook keep their position.
  EXPECT_EQ(from_str<Quote>(R"({"pair":"BTC/USDT","ts":5})").error().to_string(),
            "invalid type: integer `5`, expected a string at line 1 column 25");
  EXPECT_EQ(from_str<Quote>(R"({"pair":"BTCUSDT","ts":"1"})").error().to_string(),
            "invalid value: string \"BTCUSDT\", expected symbol such as BTC/USD at line 1 column 17");
}

TEST(JsonHooks, ForEachFieldVisitsDeclaredOrder) {
  Quote q{{"A", "B"}, 5, {}};
  std::vector<std::string_view> names;
  for_each_field(q, [&](std::string_view n, auto&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string_view>{"pair", "ts", "others"}));
}

}  // namespace
}  // namespace lx_core::serde
