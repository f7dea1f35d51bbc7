/*
 * Supplies what a WebSocket client needs for Bitget's private order stream, gathered by spec into
 * one shared ClientSpec. Its callbacks give the address, build the login and subscription texts,
 * decode frames and turn a refused reply into an error text. The login stands ahead of the
 * subscription, and refusal works on messages that decode has already wrapped as a UnifiedMessage.
 */
#include "exchanges_ws/bitget/client.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace exchanges_ws::bitget::client {

namespace json = boost::json;
using connector::Error;

namespace {

json::string_view sv(std::string_view s) { return json::string_view(s.data(), s.size()); }

// {"args":[args],"op":op}: members in ascending order of their keys.
std::string operation(json::object args, std::string_view op) {
  json::object o;
  o["args"] = json::array{std::move(args)};
  o["op"] = sv(op);
  return json::serialize(o);
}

}  // namespace

std::string login_message(const ConnectionOptions& options, std::int64_t unix_seconds) {
  // This one text is both signed and sent, so the exchange can rebuild what was signed: 1700000000
  // seconds gives "1700000000GET/user/verify".
  const std::string timestamp = std::to_string(unix_seconds);
  const lx_exchanges::common::HmacSha256Key key(options.api_secret);
  const std::string sign = lx_exchanges::common::base64_encode(key.sign_raw(timestamp + "GET/user/verify"));
  json::object args;
  args["apiKey"] = sv(options.api_key);
  args["passphrase"] = sv(options.api_passphrase);
  args["sign"] = sv(sign);
  args["timestamp"] = sv(timestamp);
  return operation(std::move(args), "login");
}

std::string make_authentication_message(const ConnectionOptions& options) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the signed text.
  return login_message(options, std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0));
}

std::string make_subscription_message() {
  json::object args;
  args["channel"] = "orders";
  args["instId"] = "default";
  args["instType"] = "USDT-FUTURES";
  return operation(std::move(args), "subscribe");
}

lx_core::Result<std::string, Error> endpoint(bool testnet) {
  if (testnet) return lx_core::Err<Error>{Error::unsupported("Bitget does not support testnet")};
  // Two layers to tell apart: a failed lookup is an error, while an override that is simply not
  // set falls through to kMainAddress.
  auto base = lx_exchanges::common::ws_url_override("bitget");
  if (!base) return lx_core::Err<Error>{Error::websocket(base.error().to_string())};
  // The path is added here, so an override must come without it.
  if (*base) return **base + "/v2/ws/private";
  return std::string(kMainAddress);
}

std::optional<std::string> refusal(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  if (op == nullptr) return std::nullopt;
  if (const auto* e = std::get_if<models::ErrorEvent>(op)) {
    // code is a JSON value, so a text code keeps its quotes here while a numeric one prints bare.
    return "error " + json::serialize(e->code) + ": " + e->msg;
  }
  if (const auto* l = std::get_if<models::Authentication>(op); l != nullptr && l->code != 0) {
    return "login refused with code " + std::to_string(l->code);
  }
  return std::nullopt;
}

std::shared_ptr<const connector::ClientSpec> spec(const BitgetClient& client) {
  auto s = std::make_shared<connector::ClientSpec>();
  s->name = "Bitget";
  s->log_target = std::string(kTarget);
  s->disconnected_text = "Bitget WS has been disconnected, reconnecting...";
  s->announce_prefix = "Attempting reconnection in ";
  s->reconnected_text = "Reconnected to Bitget WS";
  s->heartbeat_period = std::chrono::seconds(5);
  s->heartbeat_message = connector::Outgoing::text("ping");
  s->log_heartbeat = true;
  s->decode = [](std::string_view payload) -> lx_core::Result<UnifiedMessage, std::string> {
    auto m = models::read_message(payload);
    if (!m) return lx_core::Err<std::string>{m.error().debug()};
    return UnifiedMessage(std::move(m).value());
  };
  s->refusal = [](const UnifiedMessage& m) { return refusal(std::get<models::Message>(m)); };
  // Built when called, not when the spec is made, so that the login carries the current time. The
  // options are copied, so the callback does not depend on the client's lifetime.
  s->connect_messages = [options = client.options] {
    return std::vector<connector::QueueEntry>{
        {connector::Outgoing::text(make_authentication_message(options)), true, true},
        {connector::Outgoing::text(make_subscription_message()), false, false},
    };
  };
  // The coroutine reads testnet from the lambda object, so the spec must outlive the awaitable it
  // hands out.
  s->address = [testnet = client.options.testnet]() -> boost::asio::awaitable<lx_core::Result<std::string, Error>> {
    co_return endpoint(testnet);
  };
  s->start_companion = []() -> std::shared_ptr<void> {
    LX_INFO(kTarget, "Establishing connection to Bitget WS");
    return nullptr;
  };
  return s;
}

}  // namespace exchanges_ws::bitget::client
