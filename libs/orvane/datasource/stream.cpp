/*
 * Keeps a websocket subscription to the data service running and hands its messages out as rows by
 * topic. subscribe_persist opens the first connection; PersistentStream::next then reads from it
 * and, once it is lost, waits, reconnects with the same subscription text and starts a resync.
 * Each connection runs a heartbeat, a forwarder and an idle watch on the strand where its reads
 * and queueing also run. Queued texts and pings reach the socket through the forwarder, while the
 * subscription is written directly before these tasks start. The tasks and the read share a few
 * flags, and stop() ends them together.
 */
#include "orvane/datasource/stream.hpp"

#include "orvane/datasource/address.hpp"
#include "orvane/datasource/client.hpp"

#include <cstdlib>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/client/ws/backoff.hpp"
#include "lx_core/client/ws/websocket.hpp"
#include "lx_core/fmt/escape.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/runtime/run_on.hpp"
#include "lx_core/serde/read.hpp"

namespace orvane::datasource {

namespace asio = boost::asio;
namespace beast = boost::beast;
using lx_core::Res;

namespace {
constexpr auto kTarget = kStreamLogTarget;
}

// ---------------------------------------------------------------- errors

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::SendWSMessage:
      return "Failed to send websocket message: " + detail;
    case Kind::ConnectFailed:
      return "Failed to connect: " + detail;
    case Kind::ConnectRejected: {
      // Beast gives "<unknown-status>" for a code it does not know, which is replaced by this
      // module's own wording. A 404 reads "[Code: 404 Not Found]".
      auto phrase = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
      std::string code = std::to_string(status) + " ";
      code += phrase == "<unknown-status>" ? std::string("<unknown status code>") : std::string(phrase);
      return "Connection rejected: [Code: " + code + "] " + reason;
    }
    case Kind::ConnectionClosed:
      return "Connection closed: " + reason;
    case Kind::Deserialization:
      return "Failed to deserialize message from server: " + detail;
    case Kind::Elapsed:
      return "Timedout attempting to connect to server. deadline has elapsed" + detail;
  }
  // Reached only for a value outside the enum, as each kind returns above.
  return {};
}

// ---------------------------------------------------------------- frames

StreamItem parse_text_frame(std::string_view text) {
  // The pair form is tried first, then the object form, then an error answer. Text that fits none
  // gives an empty item, which the reader passes on as a frame without data, not as a lost
  // connection.
  if (auto pair = lx_core::serde::from_str<std::pair<std::string, Rows>>(text)) {
    return DataItem{std::move(pair->first), std::move(pair->second)};
  }
  // The object form {"topic": .., "data": [..]}.
  boost::system::error_code ec;
  // With an error code given, malformed text is reported in `ec` instead of being thrown.
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    const auto* t = o.if_contains("topic");
    const auto* d = o.if_contains("data");
    if (t != nullptr && d != nullptr && t->is_string()) {
      // The data part is written out as text again so that the same Rows reader serves both forms.
      auto rows = lx_core::serde::from_str<Rows>(boost::json::serialize(*d));
      if (rows) return DataItem{std::string(t->get_string()), std::move(rows).value()};
    }
  }
  // An error answer travels as an ordinary item under the topic "invalid_topic", its whole text in
  // one row's "error" field, so the caller gets to see it.
  if (read_datasource_error(text)) {
    return DataItem{"invalid_topic", Rows{Row{{"error", std::string(text)}}}};
  }
  // Read a second time only to have the error for the log record, as the first result is out of
  // scope here.
  auto err = lx_core::serde::from_str<std::pair<std::string, Rows>>(text);
  LX_DEBUG(kTarget, "Failed to deserialize: " + (err ? std::string() : err.error().debug()));
  return std::nullopt;
}

