#include "exchanges_ws/stream/connector.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/fmt/escape.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace exchanges_ws::connector {

namespace asio = boost::asio;
namespace wsc = lx_core::client::ws;
using namespace asio::experimental::awaitable_operators;
using clock = std::chrono::steady_clock;

std::string ConnectionOptions::debug() const {
  std::string out = "ConnectionOptions { api_key: ";
  out += lx_core::fmt::debug_str(lx_exchanges::common::redact_key(api_key));
  out += ", api_secret: \"***\", api_passphrase: \"***\", topics: [";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i != 0) out += ", ";
    out += lx_core::fmt::debug_str(topics[i]);
  }
  out += "], testnet: ";
  out += testnet ? "true" : "false";
  out += " }";
  return out;
}

std::string shown_address(const ClientSpec& spec, std::string_view address) {
  if (!spec.address_ends_in_key) return std::string(address);
  const auto slash = address.rfind('/');
  if (slash == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, slash + 1)) + lx_exchanges::common::redact_key(address.substr(slash + 1));
}

std::chrono::nanoseconds silence_limit(const ClientSpec& spec, const Timings& timings) {
  const auto period = timings.heartbeat.value_or(spec.heartbeat_period);
  return std::max(2 * timings.liveness_tick, period + timings.liveness_tick);
}

void RefusalNotes::refused(const ClientSpec& spec, const std::string& reason) {
  fault_.note(spec.log_target, spec.name + " refused the connection: " + reason +
                                   (spec.market.empty() ? std::string() : " (" + spec.market + ")"),
              {}, lx_core::log::Level::Error);
}

void RefusalNotes::accepted(const ClientSpec& spec) {
  if (!fault_.lasting()) return;
  fault_.note(spec.log_target, std::nullopt,
              spec.name + " accepted the connection again" +
                  (spec.market.empty() ? std::string() : " (" + spec.market + ")"));
}

wsc::BackoffRule backoff_rule(const ClientSpec& spec, const Timings& timings) {
  return wsc::BackoffRule{timings.backoff_unit, spec.delay_start, spec.delay_doubles, timings.backoff_cap,
                          timings.healthy_after};
}

namespace {

// The address of a connection. The exchange's own answer (Binance's listen
// key comes from a REST call, which a cancellation does not cut short) is
// awaited apart from the caller: a stream told to stop ends at once, and the
// abandoned request ends on its own, its answer unused.
asio::awaitable<lx_core::Result<std::string, Error>> fresh_address(std::shared_ptr<const ClientSpec> spec) {
  using Answer = std::optional<lx_core::Result<std::string, Error>>;
  using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;
  const auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<AnswerChannel>(ex, 1);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<const ClientSpec> s, std::shared_ptr<AnswerChannel> ch) -> asio::awaitable<void> {
        Answer got(co_await s->address());
        (void)ch->try_send(boost::system::error_code{}, std::move(got));
      }(std::move(spec), channel),
      asio::detached);
  auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  // Only a cancelled wait ends without the answer: it ends as any
  // cancelled wait of a coroutine does.
  if (std::get<0>(received) || !std::get<1>(received))
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*std::get<1>(received));
}

}  // namespace

// ---------------------------------------------------------------- one connection

namespace detail {

struct InboundEvent {
  bool end = false;
  bool tick = false;  // a liveness tick: time to look at the clock
  Item item;
};

using OutChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, QueueEntry)>;
using InChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, InboundEvent)>;

