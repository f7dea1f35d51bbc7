// The strict Base64 decoder and the Paradigm signer: RFC 4648 vectors and the
// refused forms, the signed message of each method, and the four headers
// against signatures computed independently (Python hmac, hashlib.sha256,
// base64, key base64-decoded from "c2EagyO6ZUrhjF==").

#include <gtest/gtest.h>

#include <string>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/paradigm/headers_builder.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::paradigm {
namespace {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::RequestBuilder;

TEST(StrictBase64, DecodesTheRfcVectorsAndRefusesLooseForms) {
  // The groups end with two, one or no padding signs, and the last vector covers the two symbols
  // that are neither letters nor digits, along with bytes above 0x7f. Encoding the result again
  // must give the same text.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [text, bytes] : vectors) {
    auto got = common::base64_decode_strict(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(got.value(), bytes) << text;
    EXPECT_EQ(common::base64_encode(got.value()), text);
  }
  // Faults name the symbol by its decimal character code and a zero-based offset: 82 is "R" at
  // offset 1. Two symbols carry 12 bits for one byte, so the last four must be zero, which holds
  // for "QQ==" but not for "QR==".
  const std::pair<const char*, const char*> refused[] = {
      {"QQ", "Invalid padding"},                        // unpadded
      {"QR==", "Invalid last symbol 82, offset 1."},  // trailing bits set
      {"QQ==\n", "Invalid symbol 61, offset 2."},     // a line feed after the padding
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9vY", "Invalid input length."},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Z===", "Invalid input length."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."}};
  for (const auto& [text, fault] : refused) {
    auto got = common::base64_decode_strict(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), fault) << text;
  }
}

// The expected timestamp header below repeats these digits as text, and the expected signatures
// depend on them, so the three change together.
constexpr std::uint64_t kNow = 1717200000000;
std::uint64_t fixed_clock() { return kNow; }

// The default secret is well formed, so value() holds a builder. A malformed one has to go through
// create() directly, as the last test does.
HeaderBuilderParadigm signer(const char* secret = "c2EagyO6ZUrhjF==") {
  return HeaderBuilderParadigm::create("pk-0123456789", secret, headers_builder::kDefaultRecvWindow, &fixed_clock).value();
}

TEST(ParadigmSigner, MessageHasThreeLineFeedsPathQueryAndTheBodyOfBodyMethods) {
  struct Case {
    HTTPMethod method;
    const char* url;
    std::optional<std::string> body;
    const char* message;
  };
  // The third line feed stays even when nothing follows it. The path and query are taken as
  // written: "%2F" is not decoded and a bare "?" is kept, while an absent path is signed as "/".
  // The DELETE row has a body, yet it is left out of the message.
  const Case cases[] = {
      {HTTPMethod::GET, "https://h/v1/fs/strategies", std::nullopt, "T\nGET\n/v1/fs/strategies\n"},
      {HTTPMethod::GET, "https://h/v1/fs/orders?cursor=a%2Fb", std::nullopt, "T\nGET\n/v1/fs/orders?cursor=a%2Fb\n"},
      {HTTPMethod::GET, "https://h/v1/fs/orders?", std::nullopt, "T\nGET\n/v1/fs/orders?\n"},
      {HTTPMethod::GET, "https://h", std::nullopt, "T\nGET\n/\n"},
      {HTTPMethod::POST, "https://h/v1/fs/orders", std::string(R"({"a":"1"})"), "T\nPOST\n/v1/fs/orders\n{\"a\":\"1\"}"},
      {HTTPMethod::POST, "https://h/v1/fs/orders", std::nullopt, "T\nPOST\n/v1/fs/orders\n"},
      {HTTPMethod::POST, "https://h/v1/fs/orders", std::string("{}"), "T\nPOST\n/v1/fs/orders\n{}"},
      {HTTPMethod::DELETE, "https://h/v1/fs/orders/1", std::string(R"({"a":"1"})"), "T\nDELETE\n/v1/fs/orders/1\n"},
  };
  for (const auto& c : cases) {
    boost::urls::url url(c.url);
    EXPECT_EQ(HeaderBuilderParadigm::message("T", c.method, url, c.body), c.message) << c.url;
  }
}

// At the most verbose level, no record shows a signature or what it signs.
TEST(ParadigmSigner, HeadersInOrderWithIndependentlyComputedSignatures) {
  // Opened before the signer is made and kept for the whole loop, so records from construction and
  // from earlier cases are searched as well.
  testing_support::LogCapture logs(lx_core::log::Level::Trace);
  const auto s = signer();
  struct Case {
    HTTPMethod method;
    const char* url;
    std::optional<std::string> body;
    const char* signature;
  };
  // The client tests expect three of these signatures under a different API key, which works
  // because the API key is sent but not signed.
  const Case cases[] = {
      {HTTPMethod::GET, "https://h/v1/fs/strategies", std::nullopt, "/Edq12z+dyawgX7bOYuEvK/UXSxTtcYKBH4Z6tdaJgw="},
      {HTTPMethod::POST, "https://h/v1/fs/orders",
       std::string(R"({"amount_decimal":"2","post_only":false,"price":"101.5","side":"BUY","strategy_id":"sf_btc_1",)"
                   R"("time_in_force":"GOOD_TILL_CANCELED","type":"LIMIT"})"),
       "R7vEMwTbm1AA2NakiAJ/NRTWEYhF4QiMY7kGRMybgXo="},
      {HTTPMethod::GET, "https://h/v1/fs/orders?cursor=abc", std::nullopt,
       "HuDSl7cnRZjvaZJl+grpejUnYK4uOOrcKT0bqsAwMoo="},
      {HTTPMethod::DELETE, "https://h/v1/fs/orders/42", std::nullopt, "9aWMXjYbwhNalnjAKkSj5b45nYBg4/0xmt4NLJD/oxo="},
  };
  for (const auto& c : cases) {
    boost::urls::url url(c.url);
    RequestBuilder b = s.add_headers_for(RequestBuilder(c.method), url, c.method, c.body, std::nullopt);
    ASSERT_FALSE(b.has_error());
    // Comparing whole vectors also fixes the order, on which the client tests rely when they read
    // the signature as header 1.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Paradigm-API-Timestamp", "1717200000000"},
        {"Paradigm-API-Signature", c.signature},
        {"Authorization", "Bearer pk-0123456789"},
        {"content-type", "application/json"}};
    EXPECT_EQ(b.headers(), expected) << c.url;
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.message.find(c.signature), std::string::npos) << r.message;
      // The signed message starts with the timestamp and a line feed, so this fragment would
      // reveal it in a log, while a record with just the timestamp is still allowed.
      EXPECT_EQ(r.message.find("1717200000000\n"), std::string::npos) << r.message;
    }
  }
}