// The text carries the key and the secret as given. It is kept for reconnections, and the log
// records name the stream's address instead of it.
std::string subscription_message(std::string_view api_key, std::string_view api_secret,
                                 const std::vector<std::string>& topics) {
  boost::json::object o;
  o["api_key"] = boost::json::string_view(api_key.data(), api_key.size());
  o["api_secret"] = boost::json::string_view(api_secret.data(), api_secret.size());
  boost::json::array a;
  for (const auto& t : topics) a.emplace_back(boost::json::string_view(t));
  o["topics"] = std::move(a);
  return boost::json::serialize(o);
}

namespace {
// Used both to find the address and to word the hint for a service never reached, so the two speak
// of the same setting.
const ServiceVariable kStreamVariable{"DATASOURCE_WS_URL", kDefaultStreamUrl, "ws", "wss", "ws://127.0.0.1:8080/ws"};
}  // namespace

lx_core::Res<std::string> resolve_stream_address() { return service_address(kStreamVariable); }

// ---------------------------------------------------------------- connection

namespace {

// A ping's payload stays empty, and write() does not look at it.
struct OutMessage {
  enum class Kind { Text, Ping } kind = Kind::Text;
  std::string payload;
};
// The channel carries one signal per queued message; the messages wait in
// `pending` (touched on the connection's strand only).
using Channel = asio::experimental::channel<void(boost::system::error_code)>;
namespace wsc = lx_core::client::ws;

}  // namespace

// Held by shared_ptr because each detached task takes its own share: the object outlives the
// StreamConnection until the last task has returned.
class StreamConnection::Impl : public std::enable_shared_from_this<StreamConnection::Impl> {
 public:
  // Leaves the queue and the timers null. They must be set before start_tasks() or stop() runs, as
  // both use them unchecked.
  explicit Impl(std::unique_ptr<wsc::WebSocket> ws) : ws_(std::move(ws)) {}

  // Set from just before a ping is written until a pong arrives. Still set when the next ping is
  // due, it means the last one went unanswered.
  std::atomic<bool> ping_check{false};
  // Set once a ping went unanswered; the reader then stops without another read and leaves the
  // recorded loss alone.
  std::atomic<bool> restart{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> activity{0};  // frames seen, control frames included
  // Why the connection was lost (touched on the strand; read once a read
  // has told its end).
  std::string loss;

  asio::any_io_executor strand() { return ws_->executor(); }

  std::unique_ptr<Channel> queue;
  std::deque<OutMessage> pending;

  // Queues a message for the sender, waiting while the queue is full. Runs
  // on the strand.
  static asio::awaitable<bool> enqueue(std::shared_ptr<Impl> self, OutMessage::Kind kind, std::string payload) {
    if (self->ended) co_return false;
    // Stored before its signal is sent, so the forwarder finds a message waiting when it receives
    // the signal.
    self->pending.push_back(OutMessage{kind, std::move(payload)});
    boost::system::error_code ec;
    const boost::system::error_code no_error{};
    co_await self->queue->async_send(no_error, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!self->pending.empty()) self->pending.pop_back();
      co_return false;
    }
    co_return true;
  }
  std::unique_ptr<asio::steady_timer> heartbeat_timer;
  std::unique_ptr<asio::steady_timer> idle_timer;
  StreamTimings timings;
  bool idle_expired = false;

  // Ends the connection's tasks: the sender stops, the socket closes.
  void stop() {
    // The exchange lets only the first of several callers through: the reader, the forwarder and
    // the destructor may each get here. `ended` is set before the timers are cancelled, so a task
    // woken by the cancel sees it and returns.
    if (ended.exchange(true)) return;
    queue->close();
    heartbeat_timer->cancel();
    idle_timer->cancel();
    ws_->shutdown();
  }

