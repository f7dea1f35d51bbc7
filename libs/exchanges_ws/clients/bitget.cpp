/*
 * Assembles what a Bitget private order stream needs into one ClientSpec: the address, the login,
 * the subscription, the heartbeat and the tests on decoded messages. spec() is the entry point,
 * and its callbacks hold their own copies of the options, so the spec does not depend on the
 * BitgetClient it was made from. The login is queued ahead of the subscription, because the orders
 * channel is private. A login reply falls to exactly one of refusal() and logged_in(), depending
 * on its code.
 */
#include "exchanges_ws/clients/bitget.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "exchanges_ws/clients/operation.hpp"
#include "exchanges_ws/clients/passphrase_login.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace exchanges_ws::bitget::client {

namespace json = boost::json;
using connector::Error;

std::string login_message(const ConnectionOptions& options, std::int64_t unix_seconds) {
  return passphrase_login(options, unix_seconds, "/user/verify");
}

std::string make_authentication_message(const ConnectionOptions& options) {
  return login_message(options, unix_seconds_now());
}

std::string make_subscription_message() {
  json::object args;
  args["channel"] = "orders";
  args["instId"] = "default";
  args["instType"] = "USDT-FUTURES";
  return operation_message(json::array{std::move(args)}, "subscribe");
}

lx_core::Result<std::string, Error> endpoint(bool testnet) {
  // Tested before the override is read, so a test account is refused even when a replacement
  // address is configured.
  if (testnet) return lx_core::Err<Error>{Error::unsupported("Bitget does not support testnet")};
  auto base = lx_exchanges::common::ws_url_override("bitget");
  // The outer result tells a failed lookup from a successful one, the inner optional whether an
  // override is set; the override supplies only the part before the path.
  if (!base) return lx_core::Err<Error>{Error::websocket(base.error().to_string())};
  if (*base) return **base + "/v2/ws/private";
  return std::string(kMainAddress);
}

std::optional<std::string> refusal(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  if (op == nullptr) return std::nullopt;
  if (const auto* e = std::get_if<models::ErrorEvent>(op)) {
    // The code is written as JSON text, so a string code keeps its quotes in the message.
    return "error " + json::serialize(e->code) + ": " + e->msg;
  }
  if (const auto* l = std::get_if<models::Authentication>(op); l != nullptr && l->code != 0) {
    return "login refused with code " + std::to_string(l->code);
  }
  return std::nullopt;
}

bool subscribed(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  return op != nullptr && std::holds_alternative<models::Subscription>(*op);
}

bool logged_in(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  const auto* login = op != nullptr ? std::get_if<models::Authentication>(op) : nullptr;
  return login != nullptr && login->code == 0;
}

std::shared_ptr<const connector::ClientSpec> spec(const BitgetClient& client) {
  auto s = std::make_shared<connector::ClientSpec>();
  s->name = "Bitget";
  s->log_target = std::string(kTarget);
  s->market = "BitgetLinear";
  s->disconnected_text = "Bitget WS has been disconnected, reconnecting...";
  s->announce_prefix = "Attempting reconnection in ";
  s->reconnected_text = "Reconnected to Bitget WS";
  // Bitget asks for "ping" every 30 s and answers "pong".
  s->heartbeat_period = std::chrono::seconds(30);
  s->heartbeat_message = connector::Outgoing::text("ping");
  s->log_heartbeat = true;
  s->liveness_check = true;
  s->decode = connector::decode_with<&models::read_message>;
  s->refusal = connector::refusal_with<models::Message, &refusal>;
  s->subscribed = connector::holds_with<models::Message, &subscribed>;
  s->logged_in = connector::holds_with<models::Message, &logged_in>;
  s->heartbeat_reply = connector::heartbeat_reply_text("pong");
  // Both messages are built on each call, so a login is signed with the clock at that moment and
  // not with the time the spec was made.
  s->connect_messages = [options = client.options] {
    return std::vector<connector::QueueEntry>{
        {connector::Outgoing::text(make_authentication_message(options)), true, true},
        {connector::Outgoing::text(make_subscription_message()), false, false},
    };
  };
  s->address = [testnet = client.options.testnet]() -> boost::asio::awaitable<lx_core::Result<std::string, Error>> {
    co_return endpoint(testnet);
  };
  // Nothing has to run beside this stream: the callback only logs and returns null as its
  // companion.
  s->start_companion = []() -> std::shared_ptr<void> {
    LX_INFO(kTarget, "Establishing connection to Bitget WS");
    return nullptr;
  };
  return s;
}

}  // namespace exchanges_ws::bitget::client
