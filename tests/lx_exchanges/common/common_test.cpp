/*
 * Checks the helpers that exchange clients share: building request addresses, reading address
 * overrides, turning error codes into errors, working out rate-limit waits, and signing. Most
 * tests run a table of inputs through one function and compare exact results or error texts. The
 * override tests depend on process environment variables, held by guard objects whose scope
 * decides which value a call sees, so the nesting of their blocks matters. The error-code tests
 * share one constant table and pass in a callback that stands for the market's rate-limit rule.
 */
#include <gtest/gtest.h>

#include "lx_exchanges/common/error_table.hpp"
#include "lx_exchanges/common/rate_limit.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/common/uri.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::common {
namespace {

using Kind = ExchangeErrorKind;

// ---- request address ---------------------------------------------------------

TEST(BuildUri, SortedUnencodedQueryOnHostOrOverride) {
  // Given out of order on purpose: the result must list baseCoin, category, symbol.
  const Query q{{"symbol", "BTCUSDT"}, {"category", "linear"}, {"baseCoin", "BTC"}};
  EXPECT_EQ(build_uri("api.bybit.com", "/v5/x", &q).value(),
            "https://api.bybit.com/v5/x?baseCoin=BTC&category=linear&symbol=BTCUSDT");
  // An address with a scheme keeps it and loses its trailing slash, which would otherwise double
  // the one that starts the path. A bare host gets https.
  EXPECT_EQ(build_uri("http://127.0.0.1:9000/", "/v5/x").value(), "http://127.0.0.1:9000/v5/x");
  const Query empty;
  // An empty query must not leave a lone "?" behind.
  EXPECT_EQ(build_uri("api.bybit.com", "/v5/x", &empty).value(), "https://api.bybit.com/v5/x");
  // A caller's value cannot add a parameter to the signed query.
  const Query smuggled{{"cursor", "a&limit=50"}};
  // Values go in unencoded, so this one would read as cursor=a followed by limit=50; the build
  // fails instead.
  EXPECT_FALSE(build_uri("api.bybit.com", "/v5/x", &smuggled));
}

// ---- address override --------------------------------------------------------

TEST(RestUrlOverride, VariableNameAndAcceptedValues) {
  EXPECT_EQ(rest_url_variable("bybit"), "ORVANE_BYBIT_REST_URL");
  EXPECT_EQ(rest_url_variable("GateIo"), "ORVANE_GATEIO_REST_URL");

  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  // An empty variable counts as not set and is no error. Every trailing slash goes, as the row
  // with two shows, while a path such as /bybit stays.
  const Case cases[] = {
      {"", std::nullopt},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://proxy.local/bybit//", "https://proxy.local/bybit"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto r = parse_rest_url_override("ORVANE_X_REST_URL", c.value);
    ASSERT_TRUE(r) << c.value << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), c.expected) << c.value;
  }
}