  void start_tasks() {
    auto self = shared_from_this();
    // Captures the bare pointer because the socket belongs to this object: a shared pointer kept
    // in its handler would be a cycle, and neither would be freed.
    ws_->on_control([this](wsc::Control kind, std::string_view) {
      ++activity;
      if (kind == wsc::Control::Ping) {
        // Answered with a pong echoing the payload by the WebSocket layer.
        LX_DEBUG(kTarget, "Received ping");
      } else {
        // Without this the next ping would be taken as proof of a lost connection.
        ping_check = false;
        LX_DEBUG(kTarget, "Received pong frame");
      }
    });
    // The stream's records are of the run that opened it.
    const auto on = lx_core::runtime::carrying_run(strand());
    asio::co_spawn(on, heartbeat(self), asio::detached);
    asio::co_spawn(on, forwarder(self), asio::detached);
    asio::co_spawn(on, idle_watch(self), asio::detached);
  }

  // Only queues pings, the first after one full interval; the forwarder judges whether they were
  // answered. With an interval of 10 seconds, a ping sent at 10 and left unanswered ends the
  // connection at about 20.
  static asio::awaitable<void> heartbeat(std::shared_ptr<Impl> self) {
    while (!self->ended) {
      self->heartbeat_timer->expires_after(self->timings.heartbeat);
      boost::system::error_code ec;
      // A cancelled wait ends up in `ec` instead of throwing. What decides is `ended`, which
      // stop() sets before it cancels.
      co_await self->heartbeat_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->ended) co_return;
      const bool queued = co_await enqueue(self, OutMessage::Kind::Ping, std::string());
      if (!queued) {
        LX_ERROR(kTarget, "Failed to send heartbeat: send failed because receiver is gone");
      } else {
        LX_DEBUG(kTarget, "Sent heartbeat");
      }
    }
  }

  static asio::awaitable<void> forwarder(std::shared_ptr<Impl> self) {
    while (true) {
      boost::system::error_code ec;
      co_await self->queue->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      // The receive fails once stop() has closed the queue, which is how this task ends.
      if (ec || self->pending.empty()) {
        LX_INFO(kTarget, "Websocket msg forwarder has exited");
        co_return;
      }
      // Taken out before the write is awaited, since other messages may join `pending` meanwhile.
      // The local copy stays alive for write(), which holds only a reference.
      const OutMessage msg = std::move(self->pending.front());
      self->pending.pop_front();
      LX_DEBUG(kTarget, "Sending ws msg");
      if (msg.kind == OutMessage::Kind::Ping) {
        if (self->ping_check) {
          // Set before stop() closes the socket: the read that ends because of it then sees the
          // flag and does not replace the loss recorded here.
          self->restart = true;
          // The stream tells the loss; the sender's end is a step of it.
          self->loss = "a ping went unanswered";
          LX_DEBUG(kTarget, "Lost connection to datasource server. Reconnecting...");
          LX_DEBUG(kTarget, "Websocket sender exited.");
          self->stop();
          co_return;
        }
        // Marked before writing: the pong may be read before this task
        // resumes after the write.
        self->ping_check = true;
        // A ping that was not written gets no pong, so the mark is taken back; otherwise the next
        // ping would count this one as unanswered.
        if (!co_await self->write(msg)) self->ping_check = false;
      } else {
        co_await self->write(msg);
      }
    }
  }

  // Closes the socket after the idle limit without any frame, control
  // frames included.
  static asio::awaitable<void> idle_watch(std::shared_ptr<Impl> self) {
    // Compares the frame count at the end of each wait with the one before it, so silence is
    // noticed after one to two limits. With a limit of 60 seconds and a last frame at 1, the check
    // at 60 sees a change and the one at 120 closes the socket.
    std::uint64_t seen = self->activity;
    while (!self->ended) {
      self->idle_timer->expires_after(self->timings.idle_timeout);
      boost::system::error_code ec;
      co_await self->idle_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->ended) co_return;
      const std::uint64_t now = self->activity;
      if (now == seen) {
        // Set before the shutdown so that the read it ends can name the cause. That read then
        // calls stop(), which is why it is not called here.
        self->idle_expired = true;
        self->ws_->shutdown();
        co_return;
      }
      seen = now;
    }
  }

  // Whatever fails in a read ends only this connection, with an error
  // record; the persistent stream then reconnects.
  asio::awaitable<std::optional<StreamItem>> read_one() {
    std::string failure;
    try {
      co_return co_await read_item();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    stop();
    loss = "the read failed: " + failure;
    LX_DEBUG(kTarget, "Connection closed: the read failed: " + failure + ". Reconnecting...");
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<StreamItem>> read_item() {
    // The connection may have been ended between two reads, in which case the socket is not read
    // again. Calling stop() once more has no effect.
    if (restart || ended) {
      stop();
      co_return std::nullopt;
    }
    wsc::Frame frame = co_await ws_->read();
    using K = wsc::Frame::Kind;
    if (frame.kind == K::Close || frame.kind == K::End || frame.kind == K::Error) {
      // A read its reader gave up (the run ending) is no fault of the
      // connection.
      const auto cs = co_await asio::this_coro::cancellation_state;
      const bool given_up = cs.cancelled() != asio::cancellation_type::none;
      // The stream tells the loss, once; these say how it came.
      if (idle_expired) {
        loss = "nothing came for the idle limit";
      } else if (!restart && !given_up) {
        if (frame.kind == K::Close) {
          loss = "the service closed it";
          LX_DEBUG(kTarget, "Received close frame");
        } else if (frame.kind == K::End) {
          loss = "the connection ended without a close frame";
          LX_DEBUG(kTarget, "Connection unexpectedly closed");
        } else {
          loss = frame.data;
          LX_DEBUG(kTarget, "Connection closed: " + frame.data + ". Reconnecting...");
        }
      }
      stop();
      co_return std::nullopt;
    }
    // Counts data frames only; control frames are counted in the handler set by start_tasks().
    ++activity;
    std::string& text = frame.data;
    if (frame.kind == K::Text) {
      auto item = parse_text_frame(text);
      if (item && item->topic != "invalid_topic") LX_DEBUG(kTarget, "Received text: " + lx_core::fmt::debug_str(text));
      // Wrapped in a StreamItem so that unreadable text yields a filled outer optional around an
      // empty item, and the stream carries on.
      co_return StreamItem(std::move(item));
    }
    LX_DEBUG(kTarget, "Received binary: " + text);
    // A binary frame is read in the pair form only; the object form and error answers are not
    // tried here.
    auto pair = lx_core::serde::from_str<std::pair<std::string, Rows>>(text);
    if (!pair) {
      LX_DEBUG(kTarget, "Failed to deserialize bin: " + pair.error().to_string());
      co_return StreamItem{};
    }
    co_return StreamItem(DataItem{std::move(pair->first), std::move(pair->second)});
  }

  // Gives false and logs when the socket reports an error. `msg` is a reference held across the
  // wait, so the caller must keep it alive until this returns.
  asio::awaitable<bool> write(const OutMessage& msg) {
    if (msg.kind == OutMessage::Kind::Ping) {
      const wsc::Outgoing ping{wsc::Outgoing::Kind::Ping, {}};
      auto err = co_await ws_->write(ping);
      if (err) LX_ERROR(kTarget, "Failed to send ping: " + *err);
      co_return !err;
    }
    const wsc::Outgoing text = wsc::Outgoing::text(msg.payload);
    auto err = co_await ws_->write(text);
    if (err) LX_ERROR(kTarget, "Failed to send msg: " + *err);
    co_return !err;
  }

 private:
  std::unique_ptr<wsc::WebSocket> ws_;
};

namespace {

using ConnResult = lx_core::Result<std::unique_ptr<StreamConnection>, StreamError>;

StreamError failed(std::string text) { return StreamError{StreamError::Kind::ConnectFailed, std::move(text), 0, {}}; }

asio::awaitable<ConnResult> connect_and_subscribe(std::string url, std::string first_message, StreamTimings timings) {
  wsc::ConnectOptions options;
  options.timeout = timings.connect_timeout;
  options.max_message_size = kStreamMessageLimit;
  // Each kind of connect error returns from the switch below, so past it the socket is open.
  auto opened = co_await wsc::WebSocket::connect(std::move(url), options);
  if (!opened) {
    const auto& e = opened.error();
    switch (e.kind) {
      case wsc::ConnectError::Kind::Elapsed:
        co_return lx_core::Err<StreamError>{StreamError{StreamError::Kind::Elapsed, {}, 0, {}}};
      case wsc::ConnectError::Kind::Rejected: {
        // An empty body is replaced so that the error text still ends with a reason.
        std::string reason = e.body.empty() ? std::string("Unknown reason") : e.body;
        co_return lx_core::Err<StreamError>{
            StreamError{StreamError::Kind::ConnectRejected, {}, e.status, std::move(reason)}};
      }
      case wsc::ConnectError::Kind::InvalidAddress:
        co_return lx_core::Err<StreamError>{failed("invalid stream address: " + e.detail)};
      case wsc::ConnectError::Kind::Failed:
        co_return lx_core::Err<StreamError>{failed(e.detail)};
    }
  }
  LX_DEBUG(kTarget, "Connected to DataSource server successfully");
  auto impl = std::make_shared<StreamConnection::Impl>(std::move(opened).value());
  auto strand = impl->strand();
  // Captures nothing: what it needs is passed by value and lives in the coroutine's own frame.
  auto write_first = [](std::shared_ptr<StreamConnection::Impl> i, std::string m) -> asio::awaitable<bool> {
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    const OutMessage first{OutMessage::Kind::Text, std::move(m)};
    co_return co_await i->write(first);
  };
  auto first = write_first(impl, std::move(first_message));
  // Written directly because the queue and its forwarder do not exist yet, which also puts the
  // subscription ahead of any ping. It runs on the strand, like later use of the socket.
  const bool written = co_await lx_core::runtime::run_on(strand, std::move(first));
  if (!written) co_return lx_core::Err<StreamError>{failed("the subscription message could not be written")};
  impl->timings = timings;
  // Once 100 signals are buffered, a further enqueue waits until the forwarder takes one.
  impl->queue = std::make_unique<Channel>(strand, 100);
  impl->heartbeat_timer = std::make_unique<asio::steady_timer>(strand);
  impl->idle_timer = std::make_unique<asio::steady_timer>(strand);
  // Comes last, as the tasks use the timings, the queue and both timers from their first step.
  impl->start_tasks();
  co_return std::make_unique<StreamConnection>(impl);
}

}  // namespace

StreamConnection::StreamConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamConnection::~StreamConnection() {
  // The connection may be dropped on any thread, while stop() belongs on the strand. The posted
  // handler holds its own share, so the object is still there when it runs.
  if (impl_) asio::post(impl_->strand(), [impl = impl_] { impl->stop(); });
}

asio::awaitable<std::optional<StreamItem>> StreamConnection::next() {
  // The local share keeps the object alive if the connection is destroyed during the read, as
  // read_one() itself holds only a bare `this`.
  auto impl = impl_;
  auto read = impl->read_one();
  co_return co_await lx_core::runtime::run_on(impl->strand(), std::move(read));
}

// True means the text was queued, not that it was sent. False means the connection had ended or
// ended during the wait for room.
asio::awaitable<bool> StreamConnection::send_text(std::string text) {
  auto impl = impl_;
  auto body = Impl::enqueue(impl, OutMessage::Kind::Text, std::move(text));
  const bool queued = co_await lx_core::runtime::run_on(impl->strand(), std::move(body));
  co_return queued;
}

// This and given_up() read atomics, so they need not run on the strand, unlike loss(), which reads
// a plain string.
bool StreamConnection::ping_outstanding() const { return impl_->ping_check; }
bool StreamConnection::given_up() const { return impl_->restart; }
std::string StreamConnection::loss() const { return impl_->loss; }

asio::awaitable<ConnResult> DataSourceClient::websocket_conn(std::string url, std::string first_message, StreamTimings timings) {
  co_return co_await connect_and_subscribe(std::move(url), std::move(first_message), timings);
}

// ---------------------------------------------------------------- resync

asio::awaitable<void> resync_data_map(ResyncHooks hooks, std::uint64_t first_wait, StreamTimings timings,
                                      std::shared_ptr<std::atomic<bool>> cancelled) {
  std::uint64_t wait = first_wait;
  // Starting from 0 the waits run 0, 5, 10 and so on up to 60, counted in timings.wait_unit.
  auto grow = [&wait] { wait = std::min<std::uint64_t>(wait + 5, 60); };
  auto warn = [](const std::string& text) {
    LX_WARN(kTarget, "Failed to resync data_map: " + text + ", reattempting...");
  };
  while (!*cancelled) {
    co_await lx_core::client::ws::sleep_units(static_cast<std::int64_t>(wait), timings.wait_unit);
    // Looked at again because a newer reconnection or the end of the stream may have set the flag
    // during the sleep.
    if (*cancelled) co_return;
    auto fetched = co_await hooks.fetch();
    if (!fetched) {
      warn(fetched.error().to_string());
      grow();
      continue;
    }
    auto& [topics, map] = *fetched;
    // The fetched data is handed over by move, so a failure to place it starts again from a new
    // fetch.
    auto placed = co_await hooks.place(std::move(topics), std::move(map));
    if (!placed) {
      warn(placed.error().to_string());
      grow();
      continue;
    }
    LX_INFO(kTarget, "Successfully resynchronized data.");
    co_return;
  }
}

// ---------------------------------------------------------------- persistent stream

class PersistentStream::Impl {
 public:
  std::string url;
  std::string message;
  ResyncHooks hooks;
  StreamTimings timings;
  std::unique_ptr<StreamConnection> conn;
  lx_core::client::ws::ReconnectBackoff backoff;
  std::chrono::steady_clock::time_point connected_at;
  bool served = false;  // the connection delivered data
  // Shared with the detached resync task, which may outlive the stream.
  std::shared_ptr<std::atomic<bool>> resync_cancel;

  // Resets the two facts that next() weighs when this connection is lost: when it opened and
  // whether it gave data.
  void adopt(std::unique_ptr<StreamConnection> c) {
    conn = std::move(c);
    connected_at = std::chrono::steady_clock::now();
    served = false;
  }

  // The wait before the next attempt, as a log record says it.
  std::string wait_text() const {
    const auto n = backoff.delay();
    return "in " + std::to_string(n) + (n == 1 ? " second" : " seconds");
  }

  ~Impl() {
    // Tells a resync still running to stop at its next check; the destructor does not wait for it.
    if (resync_cancel) *resync_cancel = true;
  }
};

PersistentStream::PersistentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersistentStream::~PersistentStream() = default;

// Returns an item, or an empty one for a frame without data, for a read given up, and after a
// reconnection, so an empty item does not mean the end. Reconnecting has no limit of attempts: the
// call returns once a connection stands.
asio::awaitable<StreamItem> PersistentStream::next() {
  Impl& s = *impl_;
  if (s.conn) {
    if (auto item = co_await s.conn->next()) {
      // Only a filled item counts as data, so a connection that sent nothing but unreadable frames
      // does not reset the waits.
      if (*item) s.served = true;
      co_return std::move(*item);
    }
  }
  // Copied before the reset below, which gives up the connection that holds the text.
  const std::string why = s.conn ? s.conn->loss() : std::string();
  s.conn.reset();
  // A reader that gave the read up (the run ending) lost nothing.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return StreamItem{};
  // A connection that delivered data worked: the waits start over.
  if (s.served) s.backoff.reset();
  // A connection that ended soon after it opened was a failed attempt: a
  // service that drops every connection at once is not reconnected at once.
  const bool wait = !s.backoff.ended(s.connected_at);
  LX_WARN(kTarget, "[DataSourceClient] Lost the data stream " + s.url + (why.empty() ? "" : " (" + why + ")") +
                       "; reconnecting " + (wait ? s.wait_text() : std::string("now")));
  // The wait comes before the first attempt only if the backoff asks for it; in the loop below
  // each failed attempt is followed by one.
  if (wait) co_await s.backoff.back_off();
  while (true) {
    // The address and the message are passed as copies, since a further attempt needs them again.
    auto r = co_await DataSourceClient::websocket_conn(s.url, s.message, s.timings);
    if (r) {
      s.adopt(std::move(r).value());
      break;
    }
    LX_WARN(kTarget, "[DataSourceClient] Could not reconnect the data stream " + s.url + " (" +
                         r.error().to_string() + "); retrying " + s.wait_text());
    co_await s.backoff.back_off();
  }
  // A new resync replaces one still running from an earlier reconnection.
  if (s.resync_cancel) *s.resync_cancel = true;
  // A new flag, not the old one set back to false: the earlier resync still holds the old flag and
  // must go on seeing it as cancelled.
  s.resync_cancel = std::make_shared<std::atomic<bool>>(false);
  const auto& h = s.hooks;
  // Without both hooks there is nothing to fetch or nowhere to put it, so no resync is started.
  if (h.fetch && h.place) {
    // Started beside the stream and not awaited, so new frames can be read while the missed data
    // is fetched. The first attempt has a wait of 0, and the hooks are copied because the task may
    // outlive this object.
    asio::co_spawn(lx_core::runtime::carrying_run(lx_core::runtime::executor()), resync_data_map(s.hooks, 0, s.timings, s.resync_cancel),
                   asio::detached);
  }
  LX_INFO(kTarget, "[DataSourceClient] The data stream " + s.url + " is back");
  // Gives control back to the caller, whose next call reads from the new connection.
  co_return StreamItem{};
}

// The first connection is tried once and its failure goes to the caller; only a stream that has
// connected is kept up by retries in next().
asio::awaitable<lx_core::Result<std::unique_ptr<PersistentStream>, StreamError>> DataSourceClient::subscribe_persist(
    std::vector<std::string> topics, std::string api_key, std::string api_secret, ResyncHooks hooks,
    StreamTimings timings) {
  auto impl = std::make_unique<PersistentStream::Impl>();
  auto url = resolve_stream_address();
  if (!url) co_return lx_core::Err<StreamError>{failed(url.error().to_string())};
  impl->url = std::move(url).value();
  impl->message = subscription_message(api_key, api_secret, topics);
  impl->hooks = std::move(hooks);
  impl->timings = timings;
  impl->backoff = lx_core::client::ws::ReconnectBackoff(lx_core::client::ws::BackoffRule{
      .unit = timings.wait_unit, .healthy_after = timings.healthy_after});
  auto first = co_await DataSourceClient::websocket_conn(impl->url, impl->message, timings);
  if (!first) {
    StreamError e = std::move(first).error();
    // Never reached: say where the address came from and what to set.
    if (e.kind == StreamError::Kind::ConnectFailed || e.kind == StreamError::Kind::Elapsed)
      e.detail += unreached_hint(kStreamVariable);
    // A rejection passes without the hint, as the service was reached and its own status and
    // reason explain it.
    co_return lx_core::Err<StreamError>{std::move(e)};
  }
  LX_INFO(kTarget, "Connected to DataSource server successfully");
  impl->adopt(std::move(first).value());
  co_return std::make_unique<PersistentStream>(std::move(impl));
}

}  // namespace orvane::datasource
