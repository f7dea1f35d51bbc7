#pragma once
// The exchange stream connector shared by every private order stream.
//
// `websocket_conn` opens one connection: a sender task (the only writer of
// the socket) drains the connection's bounded outbound queue, holding the
// message after the login until the exchange has answered it, and runs the
// exchange's heartbeat; a reader task decodes each data frame into a message
// and hands it to the connection's inbound stream. `persistent_conn` wraps
// connections into an endless stream that replaces a lost, refused, silent or
// unanswered connection, logs in and subscribes again, and tells its owner
// after each reconnection. A refusal that lasts (a wrong key) is told once
// as it begins and once as it ends (RefusalNotes); the stream keeps trying
// quietly with its back-off meanwhile, so that a key put right, or a
// passing refusal, finds the stream again. Between attempts it waits a capped, growing
// back-off; every connection that ends before it has been subscribed for
// `Timings::healthy_after` is one more failed attempt of the sequence, and
// one that lasted starts the sequence over.
//
// What differs between exchanges (address, connection-time messages,
// heartbeat, decoding, what counts as a refused login, log texts, back-off)
// is a `ClientSpec`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exchanges_ws/binance/models.hpp"
#include "exchanges_ws/bitget/models.hpp"
#include "exchanges_ws/bybit/models.hpp"
#include "exchanges_ws/common/error.hpp"
#include "exchanges_ws/okx/models.hpp"
#include "exchanges_ws/zoomex/models.hpp"
#include "lx_core/client/ws/backoff.hpp"
#include "lx_core/client/ws/websocket.hpp"
#include "lx_core/log/lasting_fault.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/result.hpp"

namespace exchanges_ws {

// One decoded message of an exchange's private stream, by exchange.
using UnifiedMessage = std::variant<okx::models::Message, bybit::models::Message, zoomex::models::Message,
                                    binance::models::Message, bitget::models::Message>;
// One item of a stream: a decoded message, or nothing (a frame that carries
// no message, or the reconnection marker).
using Item = std::optional<UnifiedMessage>;

// Sent without payload after each successful reconnection.
using ReconnectNotice = std::function<void()>;
// Sent when the exchange confirms the subscription on a connection (the
// first and each one after a reconnection): from then on every order event
// reaches the stream, so what happened to orders before it can be asked for
// without missing any.
using SubscribedNotice = std::function<void()>;
// Takes a stream's messages where they are read, on the connection's strand,
// each before the next frame is read (see persistent_conn).
using Forward = std::function<boost::asio::awaitable<void>(UnifiedMessage)>;

}  // namespace exchanges_ws

namespace exchanges_ws::connector {

using error::Error;
using lx_core::client::ws::Outgoing;

inline constexpr std::string_view kTarget = "exchanges_ws::connector";

// Credentials and topics of one exchange account.
struct ConnectionOptions {
  std::string api_key;
  std::string api_secret;
  std::string api_passphrase;  // empty where the exchange has none
  std::vector<std::string> topics;
  bool testnet = false;

  // ConnectionOptions { api_key: "abcd***", api_secret: "***", .. }: no secret shown.
  std::string debug() const;
};

// Every wait of the connector; tests shorten them.
struct Timings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // After a message queued with the pause flag (the login), the next one
  // waits for the exchange's acceptance of it, at most this long.
  std::chrono::nanoseconds pause = std::chrono::seconds(1);
  // Length of one second of reconnection back-off.
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
  // The back-off never exceeds this many units...
  std::int64_t backoff_cap = 60;
  // ...and starts over only for a connection that has been subscribed this
  // long; one that ended sooner was one more failed attempt.
  std::chrono::nanoseconds healthy_after = std::chrono::seconds(10);
  // Overrides the exchange's heartbeat period when set.
  std::optional<std::chrono::nanoseconds> heartbeat;
  // The grain of the liveness check; a connection counts as silent after
  // one heartbeat period plus one tick (and never before two ticks).
  std::chrono::nanoseconds liveness_tick = std::chrono::seconds(10);
  std::size_t max_message_size = std::size_t{4} << 20;
  // Where the client checks liveness and the exchange confirms
  // subscriptions: a connection up this long without a confirmation the
  // client could read is replaced as a failed attempt when the exchange
  // answered nothing but the keep-alive (and the login), and is taken as
  // subscribed, with a warning, when some answer came that did not read as
  // a confirmation (looked at on liveness ticks).
  std::chrono::nanoseconds confirmation_wait = std::chrono::seconds(15);
};

// One element of a connection's outbound queue.
struct QueueEntry {
  Outgoing message;
  // The login: the next entry waits until the exchange has accepted it
  // (ClientSpec::logged_in), Timings::pause at most.
  bool pause = false;
  bool secret = false;  // never shown in log records (logins)
};

