// Signed REST requests through ExchangeClient: over keep-alive loopback HTTP
// against the fake server, and over a scripted sender (client-side work alone:
// signing, body writing, response decoding and judging). Reports requests per
// second and p50/p99 latency of one request, awaited from a blocking caller.

#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/scripted_sender.hpp"

namespace {

namespace rest = lx_core::client::rest;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorHandler;
using lx_core::domain::exchanges::entities::Exchange;
using Params = std::map<std::string, std::string>;
using lx_core::Err;

// Finds no error in any response, so this check never turns a reply into a failure and its own
// cost is close to nothing.
struct OkCheck {
  static std::optional<ExchangeError> check_error(const rest::RestResponse&) { return std::nullopt; }
};

// HMAC-SHA256 over time stamp, key, window and the query or body, hex encoded:
// the usual shape of an exchange signature.
struct HmacSigner {
  std::string key = "bench-key";
  std::string secret = "bench-secret-0123456789";

  // Called with the request's parameters, of whatever type P the call used. The signature is
  // computed afresh from the current time, so signing is part of each request's measured cost.
  template <class P>
  rest::RequestBuilder add_headers(rest::RequestBuilder b, const boost::urls::url_view& uri, rest::HTTPMethod method,
                                   std::optional<P> params, std::optional<rest::ExtraHeaders>) const {
    const auto ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // The order is fixed: time stamp, key, window, then the query of a GET or the JSON body of
    // another method. A GET here signs "category=linear&symbol=BTCUSDT" at the end.
    std::string payload = ts + key + "5000";
    if (method == rest::HTTPMethod::GET) payload += uri.encoded_query();
    else if (params) payload += *rest::write_json(*params);
    // SHA-256 gives 32 bytes, so the buffer holds the whole digest; HMAC writes the actual length
    // to len.
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string sign;
    // Each byte becomes two digits, high half first: 0xaf gives "af". The 32 bytes make a text of
    // 64 characters.
    for (unsigned i = 0; i < len; ++i) {
      sign += kHex[mac[i] >> 4];
      sign += kHex[mac[i] & 0xf];
    }
    // The time stamp and window sent must be the same ones that went into the payload, or a server
    // checking the signature would compute a different one.
    b.header("X-BAPI-API-KEY", key)
        .header("X-BAPI-TIMESTAMP", ts)
        .header("X-BAPI-RECV-WINDOW", "5000")
        .header("X-BAPI-SIGN", sign)
        .header("Content-Type", "application/json");
    return b;
  }
};

using Client = rest::ExchangeClient<OkCheck, HmacSigner>;

Client make_client(std::shared_ptr<rest::HttpSender> sender) {
  return Client(ExchangeErrorHandler<OkCheck>("bench", false, Exchange::BybitLinear), HmacSigner{}, std::move(sender));
}

const std::string kReply =
    R"({"retCode":0,"retMsg":"OK","result":{"orderId":"1321003749386327552","orderLinkId":"spot-test-postonly"},"time":1672211918471})";

constexpr int kBatch = 32;

// One batch of requests in one task; the latency of each is taken inside the
// task, so it holds no hand-off to or from the benchmark thread.
boost::asio::awaitable<int> batch(const Client* client, std::string base, bool post, std::vector<double>* micros) {
  const Params order{{"category", "linear"}, {"symbol", "BTCUSDT"}, {"side", "Buy"}, {"orderType", "Limit"},
                     {"qty", "0.001"},       {"price", "25000.5"},  {"timeInForce", "GTC"}};
  int failures = 0;
  // Each request is awaited before the next one starts, so one request is in flight at a time and
  // the latencies do not overlap.
  for (int i = 0; i < kBatch; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only a starting value; one of the two branches replaces it.
    rest::RestResult result = Err<ExchangeError>{ExchangeError{}};
    if (post) {
      // The URL is built and the order copied after t0, so both count towards the latency.
      result = co_await client->post(boost::urls::url(base + "/v5/order/create"), std::optional(order), std::nullopt,
                                     "Place order", "place_order");
    } else {
      result = co_await client->get(boost::urls::url(base + "/v5/order/realtime?category=linear&symbol=BTCUSDT"),
                                    std::optional<rest::NoParams>{}, std::nullopt, "Get open orders",
                                    "get_open_orders");
    }
    // Failed requests are recorded too, so the percentiles cover all requests; the failures
    // counter tells how many there were.
    micros->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!result) ++failures;
  }
  co_return failures;
}

void run_requests(benchmark::State& state, Client& client, const std::string& base, bool post) {
  std::vector<double> micros;
  // Room for 262,144 samples, or 8,192 batches, before the vector has to grow.
  micros.reserve(1 << 18);
  std::size_t failures = 0;
  // One iteration is one whole batch, so the time the library shows per iteration covers 32
  // requests.
  for (auto _ : state) failures += lx_core::runtime::block_on(batch(&client, base, post, &micros));
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 32 samples p50 is taken at index 16 and p99 at index 31 (32 * 99 / 100, rounded down).
    // The samples must be sorted first.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LoopbackSignedGet(benchmark::State& state) {
  // Declared before the client, so it is destroyed after it and the server outlives the client's
  // use of it.
  testing_support::FakeHttpServer server;
  server.set_default(testing_support::Reply::respond(200, kReply).with_header("Content-Type", "application/json"));
  auto client = make_client(rest::create_client());
  run_requests(state, client, server.base_url(), false);
}

void BM_LoopbackSignedPost(benchmark::State& state) {
  testing_support::FakeHttpServer server;
  server.set_default(testing_support::Reply::respond(200, kReply).with_header("Content-Type", "application/json"));
  auto client = make_client(rest::create_client());
  run_requests(state, client, server.base_url(), true);
}

// Client-side work only: no socket, the reply comes from memory.
void BM_ScriptedSignedPost(benchmark::State& state) {
  // Set up before it is handed over; the client shares ownership of the sender.
  auto sender = std::make_shared<testing_support::ScriptedSender>();
  sender->set_default(testing_support::ScriptedReply::respond(200, kReply, {{"Content-Type", "application/json"}}));
  auto client = make_client(sender);
  run_requests(state, client, "https://api.test", true);
}

// The benchmark thread mostly waits while the requests run, so its CPU time would say little; real
// time is what the rates are based on.
BENCHMARK(BM_LoopbackSignedGet)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoopbackSignedPost)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ScriptedSignedPost)->UseRealTime()->MinTime(0.5);

}  // namespace
