// The connector's judgements of a decoded frame, for each exchange's private
// stream: the frame decoded as the connector decodes it, then told as a
// refusal, a login accepted, a subscription confirmed, the connection
// taken, or the heartbeat's answer. A frame is never two contradicting
// things: a refusal is no acceptance of any kind, and the heartbeat's
// answer answers neither the login nor the subscription. Decoding the same
// bytes twice judges them the same.

#include <memory>
#include <string>
#include <vector>

#include "exchanges_ws/clients/binance.hpp"
#include "exchanges_ws/clients/bitget.hpp"
#include "exchanges_ws/clients/bybit.hpp"
#include "exchanges_ws/clients/okx.hpp"
#include "exchanges_ws/clients/zoomex.hpp"
#include "harness.hpp"

namespace {

namespace connector = exchanges_ws::connector;

connector::ConnectionOptions options() {
  connector::ConnectionOptions o;
  o.api_key = "fuzz-key";
  o.api_secret = "fuzz-secret";
  o.api_passphrase = "fuzz-phrase";
  o.topics = {"order"};
  return o;
}

const std::vector<std::shared_ptr<const connector::ClientSpec>>& specs() {
  static const std::vector<std::shared_ptr<const connector::ClientSpec>> all = {
      exchanges_ws::binance::client::spec(exchanges_ws::binance::client::BinanceClient{options(), nullptr, {}}),
      exchanges_ws::bitget::client::spec(exchanges_ws::bitget::client::BitgetClient{options()}),
      exchanges_ws::bybit::client::spec(exchanges_ws::bybit::client::BybitClient{options()}),
      exchanges_ws::okx::client::spec(exchanges_ws::okx::client::OkxClient{options()}),
      exchanges_ws::zoomex::client::spec(exchanges_ws::zoomex::client::ZoomexClient{options()}),
  };
  return all;
}

// What the connector makes of the payload, as one line.
std::string judged(const connector::ClientSpec& spec, std::string_view payload) {
  exchanges_ws::Item item;
  std::string out;
  if (spec.decode) {
    auto decoded = spec.decode(payload);
    if (decoded) item = std::move(decoded).value();
  }
  const bool heartbeat = spec.heartbeat_reply && spec.heartbeat_reply(payload, item);
  out += heartbeat ? "heartbeat " : "";
  if (!item) return out + "no message";
  const auto refusal = spec.refusal ? spec.refusal(*item) : std::nullopt;
  const bool subscribed = spec.subscribed && spec.subscribed(*item);
  const bool logged_in = spec.logged_in && spec.logged_in(*item);
  const bool accepted = spec.accepted && spec.accepted(*item);
  const std::string detail = spec.name + ": " + std::string(payload);
  fuzz::check(!(refusal && (subscribed || logged_in || accepted)), "a refusal is also taken as an acceptance", detail);
  fuzz::check(!(heartbeat && (subscribed || logged_in || refusal)),
              "the heartbeat's answer is also taken as an answer to the login or the subscription", detail);
  if (refusal) out += "refused: " + *refusal;
  out += subscribed ? " subscribed" : "";
  out += logged_in ? " logged in" : "";
  out += accepted ? " accepted" : "";
  return out;
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::text_of(data, size);
  for (const auto& spec : specs()) fuzz::same(judged(*spec, payload), judged(*spec, payload), "a frame is judged otherwise the second time");
  return 0;
}