// Decoded messages waiting for the consumer. Few: each holds a whole frame's
// records (up to the largest frame's worth), and a consumer that falls
// behind should hold the exchange's connection back, not fill memory here.
inline constexpr std::size_t kInboundCapacity = 16;

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::unique_ptr<wsc::WebSocket> socket, std::shared_ptr<const ClientSpec> s, Timings t, Forward f)
      : ws(std::move(socket)),
        spec(std::move(s)),
        timings(t),
        forward(std::move(f)),
        out(ws->executor(), 100),
        in(ws->executor(), kInboundCapacity),
        heartbeat_timer(ws->executor()),
        pause_timer(ws->executor()),
        liveness_timer(ws->executor()) {
    touch();
  }

  std::unique_ptr<wsc::WebSocket> ws;
  std::shared_ptr<const ClientSpec> spec;
  Timings timings;
  Forward forward;  // empty: every message goes to the inbound stream
  OutChannel out;
  InChannel in;
  asio::steady_timer heartbeat_timer;
  asio::steady_timer pause_timer;
  asio::steady_timer liveness_timer;
  std::atomic<bool> exited{false};
  // The owner let the connection go: its end is no fault.
  std::atomic<bool> released{false};
  std::atomic<clock::rep> activity{0};
  // The exchange accepted the login (on the strand).
  bool logged_in = false;
  // A data frame came that answers something (see InboundStream::answered).
  std::atomic<bool> answered{false};
  // The reader waits for `forward` to take a message; `stop_forward` ends
  // that wait when the connection is let go (on the strand).
  std::atomic<bool> forwarding{false};
  asio::cancellation_signal stop_forward;
  // Why the connection ended, as first seen (a close frame, a read error,
  // the peer's end); its owner reports it once, with the stream it served.
  std::mutex end_mutex;
  std::string end_reason;

  void note_end(std::string reason) {
    std::lock_guard lock(end_mutex);
    if (end_reason.empty()) end_reason = std::move(reason);
  }
  std::string ended_because() {
    std::lock_guard lock(end_mutex);
    return end_reason;
  }

  void touch() { activity.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // The exit signal: the sender task and the heartbeat stop. On the strand.
  void exit() {
    if (exited.exchange(true)) return;
    out.close();
    heartbeat_timer.cancel();
    pause_timer.cancel();
    liveness_timer.cancel();
  }

  // The inbound side was dropped: everything of the connection ends.
  void release() {
    released = true;
    asio::post(ws->executor(), [self = shared_from_this()] {
      self->exit();
      self->in.close();
      self->ws->shutdown();
      if (self->forwarding) self->stop_forward.emit(asio::cancellation_type::terminal);
    });
  }

  static asio::awaitable<void> sender(std::shared_ptr<ConnState> self) {
    const auto& target = kTarget;
    while (!self->exited) {
      // No structured bindings across co_await: GCC 12 mishandles them in coroutine frames.
      auto received = co_await self->out.async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(received) || self->exited) break;
      QueueEntry entry = std::move(std::get<1>(received));
      if (entry.secret) {
        LX_DEBUG(target, "Sending websocket message: Text(<authentication message>)");
      } else {
        LX_DEBUG(target, "Sending websocket message: " + entry.message.debug());
      }
      auto failure = co_await self->ws->write(entry.message);
      if (failure) {
        LX_DEBUG(target, "Failed to send websocket message: " + *failure);
        if (!self->released) self->note_end("a message could not be sent: " + *failure);
      } else {
        LX_DEBUG(target, "Sent websocket message successfully");
      }
      // The login: what follows waits for the exchange to accept it (the
      // reader cuts the wait short), or for the pause where no answer comes.
      if (entry.pause && !self->exited && !self->logged_in) {
        self->pause_timer.expires_after(std::chrono::duration_cast<clock::duration>(self->timings.pause));
        boost::system::error_code ignored;
        co_await self->pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    self->exit();
    LX_DEBUG(target, "Websocket sender task has been exited");
  }

  static asio::awaitable<void> heartbeat(std::shared_ptr<ConnState> self) {
    const auto period = std::chrono::duration_cast<clock::duration>(
        self->timings.heartbeat.value_or(self->spec->heartbeat_period));
    const auto start = clock::now();
    // The first was queued with the connection (open_connection).
    for (std::int64_t tick = 1; !self->exited; ++tick) {
      self->heartbeat_timer.expires_at(start + period * tick);
      boost::system::error_code ec;
      co_await self->heartbeat_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->exited) co_return;
      QueueEntry keep_alive{self->spec->heartbeat_message, false, false};
      auto sent = co_await self->out.async_send(boost::system::error_code{}, std::move(keep_alive),
                                                asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(sent)) co_return;
      if (self->spec->log_heartbeat) LX_DEBUG(self->spec->log_target, "Sent heartbeat");
    }
  }

  // Where the client checks liveness: a tick event among the inbound ones
  // four times per liveness tick, so that a reader waiting for data also
  // looks at the clock without racing every receive against a timer.
  static asio::awaitable<void> liveness(std::shared_ptr<ConnState> self) {
    const auto period = std::chrono::duration_cast<clock::duration>(self->timings.liveness_tick) / 4;
    while (!self->exited) {
      self->liveness_timer.expires_after(period);
      boost::system::error_code ec;
      co_await self->liveness_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->exited) co_return;
      InboundEvent tick;
      tick.tick = true;
      (void)self->in.try_send(boost::system::error_code{}, std::move(tick));  // a full channel needs no tick
    }
  }

  Item decode(const std::string& payload, bool text) {
    Item item;
    auto decoded = spec->decode(payload);
    if (decoded) {
      item = std::move(decoded).value();
    } else if (text) {
      LX_DEBUG(kTarget, "Failed to deserialize message: " + decoded.error());
    }
    heard(payload, item);
    return item;
  }

  // What a data frame tells of the connection-time exchange: the login's
  // acceptance releases the subscription; anything but that and the
  // heartbeat's answers is an answer of the exchange. On the strand.
  void heard(std::string_view payload, const Item& item) {
    if (item && spec->logged_in && spec->logged_in(*item)) {
      logged_in = true;
      pause_timer.cancel();
      return;
    }
    if (spec->heartbeat_reply && spec->heartbeat_reply(payload, item)) return;
    answered.store(true, std::memory_order_relaxed);
  }

  // A message that the consumer must see itself: it tells of the connection.
  bool tells_of_connection(const UnifiedMessage& m) const {
    return (spec->refusal && spec->refusal(m)) || (spec->subscribed && spec->subscribed(m)) ||
           (spec->accepted && spec->accepted(m));
  }

  // Hands a message to `forward`, here on the strand; false when that
  // failed, which ends the connection.
  asio::awaitable<bool> hand_on(UnifiedMessage message) {
    forwarding = true;
    std::string failure;
    try {
      co_await forward(std::move(message));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    forwarding = false;
    touch();  // a reader that waited has not heard silence
    if (failure.empty() || released) co_return true;
    LX_DEBUG(kTarget, "Connection closed: a message could not be handed on: " + failure);
    note_end("a message could not be handed on: " + failure);
    co_return false;
  }

  static asio::awaitable<void> reader(std::shared_ptr<ConnState> self) {
    using K = wsc::Frame::Kind;
    // A let-go connection cancels a wait in `forward` (see release); what
    // follows it must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    while (true) {
      wsc::Frame frame = co_await self->ws->read();
      InboundEvent ev;
      switch (frame.kind) {
        case K::Text:
          LX_DEBUG(kTarget, "Received message: " + frame.data);
          ev.item = self->decode(frame.data, true);
          break;
        case K::Binary:
          LX_DEBUG(kTarget, "Received message: " + lx_core::fmt::lossy_utf8(frame.data));
          ev.item = self->decode(frame.data, false);
          break;
        case K::Close: {
          std::string text = "Connection closed (received CLOSE frame): ";
          if (frame.close_code) {
            text += frame.data + " (" + std::to_string(*frame.close_code) + ")";
          } else {
            text += "No reason";
          }
          LX_DEBUG(kTarget, text);
          if (!self->released) self->note_end(std::move(text));
          ev.end = true;
          break;
        }
        case K::Error:
          {
            std::string text = frame.too_large ? "Connection closed: a message exceeded " +
                                                     std::to_string(self->timings.max_message_size) + " bytes"
                                               : "Connection closed: " + frame.data;
            LX_DEBUG(kTarget, text);
            if (!self->released) self->note_end(std::move(text));
          }
          ev.end = true;
          break;
        case K::End:
          if (self->released) {
            LX_DEBUG(kTarget, "Connection closed");
          } else {
            LX_DEBUG(kTarget, "Connection closed unexpectedly");
            self->note_end("Connection closed unexpectedly");
          }
          ev.end = true;
          break;
      }
      // The frame counts as activity once its record is written: no record
      // of a frame comes after the activity it made.
      self->touch();
      if (ev.item && self->forward && !self->tells_of_connection(*ev.item)) {
        const bool taken = co_await self->hand_on(std::move(*ev.item));
        if (self->released) co_return;
        if (taken) continue;
        ev.item.reset();
        ev.end = true;
      }
      if (ev.end) self->exit();
      const bool end = ev.end;
      // Room in the channel takes the event at once, without a hand-over
      // through the pool. A full channel holds the reader here, and with it
      // the socket: the exchange's connection keeps the rest until the
      // consumer catches up.
      if (self->in.try_send(boost::system::error_code{}, std::move(ev))) {
        if (end) co_return;
        continue;
      }
      auto sent = co_await self->in.async_send(boost::system::error_code{}, std::move(ev),
                                               asio::as_tuple(asio::use_awaitable));
      if (end || std::get<0>(sent)) {
        self->exit();
        co_return;
      }
    }
  }
};

}  // namespace detail

