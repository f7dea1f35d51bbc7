#pragma once
// What the stream tests share: waiting for a condition, the symbol
// information of the ETH/USDT swap the pushes name, records with edited
// members, Bybit's documented login signature and the fake exchange's
// admin reads and fixtures.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "exchanges_ws/clients/okx.hpp"
#include "lx_exchanges/testing/member_edits.hpp"
#include "testing/fake_exchange.hpp"
#include "testing/log_capture.hpp"

namespace exchanges_ws::testing {

// Waits until `pred` holds (polling), at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The first of `records` from `from` on whose message starts with `prefix`;
// records.size() when none does.
inline std::size_t record_from(const std::vector<testing_support::CapturedRecord>& records, std::string_view prefix,
                               std::size_t from = 0) {
  for (std::size_t i = from; i < records.size(); ++i)
    if (records[i].message.starts_with(prefix)) return i;
  return records.size();
}

// The warnings logged while `read` ran.
template <class F>
std::vector<std::string> warnings_of(F read) {
  testing_support::LogCapture cap;
  read();
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.level == lx_core::log::Level::Warn) out.push_back(r.message);
  return out;
}

// ETH/USDT: contracts of 0.1 ETH, sizes to two decimals.
inline SymbolInfoHandle eth_symbols() {
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair("ETH", "USDT");
  info.quanto_multiplier = 0.1;
  info.quantity_precision = 2;
  return std::make_shared<const PairSymbolInfo>(PairSymbolInfo{{info.symbol, info}});
}

using lx_exchanges::test::Edits;
using lx_exchanges::test::Members;
using lx_exchanges::test::object_json;
using lx_exchanges::test::no_value_rounds;
using lx_exchanges::test::NoValueRound;

// Bybit's documented stream login signature: hex HMAC-SHA256, keyed with the
// API secret, of "GET/realtime" followed by the expiry in milliseconds.
// Computed here with OpenSSL directly, apart from the engine's signer.
inline std::string bybit_documented_signature(const std::string& secret, std::int64_t expires) {
  const std::string text = "GET/realtime" + std::to_string(expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", mac[i]);
    hex += byte;
  }
  return hex;
}

// GET /admin/<what> of the fake exchange as JSON (null when refused).
inline boost::json::value admin_get(const testing_support::FakeExchange& fake, const std::string& what) {
  auto body = fake.admin_get(what);
  return body ? boost::json::parse(*body) : boost::json::value();
}

// One of the fake exchange's fixture records ("okx_order", "bybit_order").
inline boost::json::object fixture_record(const std::string& name) {
  std::ifstream in(std::string(testing_support::source_dir()) + "/testing/fake_exchange/fixtures/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

// Connector timings short enough for tests.
inline connector::Timings fast() {
  connector::Timings t;
  t.connect_timeout = std::chrono::seconds(2);
  t.pause = std::chrono::milliseconds(5);
  t.backoff_unit = std::chrono::milliseconds(10);
  return t;
}

}  // namespace exchanges_ws::testing
