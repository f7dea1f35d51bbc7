/*
 * Checks the signing of query text with HMAC-SHA256 and the building of request addresses around
 * it. Parameters are sorted by name, a signed request gets its timestamp from the clock passed in,
 * and the signature is computed over the finished query and appended last. Names or values that
 * could alter the query are refused, not escaped.
 */
#include <gtest/gtest.h>

#include "lx_exchanges/common/query_signer.hpp"

namespace lx_exchanges::common {
namespace {

// A clock that stands still, in milliseconds, keeps the expected signatures constant.
std::uint64_t fixed_clock() { return 1499827319559; }

TEST(QuerySigner, DocumentedSignature) {
  // The exchange's published example, signed as written.
  const HmacSha256Key key("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j");
  EXPECT_EQ(key.sign_hex("symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
                         "timestamp=1499827319559"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST(QuerySigner, SortedQueryTimestampInPlaceSignatureLast) {
  const HmacSha256Key key("test-secret");
  const Query q{{"type", "LIMIT"}, {"side", "BUY"}, {"symbol", "LTCBTC"}, {"quantity", "1"}, {"price", "0.1"}};
  // Expected signature: Python hmac over the exact query text.
  EXPECT_EQ(build_uri("api.binance.com", "/api/v3/order", q, key, kSigned, &fixed_clock).value(),
            "https://api.binance.com/api/v3/order?price=0.1&quantity=1&side=BUY&symbol=LTCBTC&timestamp=1499827319559&"
            "type=LIMIT&signature=e84a8d5daedc005953f23c8fa858e9027390cc4637bfe4dd1a925ece78572e45");
  EXPECT_EQ(build_uri("http://127.0.0.1:9000", "/sapi/v1/x", {}, key, kSigned, &fixed_clock).value(),
            "http://127.0.0.1:9000/sapi/v1/x?timestamp=1499827319559&"
            "signature=ed32921c9085def5310534b1b76fcbbec3664a32aef224e2cc9295eb654ff248");
  // Unsigned: neither, and no "?" when nothing is sent.
  EXPECT_EQ(build_uri("api.binance.com", "/api/v3/exchangeInfo", {}, key, kUnsigned).value(),
            "https://api.binance.com/api/v3/exchangeInfo");
  EXPECT_EQ(build_uri("api.binance.com", "/api/v3/depth", {{"symbol", "BTCUSDT"}, {"limit", "20"}}, key, kUnsigned)
                .value(),
            "https://api.binance.com/api/v3/depth?limit=20&symbol=BTCUSDT");
}

TEST(QuerySigner, TextThatWouldChangeTheQueryIsRefused) {
  const HmacSha256Key key("k");
  for (const char* bad : {"a&b", "a=b", "a+b", "a#b", "a%26", "a?b", "a\nb", "a\x7f"}) {
    // The same text is tried as a value and then as a name, as either would end up in the query.
    auto r = build_uri("h", "/p", {{"newClientOrderId", bad}}, key, kSigned, &fixed_clock);
    EXPECT_FALSE(r) << bad;
    auto k = build_uri("h", "/p", {{bad, "1"}}, key, kUnsigned);
    EXPECT_FALSE(k) << bad;
  }
  // A comma passes through unescaped.
  EXPECT_EQ(build_uri("h", "/p", {{"assets", "BTC,ETH"}}, key, kUnsigned).value(), "https://h/p?assets=BTC,ETH");
}

}  // namespace
}  // namespace lx_exchanges::common