asio::awaitable<lx_core::Result<void, Error>> QueueHandle::send(QueueEntry entry) const {
  if (!s_ || s_->exited) co_return lx_core::Err<Error>{Error::queue_send()};
  auto sent = co_await s_->out.async_send(boost::system::error_code{}, std::move(entry),
                                          asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) co_return lx_core::Err<Error>{Error::queue_send()};
  co_return lx_core::Result<void, Error>{};
}

OnConnect queue_all(std::vector<QueueEntry> entries) {
  return [entries = std::move(entries)](QueueHandle q) -> asio::awaitable<lx_core::Result<void, Error>> {
    for (const auto& e : entries) {
      auto sent = co_await q.send(e);
      if (!sent) co_return sent;
    }
    co_return lx_core::Result<void, Error>{};
  };
}

InboundStream::InboundStream(std::shared_ptr<detail::ConnState> s) : s_(std::move(s)) {}
InboundStream::~InboundStream() {
  if (s_) s_->release();
}

namespace {
// Nothing for a liveness tick; an empty item once the connection has ended.
std::optional<std::optional<Item>> event_of(boost::system::error_code ec, detail::InboundEvent ev) {
  if (ec || ev.end) return std::optional<Item>{};
  if (ev.tick) return std::nullopt;
  return std::optional<Item>(std::move(ev.item));
}
}  // namespace