TEST(RestUrlOverride, UnusableValuesAreErrorsNamingTheVariableAndTheReason) {
  struct Case {
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "expected an address with scheme"},
      {"localhost", "expected an address with scheme"},
      {"not a url", "expected an address with scheme"},
      {"ftp://host", "the scheme must be http or https"},
      {"http://", "no host"},
      {"http://u:p@host", "user information is not allowed"},
      {"http://127.0.0.1:1@example.invalid", "user information is not allowed"},
      {"http://host/?a=1", "a query or fragment is not allowed"},
      {"http://host/#x", "a query or fragment is not allowed"},
      {"http://127.0.0.1:1#@example.invalid", "a query or fragment is not allowed"},
      // Plain http reaches this machine only.
      {"http://10.0.0.1:8080", "plain http is only used for loopback hosts"},
      {"http://example.invalid", "plain http is only used for loopback hosts"},
      {"http://127.0.0.1.example.invalid", "plain http is only used for loopback hosts"},
  };
  for (const auto& c : cases) {
    auto r = parse_rest_url_override("ORVANE_X_REST_URL", c.value);
    ASSERT_FALSE(r) << c.value;
    const std::string text = r.error().to_string();
    // The message opens with the variable's name, so a user with several overrides set can tell
    // which one to correct.
    EXPECT_EQ(text.rfind("ORVANE_X_REST_URL is not a usable base address (", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // The stream's variable, by the same rules.
  EXPECT_TRUE(parse_ws_url_override("ORVANE_X_WS_URL", "ws://127.0.0.1:9/").value() == "ws://127.0.0.1:9");
  EXPECT_TRUE(parse_ws_url_override("ORVANE_X_WS_URL", "wss://stream.example").value() == "wss://stream.example");
  for (const char* bad : {"ws://127.0.0.1:9@example.invalid", "ws://example.invalid:9#@127.0.0.1", "ws://0.0.0.0:9",
                          "http://127.0.0.1:9", "ws://127.0.0.1:9/?a=1", "not a url"}) {
    auto r = parse_ws_url_override("ORVANE_X_WS_URL", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string().rfind("ORVANE_X_WS_URL is not a usable base address (", 0), 0u)
        << r.error().to_string();
  }
}

TEST(RestUrlOverride, ClientBaseAddress) {
  {
    // nullopt removes the variable for this block, so a value set in the developer's shell cannot
    // change the result.
    test::EnvGuard env("ORVANE_ACME_REST_URL", std::nullopt);
    EXPECT_EQ(client_base_url("acme", std::string("api.acme.test"), std::nullopt).value(), "api.acme.test");
    // A configured address wins over the default host; further down it also wins over the
    // environment variable. The order is configuration, variable, default.
    EXPECT_EQ(client_base_url("acme", std::string("api.acme.test"), std::string("cfg")).value(), "cfg");
    // The environment's refusal comes first.
    auto refused = client_base_url("acme", lx_core::fail("no Demo host"), std::string("cfg"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "no Demo host");
  }
  // Stays in force to the end of the test, apart from the inner block that covers it with an
  // unusable value.
  test::EnvGuard env("ORVANE_ACME_REST_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(client_base_url("acme", std::string("api.acme.test"), std::nullopt).value(), "http://127.0.0.1:9");
  EXPECT_EQ(client_base_url("acme", std::string("api.acme.test"), std::string("cfg")).value(), "cfg");
  {
    test::EnvGuard bad("ORVANE_ACME_REST_URL", "not an address");
    EXPECT_FALSE(client_base_url("acme", std::string("api.acme.test"), std::nullopt));
  }
  // An unusable stream address refuses the market's client too, naming it.
  test::EnvGuard bad_stream("ORVANE_ACME_WS_URL", "ws://127.0.0.1:9@example.invalid");
  // The REST variable is usable again here, so the refusal can only come from the stream's
  // variable.
  auto refused = client_base_url("acme", std::string("api.acme.test"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("ORVANE_ACME_WS_URL is not a usable base address (", 0), 0u)
      << refused.error().to_string();
}

TEST(RestUrlOverride, ReadsTheEnvironment) {
  {
    test::EnvGuard env("ORVANE_ACME_REST_URL", std::nullopt);
    auto r = rest_url_override("acme");
    ASSERT_TRUE(r);
    // Unset is a success without a value, which callers must tell apart from the error that an
    // unusable value gives.
    EXPECT_FALSE(r.value());
  }
  {
    test::EnvGuard env("ORVANE_ACME_REST_URL", "http://127.0.0.1:1/");
    auto r = rest_url_override("acme");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "http://127.0.0.1:1");
  }
  {
    test::EnvGuard env("ORVANE_ACME_REST_URL", "127.0.0.1:1");
    EXPECT_FALSE(rest_url_override("acme"));
  }
}

// ---- error-code table --------------------------------------------------------

constexpr auto kTable = error_code_table(Kind::Unknown, success(0), code(5, Kind::Authentication),
                                         codes(100, 199, Kind::InvalidOrder), code(150, Kind::InsufficientFunds),
                                         rate_limit(42), code(7, Kind::OrderNotFound).without_message().without_code());

TEST(ErrorCodeTable, RowsInOrderThenFallback) {
  // These codes hit no rate-limit row, so an empty answer from the rule is enough.
  const auto no_rate_limit = [] { return std::optional<ExchangeError>(); };
  EXPECT_FALSE(kTable.check(0, "OK", no_rate_limit));

  struct Case {
    std::int64_t code;
    Kind kind;
  };
  // 150 lies inside the earlier range: the first matching row wins.
  const Case cases[] = {{5, Kind::Authentication}, {100, Kind::InvalidOrder},  {150, Kind::InvalidOrder},
                        {199, Kind::InvalidOrder},  {200, Kind::Unknown},       {-1, Kind::Unknown},
                        {6, Kind::Unknown}};
  for (const auto& c : cases) {
    // 200 lies just past the range, whose end 199 is included, and -1 and 6 match no row. All
    // three get the fallback kind and still keep the text and the code.
    auto e = kTable.check(c.code, "text", no_rate_limit);
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(*e, (ExchangeError{c.kind, "text", c.code})) << c.code;
  }
  // The row's two modifiers drop the reply's text and code, leaving only the kind.
  EXPECT_EQ(kTable.check(7, "text", no_rate_limit), (ExchangeError{Kind::OrderNotFound, "", std::nullopt}));
}

TEST(ErrorCodeTable, RateLimitRowsAskTheRule) {
  int calls = 0;
  // The rule is passed as a callback and must run exactly once for code 42. Its answer becomes the
  // error, so the 3-second wait comes from the rule and not from the table.
  auto e = kTable.check(42, "slow down", [&] {
    ++calls;
    return std::optional(ExchangeError{ExchangeErrorType::rate_limit(RetryDuration::from_secs(3)), "", std::nullopt});
  });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_type.retry_after(), RetryDuration::from_secs(3));
}

// ---- reset-header waits ----------------------------------------------------------

TEST(WaitUntilEpochMillis, WaitToTheNanosecond) {
  // Counted in nanoseconds, while the header values are in milliseconds. The extra 250,000 ns show
  // whether the part below a millisecond is kept.
  constexpr std::int64_t kNow = 1'700'000'000'000'250'000;  // ...000.000250 ms
  struct Case {
    const char* value;
    RetryDuration expected;
  };
  // Expected waits are seconds and nanoseconds. "+1700000000001" is 1 ms after the whole second,
  // less the 250 us gone: 750,000 ns. "-5" is a valid integer far in the past, so it gives a zero
  // wait and not a fault.
  const Case cases[] = {
      {"1700000002000", {1, 999'750'000}},  // two seconds minus the 250 us already gone
      {"+1700000000001", {0, 750'000}},
      {"1700000000000", {}},                // reset already passed: no wait
      {"1600000000000", {}},
      {"-5", {}},
      {"253402300799999", {253402300799ull - 1'700'000'000ull, 999'000'000 - 250'000}},
  };
  for (const auto& c : cases) {
    auto w = wait_until_epoch_millis(c.value, kNow);
    ASSERT_TRUE(w) << c.value;
    EXPECT_EQ(w.value(), c.expected) << c.value << " got " << w.value().debug();
  }
}

TEST(WaitUntilEpochMillis, MalformedValues) {
  struct Case {
    const char* value;
    ResetHeaderFault fault;
  };
  // The long row of nines does not fit into 64 bits and is reported like any other non-number.
  // 253402300800000 is one millisecond past the largest value accepted above. A space or a
  // non-ASCII byte makes the value NotText, even between digits.
  const Case cases[] = {
      {"", ResetHeaderFault::NotInteger},        {"+", ResetHeaderFault::NotInteger},
      {"17e11", ResetHeaderFault::NotInteger},   {"1.5", ResetHeaderFault::NotInteger},
      {"99999999999999999999999", ResetHeaderFault::NotInteger},
      {"253402300800000", ResetHeaderFault::NotInteger},  // after the last supported date
      {"17 00", ResetHeaderFault::NotText},      {"\xc3\xa9", ResetHeaderFault::NotText},
  };
  for (const auto& c : cases) {
    auto w = wait_until_epoch_millis(c.value, 0);
    ASSERT_FALSE(w) << c.value;
    EXPECT_EQ(w.error(), c.fault) << c.value;
  }
}

// ---- signing pieces ----------------------------------------------------------------

TEST(HmacSha256Key, KnownTags) {
  // Published HMAC-SHA256 test vector (key "Jefe").
  EXPECT_EQ(HmacSha256Key("Jefe").sign_hex("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid key, not "no key".
  EXPECT_EQ(HmacSha256Key("").sign_hex("abc"), "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
  // The raw tag is 32 bytes, not its 64 hex digits.
  EXPECT_EQ(HmacSha256Key("k").sign_raw("m").size(), 32u);
  // The same tag as the first check, with its bytes and not its hex text put into Base64.
  EXPECT_EQ(HmacSha256Key("Jefe").sign_base64("what do ya want for nothing?"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // Keys of a whole block and longer than a block (hashed first).
  const std::string data = "Test Using Larger Than Block-Size Key - Hash Key First";
  // 131 bytes exceed both the 64-byte block of SHA-256 and the 128-byte block of SHA-512, so the
  // same key tests the hashing step for both.
  EXPECT_EQ(HmacSha256Key(std::string(131, '\xaa')).sign_hex(data),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Exactly one block long: such a key is used as it is, so this pins the boundary between the two
  // paths.
  EXPECT_EQ(HmacSha256Key(std::string(64, 'k')).sign_hex("m"),
            "3b7a8d453e76edb519238a515105a57508d0f169f480ebeee120a9e7803289fa");
  EXPECT_EQ(HmacSha512Key("Jefe").sign_hex("what do ya want for nothing?"),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
            "6b4b636e070a38bce737");
  EXPECT_EQ(HmacSha512Key(std::string(131, '\xaa')).sign_hex(data),
            "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f"
            "0aec8b915a985d786598");
}

TEST(Base64, RfcVectorsAndBinaryBytes) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
  // High bytes use the last two letters of the alphabet; no sign trouble.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // The explicit length is needed, since a string made from the bare literal would end at its
  // first zero byte and be empty.
  EXPECT_EQ(base64_encode(std::string("\0\0", 2)), "AAA=");
}

TEST(SigningPieces, RedactionAndPayloadTexts) {
  // A long key shows its first four characters; the five-character one below shows none, as four
  // would give nearly all of it away.
  EXPECT_EQ(redact_key("ABCDEFGH12345"), "ABCD***");
  EXPECT_EQ(redact_key("short"), "***");
  // Only the type's name appears, so logging a key object does not print the secret.
  EXPECT_EQ(HmacSha256Key("secret").debug(), "HmacSha256Key");

  // The query comes back as written, neither sorted nor decoded: b stays before a, and %20 stays
  // encoded.
  EXPECT_EQ(raw_query(boost::urls::url_view("https://h/p?b=2&a=%20x")), "b=2&a=%20x");
  EXPECT_EQ(raw_query(boost::urls::url_view("https://h/p?")), "");
  EXPECT_EQ(raw_query(boost::urls::url_view("https://h/p")), "");

  using Map = std::map<std::string, std::string>;
  // The map orders its keys, so the JSON text does not depend on the order in which the caller
  // listed them.
  EXPECT_EQ(body_text(std::optional<Map>{{{"symbol", "X"}, {"category", "linear"}}}).value(),
            R"({"category":"linear","symbol":"X"})");
  EXPECT_EQ(body_text(std::optional<Map>{}).value(), std::nullopt);
  // The outer optional says whether there is a body at all. Here there is one, holding an empty
  // value, so the text is "null"; the line above has no body and gives no text.
  EXPECT_EQ(body_text(std::optional<std::optional<Map>>{std::optional<Map>{}}).value(), "null");
  // The byte 0xff is not valid UTF-8 and has no place in JSON text, so the result is an error.
  EXPECT_FALSE(body_text(std::optional<Map>{{{"k", "\xff"}}}));
}

}  // namespace
}  // namespace lx_exchanges::common
