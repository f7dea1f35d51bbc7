// Extension points: field hooks returning a Result, types with their own
// codec, and iterating a record's fields.

#include <gtest/gtest.h>

#include <optional>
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

// Number fields that may have no value, read by their value's hook.
struct Fill {
  std::optional<std::int64_t> at;
  std::optional<std::int64_t> until;
  std::int64_t ts = 0;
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

// The same, filling its value in place.
bool seconds_into(Reader& r, std::int64_t& ms) {
  auto v = seconds_text(r);
  if (!v) return r.raise(std::move(v).error());
  ms = *v;
  return true;
}

template <>
struct Describe<Fill> {
  static constexpr std::string_view name = "Fill";
  static constexpr auto fields = std::make_tuple(field<&Fill::at>("at").read_with<&seconds_into>().default_(),
                                                 field<&Fill::until>("until").read_with<&seconds_into>(),
                                                 field<&Fill::ts>("ts").read_with<&seconds_into>().default_());
};

namespace {

TEST(JsonHooks, OptionalFieldWithItsValuesHookTakesNullAndEmptyTextAsNone) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> at, until;
  };
  const Case cases[] = {
      {R"({"at":"2","until":"3"})", 2000, 3000},
      {R"({"at":"","until":""})", std::nullopt, std::nullopt},
      {R"({"at":null,"until": null })", std::nullopt, std::nullopt},
      {R"({"until":"4"})", std::nullopt, 4000},
      {R"({"at":"0","until":"","ts":"1"})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = from_str<Fill>(c.json);
    ASSERT_TRUE(f) << c.json << ": " << f.error();
    EXPECT_EQ(f->at, c.at) << c.json;
    EXPECT_EQ(f->until, c.until) << c.json;
  }
  // Any other value is the hook's to read, errors included; a field without
  // default_() is still required; a plain field keeps refusing "".
  EXPECT_EQ(from_str<Fill>(R"({"at":" ","until":""})").error().to_string(), "bad seconds ` ` at line 1 column 9");
  EXPECT_EQ(from_str<Fill>(R"({"at":"1"})").error().to_string(), "missing field `until` at line 1 column 10");
  EXPECT_EQ(from_str<Fill>(R"({"until":"","ts":""})").error().to_string(), "bad seconds `` at line 1 column 20");
  EXPECT_FALSE(from_str<Fill>(R"({"until":nul})"));
}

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