asio::awaitable<std::optional<std::optional<Item>>> InboundStream::next_or_tick() {
  for (;;) {
    // An event already waiting is taken without a hand-over to another thread.
    std::optional<std::optional<std::optional<Item>>> ready;
    (void)s_->in.try_receive([&ready](boost::system::error_code ec, detail::InboundEvent ev) {
      ready.emplace(event_of(ec, std::move(ev)));
    });
    if (!ready) {
      auto received = co_await s_->in.async_receive(asio::as_tuple(asio::use_awaitable));
      ready.emplace(event_of(std::get<0>(received), std::move(std::get<1>(received))));
    }
    // While the reader waits for room, frames stay unread in the socket and
    // the clock of the last frame stands still. So a backlog is never taken
    // for silence: taking an item counts as activity, and a tick with
    // events behind it is passed over (the clock is looked at once they
    // have been taken).
    if (!*ready && s_->in.ready()) continue;
    if (*ready && **ready) s_->touch();
    co_return std::move(*ready);
  }
}

asio::awaitable<std::optional<Item>> InboundStream::next() {
  for (;;) {
    auto event = co_await next_or_tick();
    if (event) co_return std::move(*event);
  }
}

clock::time_point InboundStream::last_activity() const {
  if (s_->forwarding) return clock::now();
  return clock::time_point(clock::duration(s_->activity.load(std::memory_order_relaxed)));
}