namespace detail {
struct ConnState;
}

// A sending handle of one connection's outbound queue (capacity 100).
class QueueHandle {
 public:
  QueueHandle() = default;
  explicit QueueHandle(std::shared_ptr<detail::ConnState> s) : s_(std::move(s)) {}
  // Waits for room; QueueSendError once the connection's sender has ended.
  boost::asio::awaitable<lx_core::Result<void, Error>> send(QueueEntry entry) const;

 private:
  std::shared_ptr<detail::ConnState> s_;
};

// Queues the connection-time messages of a new connection.
using OnConnect = std::function<boost::asio::awaitable<lx_core::Result<void, Error>>(QueueHandle)>;
// A hook that queues `entries` in order, each taken before the next.
OnConnect queue_all(std::vector<QueueEntry> entries);

// What one exchange's stream is made of.
struct ClientSpec {
  std::string name;        // "OKX": in "Failed to reconnect to OKX WS: .."
  std::string log_target;  // "exchanges_ws::okx::client"
  std::string market;      // "OkxLinear": the market whose order stream it is, in its records
  std::string disconnected_text;
  lx_core::log::Level failure_level = lx_core::log::Level::Error;
  std::string announce_prefix;  // "Attempting reconnection in "
  std::optional<std::string> reconnected_text;
  std::int64_t delay_start = 1;
  bool delay_doubles = true;  // otherwise it grows by 2
  // The heartbeat: this message every period, its first at once. The
  // exchange answers it, so a live connection is never quiet for longer.
  std::chrono::nanoseconds heartbeat_period = std::chrono::seconds(5);
  Outgoing heartbeat_message = Outgoing::text("ping");
  bool log_heartbeat = false;
  // Replace a connection on which nothing (data, ping or pong) arrived for
  // a heartbeat period plus a liveness tick (at least two ticks).
  bool liveness_check = false;
  // The last path segment of the address is a secret (a listen key).
  bool address_ends_in_key = false;
  // A data frame's payload as a message; the error's detailed text otherwise.
  std::function<lx_core::Result<UnifiedMessage, std::string>(std::string_view)> decode;
  // The reason when a message is the exchange refusing the login or the
  // subscription.
  std::function<std::optional<std::string>(const UnifiedMessage&)> refusal;
  // Whether a message is the exchange confirming the subscription (the last
  // answer of the connection-time exchange). Unset where a connection takes
  // the account's events from its opening on (Binance's listen key).
  std::function<bool(const UnifiedMessage&)> subscribed;
  // Whether a message is the exchange accepting the login: the subscription
  // queued behind it goes out then. Unset where there is no login.
  std::function<bool(const UnifiedMessage&)> logged_in;
  // Whether a message is the exchange taking the connection: the end of a
  // refusal told (RefusalNotes). Unset: the subscription's confirmation is.
  std::function<bool(const UnifiedMessage&)> accepted;
  // Whether a data frame (its payload, and its message when it decoded) is
  // the exchange's answer to the heartbeat, which shows the connection alive
  // but answers neither the login nor the subscription.
  std::function<bool(std::string_view, const Item&)> heartbeat_reply;
  // The connection-time messages, made afresh for every connection attempt.
  std::function<std::vector<QueueEntry>()> connect_messages;
  // The address to connect to, obtained once per reconnection episode.
  std::function<boost::asio::awaitable<lx_core::Result<std::string, Error>>()> address;
  // Started once the first connection is up; what it returns lives as long
  // as the stream (Binance: the listen key's keep-alive).
  std::function<std::shared_ptr<void>()> start_companion;
};

// A `ClientSpec::decode` over an exchange's message reader.
template <auto Read>
lx_core::Result<UnifiedMessage, std::string> decode_with(std::string_view payload) {
  auto m = Read(payload);
  if (!m) return lx_core::Err<std::string>{m.error().debug()};
  return UnifiedMessage(std::move(m).value());
}

// A `ClientSpec::refusal` over an exchange's own, for its member of UnifiedMessage.
template <class Message, auto Refusal>
std::optional<std::string> refusal_with(const UnifiedMessage& m) {
  return Refusal(std::get<Message>(m));
}

// A `ClientSpec::subscribed` or `logged_in` over an exchange's own, for its
// member of UnifiedMessage.
template <class Message, auto Holds>
bool holds_with(const UnifiedMessage& m) {
  const auto* own = std::get_if<Message>(&m);
  return own != nullptr && Holds(*own);
}

// A `ClientSpec::heartbeat_reply` for an exchange that answers with a fixed text.
inline std::function<bool(std::string_view, const Item&)> heartbeat_reply_text(std::string text) {
  return [text = std::move(text)](std::string_view payload, const Item&) { return payload == text; };
}