TEST(ParadigmSigner, SecretMustBeStrictBase64AndIsNeverShown) {
  // The third entry is the working secret with a line feed appended: it is refused when the
  // builder is created and not silently trimmed.
  for (const char* bad : {"QQ", "QR==", "c2EagyO6ZUrhjF==\n", "not base64!"}) {
    auto made = HeaderBuilderParadigm::create("k", bad);
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(made.error().to_string().rfind("Paradigm API secret is not valid Base64: ", 0), 0u) << bad;
  }
  // An empty secret is an empty key: it still signs.
  auto empty = HeaderBuilderParadigm::create("k", "", headers_builder::kDefaultRecvWindow, &fixed_clock);
  ASSERT_TRUE(empty);
  // An HMAC-SHA256 digest has 32 bytes; Base64 turns ten groups of three into 40 characters and
  // the remaining two bytes into a padded group of four, giving 44.
  EXPECT_EQ(empty->sign("x").size(), 44u);
  // Only the first four characters of the API key are printed, and the signing key appears as a
  // type name without its bytes.
  EXPECT_EQ(signer().debug(),
            "HeaderBuilderParadigm { api_type: FutureSpreadDashboard, api_key: \"pk-0***\", recv_window: 15000, "
            "rkey: HmacSha256Key, parameter_map: {} }");
}

}  // namespace
}  // namespace lx_exchanges::paradigm