bool InboundStream::answered() const { return s_->answered.load(std::memory_order_relaxed); }

std::string InboundStream::end_reason() const {
  std::string reason = s_->ended_because();
  return reason.empty() ? std::string("Connection closed unexpectedly") : reason;
}

namespace {

// `quiet`: the connection's course is told at debug (a refusal lasts, each
// attempt would tell the same).
asio::awaitable<lx_core::Result<Connection, Error>> open_connection(std::string address,
                                                                     std::shared_ptr<const ClientSpec> spec,
                                                                     OnConnect on_connect, Timings timings,
                                                                     Forward forward = {}, bool quiet = false) {
  const std::string shown = shown_address(*spec, address);
  const auto course = quiet ? lx_core::log::Level::Debug : lx_core::log::Level::Info;
  if (lx_core::log::enabled(course, kTarget)) lx_core::log::write(course, kTarget, "Connecting to " + shown + "...");
  wsc::ConnectOptions options;
  options.timeout = timings.connect_timeout;
  options.max_message_size = timings.max_message_size;
  auto opened = co_await wsc::WebSocket::connect(std::move(address), options);
  if (!opened) {
    const auto& e = opened.error();
    if (e.kind == wsc::ConnectError::Kind::Elapsed) co_return lx_core::Err<Error>{Error::elapsed()};
    if (e.kind == wsc::ConnectError::Kind::Rejected) co_return lx_core::Err<Error>{Error::refused(e.to_string(), e.status)};
    co_return lx_core::Err<Error>{Error::websocket(e.to_string())};
  }
  if (lx_core::log::enabled(course, kTarget)) lx_core::log::write(course, kTarget, "Connected to " + shown);
  auto state = std::make_shared<detail::ConnState>(std::move(opened).value(), spec, timings, std::move(forward));
  state->ws->on_control([raw = state.get()](wsc::Control kind, std::string_view payload) {
    // Pings are answered by the WebSocket layer, echoing the payload.
    LX_DEBUG(kTarget, std::string(kind == wsc::Control::Ping ? "Received PING frame: " : "Received PONG frame: ") +
                          lx_core::fmt::lossy_utf8(payload));
    raw->touch();  // after its record, as for data frames
  });
  // The first keep-alive goes at once, ahead of what the owner queues next
  // (a login that may wait for its answer); the heartbeat task sends the
  // others, one per period.
  state->out.try_send(boost::system::error_code{}, QueueEntry{spec->heartbeat_message, false, false});
  // The connection's records are of the run that opened it.
  const auto strand = lx_core::runtime::carrying_run(state->ws->executor());
  asio::co_spawn(strand, detail::ConnState::sender(state), asio::detached);
  asio::co_spawn(strand, detail::ConnState::heartbeat(state), asio::detached);
  asio::co_spawn(strand, detail::ConnState::reader(state),
                 asio::bind_cancellation_slot(state->stop_forward.slot(), asio::detached));
  if (spec->liveness_check) asio::co_spawn(strand, detail::ConnState::liveness(state), asio::detached);
  Connection conn{std::make_unique<InboundStream>(state), QueueHandle(state)};
  auto hooked = co_await on_connect(QueueHandle(state));
  // A connection that the exchange ended before its messages could be
  // queued is still handed over: what it sent first (pushes may come in
  // the same write as the handshake's answer) is read out before its end
  // counts as a lost connection.
  if (!hooked && !state->exited) co_return lx_core::Err<Error>{std::move(hooked).error()};
  if (!hooked) LX_DEBUG(kTarget, "Connection to " + shown + " ended before its messages were queued");
  co_return conn;
}

}  // namespace

