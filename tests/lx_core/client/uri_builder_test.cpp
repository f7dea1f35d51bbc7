/*
 * Follows UriBuilder from from_path through add_kv to build_uri and checks which address or which
 * failure comes out. A table gives exact results for single inputs; the later tests read the query
 * text before the build, follow a refused parameter, decode random bytes back out of a built
 * address, and read host and port. build_uri is called on an rvalue and uses the builder up, so
 * query(), buffer() and error() are read before it. No connection is opened: the host names are
 * only text.
 */
#include "lx_core/client/uri_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lx_core::client {
namespace {

// `fails` stands last and has a default, so a row that builds leaves it out and a row that must
// fail ends in a second `true`.
struct Case {
  const char* name;
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
  std::string authority;
  bool with_query;
  std::string expected;  // the URI text, or the failure message when `fails`
  bool fails = false;
};

// The add_kv calls give no sign of a refused pair here: the builder keeps the error and build_uri
// returns it. A row with several bad pairs therefore still yields one failure.
Res<Uri> build(const Case& c) {
  auto b = UriBuilder::from_path(c.path);
  for (const auto& [k, v] : c.params) b.add_kv(k, v);
  return std::move(b).build_uri(c.authority, c.with_query);
}

TEST(UriBuilder, BuildsOrFailsAsExpected) {
  const std::string long_path = "/" + std::string(1500, 'p');
  // A '%' followed by two hex digits passes unchanged, any other becomes "%25": in "first%3DBTC%2"
  // the "%3D" stays, while the last '%' has one digit behind it and gives "%252". '&' and '#' are
  // refused rather than encoded, in keys and values alike, but '=' only in keys, since "ab+c==" is
  // a valid value.
  const std::vector<Case> cases = {
      {"params in call order", "/api/v5/trade/order", {{"instId", "BTC-USDT"}, {"ordId", "123"}},
       "www.okx.test", true, "https://www.okx.test/api/v5/trade/order?instId=BTC-USDT&ordId=123"},
      {"params dropped without query", "/api/v5/trade/order", {{"instId", "BTC-USDT"}},
       "www.okx.test", false, "https://www.okx.test/api/v5/trade/order"},
      {"no params: no question mark", "/a", {}, "h.test", true, "https://h.test/a"},
      {"empty path is the root", "", {}, "h.test", true, "https://h.test/"},
      {"empty path with a query", "", {{"a", "1"}}, "h.test", true, "https://h.test/?a=1"},
      {"what a query holds is not encoded", "/x", {{"symbol", "BTC/USDT"}, {"sig", "ab+c=="}}, "h.test", true,
       "https://h.test/x?symbol=BTC/USDT&sig=ab+c=="},
      {"what it cannot hold is", "/x", {{"id", "my id \xc3\xa9"}, {"list", "[\"a\",1]"}, {"p", "100%"}}, "h.test",
       true, "https://h.test/x?id=my%20id%20%C3%A9&list=%5B%22a%22,1%5D&p=100%25"},
      {"an escape goes as it came", "/x", {{"cursor", "first%3DBTC%2"}}, "h.test", true,
       "https://h.test/x?cursor=first%3DBTC%252"},
      {"a control character too", "/x", {{"a", "b\nc"}}, "h.test", true, "https://h.test/x?a=b%0Ac"},
      {"duplicates kept, empty key and value", "/x", {{"a", "1"}, {"a", "2"}, {"", "v"}, {"k", ""}},
       "h.test", true, "https://h.test/x?a=1&a=2&=v&k="},
      {"host with port", "/x", {}, "127.0.0.1:8443", true, "https://127.0.0.1:8443/x"},
      {"IPv6 host", "/x", {}, "[::1]:9000", true, "https://[::1]:9000/x"},
      {"long path taken whole", long_path, {}, "h.test", true, "https://h.test" + long_path},

      {"authority with scheme", "/x", {}, "https://h.test", true, "Unable build authority for url", true},
      {"empty authority", "/x", {}, "", true, "Unable build authority for url", true},
      {"authority with path", "/x", {}, "h.test/api", true, "Unable build authority for url", true},
      {"authority with user", "/x", {}, "me@h.test", true, "Unable build authority for url", true},
      {"port out of range", "/x", {}, "h.test:70000", true, "Unable build authority for url", true},
      {"empty port", "/x", {}, "h.test:", true, "Unable build authority for url", true},

      {"space in path", "/a b", {}, "h.test", false,
       "Unable create PathAndQuery from UriQueryBuilder", true},
      {"relative path", "api/v1", {}, "h.test", false,
       "Unable create PathAndQuery from UriQueryBuilder", true},

      {"'&' in value", "/x", {{"clientOid", "id1&side=sell"}}, "h.test", true,
       "unable add parameter to query with key clientOid", true},
      {"'#' in value", "/x", {{"a", "1#frag"}}, "h.test", true,
       "unable add parameter to query with key a", true},
      {"'=' in key", "/x", {{"a=b", "1"}}, "h.test", true,
       "unable add parameter to query with key a=b", true},
      {"'&' in key", "/x", {{"a&b", "1"}}, "h.test", true,
       "unable add parameter to query with key a&b", true},
      {"'#' in key", "/x", {{"#", "1"}}, "h.test", true, "unable add parameter to query with key #", true},
      {"refusal also without query", "/x", {{"a", "1&b=2"}}, "h.test", false,
       "unable add parameter to query with key a", true},
      {"first refusal reported", "/x", {{"ok", "1"}, {"k1", "&"}, {"k2", "#"}}, "h.test", true,
       "unable add parameter to query with key k1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build(c);
    if (c.fails) {
      // The streamed text is evaluated only when the assertion fails, which is when r does hold a
      // value, so value() is not called on an error.
      ASSERT_FALSE(r.has_value()) << r.value().to_string();
      EXPECT_EQ(r.error().message(), c.expected);
      // The message names the failed step or key only; why it failed has to come from the causes.
      EXPECT_FALSE(r.error().causes().empty()) << "the reason is missing";
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
      EXPECT_EQ(r.value().to_string(), c.expected);
    }
  }
}

TEST(UriBuilder, QueryTextIsWhatGetsSigned) {
  auto b = UriBuilder::from_path("/api/v3/order");
  EXPECT_EQ(b.query(), "");
  // The path has 13 characters, so the query starts at 14: the '?' is counted even before a
  // parameter is added.
  EXPECT_EQ(b.query_start(), std::string("/api/v3/order?").size());
  // Numbers are written as plain decimals without an exponent, so 1e21 becomes a 1 and 21 zeros,
  // and a bool becomes a word, not 1.
  b.add_kv("symbol", "BTCUSDT").add_kv("quantity", 0.001).add_kv("limit", 100).add_kv("big", 1e21);
  b.add_kv("neg", -7LL).add_kv("flag", true).add_kv("price", 2.5f);
  const std::string expected = "symbol=BTCUSDT&quantity=0.001&limit=100&big=1000000000000000000000"
                               "&neg=-7&flag=true&price=2.5";
  EXPECT_EQ(b.query(), expected);
  EXPECT_EQ(b.buffer(), "/api/v3/order?" + expected);

  // The address must carry the same bytes that query() gave before the build, or a signature made
  // over that text would not match the request.
  auto uri = std::move(b).build_uri("api.test:443", true);
  ASSERT_TRUE(uri.has_value()) << uri.error().diagnostic();
  EXPECT_EQ(uri->scheme(), "https");
  EXPECT_EQ(uri->host(), "api.test");
  // A port written in the authority is reported even when it equals the https default.
  EXPECT_EQ(uri->port(), std::optional<std::uint16_t>(443));
  EXPECT_EQ(uri->path(), "/api/v3/order");
  EXPECT_EQ(uri->query(), expected);
}

TEST(UriBuilder, RefusedParameterNeverReachesTheQuery) {
  auto b = UriBuilder::from_path("/order");
  // Taken as it stands, the first value would read as two pairs, clOrdId=x and side=buy, ahead of
  // the real side=sell.
  b.add_kv("clOrdId", "x&side=buy").add_kv("side", "sell");
  // The signer reads this text before the URI is built: no injected pair.
  EXPECT_EQ(b.query(), "side=sell");
  ASSERT_TRUE(b.error().has_value());
  EXPECT_EQ(b.error()->message(), "unable add parameter to query with key clOrdId");
  // The good pair added later does not clear the error, so the build fails although query() looks
  // complete.
  EXPECT_FALSE(std::move(b).build_uri("h.test", true).has_value());
}

// Any text a caller gives goes into a valid address and reads back as it
// was given: random bytes, each value decoded from the built query (but for
// a value holding an escape already, which goes as it came: valid alone).
TEST(UriBuilder, AnyValueMakesAValidAddressThatDecodesToIt) {
  // Undoes percent-encoding. The bound i + 2 < size makes sure two digits follow: "%C3" has size
  // 3, so at i = 0 it is decoded to one byte, while a '%' nearer the end is copied. stoi throws
  // where the first of the two is no hex digit, so a stray '%' left in the query would also fail
  // the test.
  const auto decoded = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  // The fixed seed gives the same values on each run, so a failing round can be repeated.
  std::mt19937 rng(7151);
  for (int round = 0; round < 2000; ++round) {
    // One to three values of 0 to 23 bytes, with any byte possible, zero and line breaks included.
    std::vector<std::string> values(1 + rng() % 3);
    for (auto& v : values) {
      v.resize(rng() % 24);
      for (auto& c : v) c = static_cast<char>(rng() % 256);
    }
    auto b = UriBuilder::from_path("/x");
    for (std::size_t i = 0; i < values.size(); ++i) b.add_kv("k" + std::to_string(i), values[i]);
    // One value with '&' or '#' is enough to fail the whole build; the keys k0 to k2 can't cause a
    // refusal.
    const bool refused = std::any_of(values.begin(), values.end(), [](const std::string& v) {
      return v.find_first_of("&#") != std::string::npos;
    });
    auto uri = std::move(b).build_uri("h.test", true);
    if (refused) {
      EXPECT_FALSE(uri.has_value());
      continue;
    }
    ASSERT_TRUE(uri.has_value()) << uri.error().diagnostic();
    std::string_view query = uri->query();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string key = "k" + std::to_string(i) + "=";
      // Finding each key at the front also proves that the pairs kept their order and that no
      // value spilled into a further pair.
      ASSERT_TRUE(query.starts_with(key)) << query;
      query.remove_prefix(key.size());
      // A raw '&' can only be a separator here, since values holding one were refused above.
      // Behind the last value find gives npos, which min turns into the end of the query.
      const std::size_t end = std::min(query.find('&'), query.size());
      // A value such as "%41" is sent unchanged and decodes to "A", not to its three characters,
      // so it can't be compared. A lone "%4" can: it goes out as "%254" and comes back whole.
      if (!std::regex_search(values[i], std::regex("%[0-9A-Fa-f]{2}"))) {
        EXPECT_EQ(decoded(query.substr(0, end)), values[i]);
      }
      // Steps over the value and its '&'. After the last value end + 1 is past the end, and
      // remove_prefix with more than the size is undefined, hence the min.
      query.remove_prefix(std::min(end + 1, query.size()));
    }
  }
}

TEST(UriBuilder, HostAndPortForTheTransport) {
  auto plain = UriBuilder::from_path("/x").build_uri("h.test", true);
  ASSERT_TRUE(plain.has_value());
  // port() tells only what the authority names; port_or_default() fills in 443 for https.
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);

  auto v6 = UriBuilder::from_path("/x").build_uri("[::1]:9000", true);
  ASSERT_TRUE(v6.has_value()) << v6.error().diagnostic();
  // host() gives the bare address, while authority() keeps the brackets that part the address's
  // colons from the one before the port.
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->port_or_default(), 9000);
  EXPECT_EQ(v6->authority(), "[::1]:9000");
}

}  // namespace
}  // namespace lx_core::client