// The address as log records show it.
std::string shown_address(const ClientSpec& spec, std::string_view address);

// The exchange refusing a stream's connection (its login, its subscription,
// Binance's listen key) is a lasting fault: a wrong key stays wrong through
// every attempt. It is told once as it begins, an error naming the market
// and the exchange's words ("OKX refused the connection: error 60009: Login
// failed. (OkxLinear)"), again only if the words change, and once more, a
// warning, when a connection is accepted again; the attempts in between are
// debug records.
class RefusalNotes {
 public:
  void refused(const ClientSpec& spec, const std::string& reason);
  void accepted(const ClientSpec& spec);
  // Whether a refusal is in force: the reconnection's course is told at
  // debug meanwhile.
  bool lasting() const noexcept { return fault_.lasting(); }

 private:
  lx_core::log::LastingFault fault_;
};

// How long a connection of a client that checks liveness may stay quiet
// before it is replaced: one heartbeat period (the longest gap between the
// exchange's answers on a live connection) plus one liveness tick for the
// answer to come back, and never less than two ticks. The check looks four
// times per tick, so a silent connection goes a quarter tick later at most.
std::chrono::nanoseconds silence_limit(const ClientSpec& spec, const Timings& timings);

// The inbound side of one connection.
class InboundStream {
 public:
  explicit InboundStream(std::shared_ptr<detail::ConnState> s);
  ~InboundStream();  // ends the connection: its sender task stops, the socket closes
  InboundStream(const InboundStream&) = delete;
  InboundStream& operator=(const InboundStream&) = delete;

  // The next item; nothing once the connection has ended.
  boost::asio::awaitable<std::optional<Item>> next();
  // The next item, or nothing for a liveness tick (where the client checks
  // liveness) with no event behind it; an empty item once the connection
  // has ended.
  boost::asio::awaitable<std::optional<std::optional<Item>>> next_or_tick();
  // Time of the last frame received (data or control) or, when later, of
  // the last item taken (or handed on): a reader that fell behind has not
  // heard silence; now while the reader waits for a message to be taken.
  std::chrono::steady_clock::time_point last_activity() const;
  // Whether a data frame came that is neither an answer to the heartbeat nor
  // the login's acceptance: the exchange answered something.
  bool answered() const;
  // Why the connection ended (a close frame, a read error, the peer's end).
  std::string end_reason() const;

 private:
  std::shared_ptr<detail::ConnState> s_;
};

struct Connection {
  std::unique_ptr<InboundStream> inbound;
  QueueHandle queue;
};

// Opens one connection and runs `on_connect` with its queue.
boost::asio::awaitable<lx_core::Result<Connection, Error>> websocket_conn(std::string address, const ClientSpec& spec,
                                                                           OnConnect on_connect,
                                                                           const Timings& timings);

// The endless stream of one account.
class ReconnectingStream {
 public:
  class Impl;
  explicit ReconnectingStream(std::unique_ptr<Impl> impl);
  ~ReconnectingStream();
  ReconnectingStream(const ReconnectingStream&) = delete;
  ReconnectingStream& operator=(const ReconnectingStream&) = delete;

  // The next item; reconnects when the connection is lost (or refused the
  // login or subscription, or stayed silent or left the subscription
  // unanswered where the client checks liveness) and then yields one empty
  // item. A connection that ends before it has been subscribed for
  // `Timings::healthy_after` counts as a failed attempt: the next one waits
  // its turn of the back-off.
  // Awaited from a strand: the liveness check races the read.
  boost::asio::awaitable<Item> next();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the first connection; its failure is returned as it is. `subscribed`
// is sent once per connection, when its subscription is confirmed (where the
// exchange gives no confirmation: once the connection is open; where its
// answers could not be read as one: `confirmation_wait` after the connection
// opened).
//
// With `forward`, every connection's reader hands it each message that is
// neither a refusal nor the subscription's confirmation, on the
// connection's own strand, and reads the next frame once it has been taken:
// a message goes to its taker without a hand-over to another thread, and a
// taker that falls behind holds the socket. `next` then yields the refusals,
// confirmations and reconnection markers only.
boost::asio::awaitable<lx_core::Result<std::unique_ptr<ReconnectingStream>, Error>> persistent_conn(
    std::shared_ptr<const ClientSpec> spec, ReconnectNotice notice, Timings timings,
    SubscribedNotice subscribed = {}, Forward forward = {});

// The reconnection back-off of an exchange's stream under `timings`.
lx_core::client::ws::BackoffRule backoff_rule(const ClientSpec& spec, const Timings& timings);

}  // namespace exchanges_ws::connector