asio::awaitable<lx_core::Result<Connection, Error>> websocket_conn(std::string address, const ClientSpec& spec,
                                                                    OnConnect on_connect, const Timings& timings) {
  co_return co_await open_connection(std::move(address), std::make_shared<const ClientSpec>(spec),
                                     std::move(on_connect), timings);
}

// ---------------------------------------------------------------- reconnecting stream

class ReconnectingStream::Impl {
 public:
  std::shared_ptr<const ClientSpec> spec;
  ReconnectNotice notice;
  SubscribedNotice subscribed_notice;
  Forward forward;
  bool subscribed = false;  // the subscription is confirmed on this connection
  Timings timings;
  Connection conn;
  std::string address;
  wsc::ReconnectBackoff backoff;
  clock::time_point connected_at{};
  clock::time_point subscribed_at{};
  std::shared_ptr<void> companion;  // released with the stream
  RefusalNotes refusals;

  void adopt(Connection c) {
    conn = std::move(c);
    connected_at = clock::now();
    subscribed = false;
    if (!spec->subscribed) mark_subscribed();
  }

  void mark_subscribed() {
    if (subscribed) return;
    subscribed = true;
    subscribed_at = clock::now();
    if (!spec->accepted) refusals.accepted(*spec);
    if (subscribed_notice) subscribed_notice();
  }

  // A record of the reconnection's course: info, or debug while a refusal
  // lasts (each attempt would tell the same).
  void course(const std::string& message) const {
    const auto level = refusals.lasting() ? lx_core::log::Level::Debug : lx_core::log::Level::Info;
    if (lx_core::log::enabled(level, spec->log_target)) lx_core::log::write(level, spec->log_target, message);
  }

  // The connection served long enough to count as a success: the attempts
  // that follow its end start a new back-off sequence.
  bool healthy() const { return subscribed && backoff.healthy(subscribed_at); }

