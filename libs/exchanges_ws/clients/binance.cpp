#include "exchanges_ws/clients/binance.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace exchanges_ws::binance::client {

namespace json = boost::json;

std::string make_subscription_message(const ConnectionOptions& options) {
  json::array params;
  for (const auto& t : options.topics) params.emplace_back(json::string_view(t.data(), t.size()));
  json::object o;
  o["id"] = "subscribe";
  o["method"] = "SUBSCRIBE";
  o["params"] = std::move(params);
  return json::serialize(o);
}

std::optional<std::string> refusal(const models::Message& message) {
  if (const auto* op = std::get_if<models::Operation>(&message)) {
    const auto& reply = std::get<models::UserDataSubscription>(*op);
    if (!reply.code) return std::nullopt;
    return "subscription refused with code " + std::to_string(*reply.code) + ": " + reply.msg.value_or("");
  }
  if (std::holds_alternative<models::Expiration>(std::get<models::Response>(message))) {
    return "the listen key expired";
  }
  return std::nullopt;
}

// The subscription's reply without an error code: the exchange takes the
// connection (it carries the account's events from its opening on, so no
// confirmation waits for it).
bool accepted(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  return op != nullptr && !std::get<models::UserDataSubscription>(*op).code;
}

std::shared_ptr<const connector::ClientSpec> spec(const BinanceClient& client) {
  auto s = std::make_shared<connector::ClientSpec>();
  s->name = "Binance";
  s->log_target = std::string(kTarget);
  s->market = "BinanceLinear";
  s->disconnected_text = "Binance WS has been disconnected, reconnecting...";
  s->announce_prefix = "Attempting reconnection in ";
  s->reconnected_text = "Reconnected to Binance WS";
  // The exchange's own Ping frames come only every few minutes: a Ping
  // frame of ours every 20 s, answered with a Pong, shows within the
  // liveness bound that the connection still carries data.
  s->heartbeat_period = std::chrono::seconds(20);
  s->heartbeat_message = connector::Outgoing{connector::Outgoing::Kind::Ping, {}};
  s->liveness_check = true;
  s->address_ends_in_key = true;
  s->decode = connector::decode_with<&models::read_message>;
  s->refusal = connector::refusal_with<models::Message, &refusal>;
  s->accepted = connector::holds_with<models::Message, &accepted>;
  s->connect_messages = [subscription = make_subscription_message(client.options)] {
    return std::vector<connector::QueueEntry>{{connector::Outgoing::text(subscription), false, false}};
  };
  s->address = [http = client.http, key = client.options.api_key, testnet = client.options.testnet,
                timings = client.listen_key]() -> boost::asio::awaitable<lx_core::Result<std::string, Error>> {
    co_return co_await make_private_url(http, key, testnet, timings);
  };
  // The key's keep-alive lives as long as the stream.
  s->start_companion = [http = client.http, key = client.options.api_key, testnet = client.options.testnet,
                        timings = client.listen_key]() -> std::shared_ptr<void> {
    LX_INFO(kTarget, "Establishing connection to Binance WS");
    return std::make_shared<ListenKeyRefresh>(ListenKeyRefresh::start(http, key, testnet, timings));
  };
  return s;
}

}  // namespace exchanges_ws::binance::client