  static std::string millis(clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  // The wait after a failed attempt; the next one waits longer. The
  // failure's own record is the report; the wait is told at info.
  asio::awaitable<void> back_off() {
    course(spec->announce_prefix + std::to_string(backoff.delay()) + " seconds");
    co_await backoff.back_off();
  }

  // " (<market>)": the stream a record is about.
  std::string of_market() const { return spec->market.empty() ? std::string() : " (" + spec->market + ")"; }

  // Replaces the connection; returns once a new one is up. After a healthy
  // connection the first attempt goes at once and the back-off starts over
  // (a listen key that expired after hours, a drop after a good run); a
  // connection that ended sooner (lost, refused, silent or unanswered) was
  // a failed attempt, so the next one waits its turn of the sequence.
  // The loss of a connection is one warning or error naming the stream's
  // market and the cause: here for a lost connection (`lost`, its cause),
  // or the record of the reason it was replaced. The steps behind it (the
  // socket's end, the sender's exit) are debug records, the reconnection's
  // course (its waits, its success) info records.
  asio::awaitable<void> episode(std::optional<std::string> lost) {
    if (lost) {
      LX_WARN(spec->log_target, spec->disconnected_text + " (" +
                                    (spec->market.empty() ? std::string() : spec->market + ": ") + *lost + ")");
    } else {
      course(spec->disconnected_text);
    }
    const bool served = healthy();
    conn.inbound.reset();  // the old connection ends here
    conn.queue = QueueHandle();
    if (served) {
      backoff.reset();
    } else {
      co_await back_off();
    }
    bool need_address = static_cast<bool>(spec->address);
    while (true) {
      lx_core::Result<Connection, Error> attempt = lx_core::Err<Error>{Error::elapsed()};
      bool address_ok = true;
      if (need_address) {
        auto fresh = co_await fresh_address(spec);
        if (fresh) {
          address = std::move(fresh).value();
          need_address = false;
        } else {
          address_ok = false;
          attempt = lx_core::Err<Error>{std::move(fresh).error()};
        }
      }
      if (address_ok) {
        attempt = co_await open_connection(address, spec, queue_all(spec->connect_messages()), timings, forward,
                                           refusals.lasting());
      }
      if (attempt) {
        if (spec->reconnected_text) course(*spec->reconnected_text);
        adopt(std::move(attempt).value());
        if (notice) notice();
        co_return;
      }
      if (attempt.error().kind == Error::Kind::LoginRefused) {
        refusals.refused(*spec, attempt.error().to_string());
      } else if (lx_core::log::enabled(spec->failure_level, spec->log_target))
        lx_core::log::write(spec->failure_level, spec->log_target,
                            "Failed to reconnect to " + spec->name + " WS: " + attempt.error().to_string() +
                                of_market() + "; next attempt in " + std::to_string(backoff.delay()) + " seconds");
      co_await back_off();
    }
  }

  // On a liveness tick with nothing behind it: whether the connection has
  // to go (silent, or its subscription unanswered). Where the exchange
  // answered something that did not read as the confirmation, the
  // subscription is taken as made.
  bool must_replace() {
    // The reader waits on the socket, so an old last activity means the
    // exchange has gone quiet.
    const auto quiet = clock::now() - conn.inbound->last_activity();
    if (quiet >= silence_limit(*spec, timings)) {
      LX_WARN(spec->log_target,
              spec->name + " WS has been silent for " + millis(quiet) + " ms; replacing the connection" + of_market());
      return true;
    }
    const auto up = clock::now() - connected_at;
    if (subscribed || up < timings.confirmation_wait) return false;
    if (!conn.inbound->answered()) {
      LX_WARN(spec->log_target, spec->name + " WS did not answer the subscription within " + millis(up) +
                                    " ms; replacing the connection" + of_market());
      return true;
    }
    LX_WARN(spec->log_target, spec->name + " WS gave no subscription confirmation within " + millis(up) +
                                  " ms; taking the subscription as made" + of_market());
    mark_subscribed();
    return false;
  }

  asio::awaitable<Item> next() {
    while (true) {
      auto ev = co_await conn.inbound->next_or_tick();
      if (!ev) {
        if (!must_replace()) continue;
        co_await episode(std::nullopt);
        co_return Item{};
      }
      if (!*ev) {
        co_await episode(conn.inbound->end_reason());
        co_return Item{};
      }
      Item item = std::move(**ev);
      if (item && spec->refusal) {
        if (auto reason = spec->refusal(*item)) {
          refusals.refused(*spec, *reason);
          co_await episode(std::nullopt);
          co_return Item{};
        }
      }
      if (item && !subscribed && spec->subscribed && spec->subscribed(*item)) mark_subscribed();
      if (item && spec->accepted && spec->accepted(*item)) refusals.accepted(*spec);
      co_return item;
    }
  }
};

ReconnectingStream::ReconnectingStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReconnectingStream::~ReconnectingStream() = default;

asio::awaitable<Item> ReconnectingStream::next() { return impl_->next(); }

asio::awaitable<lx_core::Result<std::unique_ptr<ReconnectingStream>, Error>> persistent_conn(
    std::shared_ptr<const ClientSpec> spec, ReconnectNotice notice, Timings timings, SubscribedNotice subscribed,
    Forward forward) {
  auto impl = std::make_unique<ReconnectingStream::Impl>();
  impl->spec = spec;
  impl->notice = std::move(notice);
  impl->subscribed_notice = std::move(subscribed);
  impl->forward = std::move(forward);
  impl->timings = timings;
  impl->backoff = wsc::ReconnectBackoff(backoff_rule(*spec, timings));
  auto address = co_await fresh_address(spec);
  if (!address) co_return lx_core::Err<Error>{std::move(address).error()};
  impl->address = std::move(address).value();
  auto first = co_await open_connection(impl->address, spec, queue_all(spec->connect_messages()), timings, impl->forward);
  if (!first) co_return lx_core::Err<Error>{std::move(first).error()};
  impl->adopt(std::move(first).value());
  if (spec->start_companion) impl->companion = spec->start_companion();
  co_return std::make_unique<ReconnectingStream>(std::move(impl));
}

}  // namespace exchanges_ws::connector
