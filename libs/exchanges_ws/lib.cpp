#include "exchanges_ws/lib.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/runtime/runtime.hpp"

namespace exchanges_ws {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using lx_core::domain::exchanges::entities::CredentialsKind;
using lx_core::domain::exchanges::entities::Environment;

std::optional<Client> client_from_credentials(const ExchangeCredentials& credentials) {
  connector::ConnectionOptions options;
  options.api_key = credentials.api_key();
  options.api_secret = credentials.api_secret();
  options.testnet = credentials.environment() != Environment::Mainnet;
  switch (credentials.kind()) {
    case CredentialsKind::OkxLinear:
      if (const auto* p = credentials.api_passphrase()) options.api_passphrase = *p;
      options.topics = {"orders"};
      return Client(okx::client::OkxClient{std::move(options)});
    case CredentialsKind::BybitLinear:
      options.topics = {"order.linear"};
      return Client(bybit::client::BybitClient{std::move(options)});
    case CredentialsKind::ZoomexLinear:
    case CredentialsKind::ZoomexCopyTrade:
      options.topics = {"order.linear"};
      return Client(zoomex::client::ZoomexClient{std::move(options)});
    case CredentialsKind::BinanceLinear:
      options.topics = {"ORDER_TRADE_UPDATE"};
      return Client(binance::client::BinanceClient{std::move(options), lx_core::client::rest::create_client(), {}});
    case CredentialsKind::BitgetLinear:
      if (const auto* p = credentials.api_passphrase()) options.api_passphrase = *p;
      return Client(bitget::client::BitgetClient{std::move(options)});
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------- removal

namespace detail {
// The removal is kept here, not only in the channel: a wait cancelled in the
// same instant as the removal arrives would otherwise lose it. Closing the
// channel wakes the waiter.
struct RemovalState {
  explicit RemovalState(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::mutex mutex;
  bool ended = false;
  std::optional<Exchange> removed;

  void end(std::optional<Exchange> exchange) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      removed = exchange;
    }
    channel.close();
  }
  std::optional<std::optional<Exchange>> state() {
    std::lock_guard lock(mutex);
    if (!ended) return std::nullopt;
    return removed;
  }
};
}  // namespace detail

RemovalSender::RemovalSender(std::shared_ptr<detail::RemovalState> s) : s_(std::move(s)) {}
RemovalSender& RemovalSender::operator=(RemovalSender&& o) noexcept {
  if (this != &o) {
    if (s_) s_->end(std::nullopt);
    s_ = std::move(o.s_);
  }
  return *this;
}
RemovalSender::~RemovalSender() {
  if (s_) s_->end(std::nullopt);
}
void RemovalSender::send(Exchange exchange) {
  if (!s_) return;
  s_->end(exchange);
  s_.reset();
}

asio::awaitable<std::optional<Exchange>> RemovalReceiver::wait() {
  while (!s_->state()) {
    // Only the close comes through; a cancelled wait returns to the caller.
    auto received = co_await s_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received) == asio::error::operation_aborted && !s_->state()) break;
  }
  auto state = s_->state();
  co_return state ? *state : std::nullopt;
}

std::optional<std::optional<Exchange>> RemovalReceiver::poll() const { return s_->state(); }

std::pair<RemovalSender, RemovalReceiver> removal_channel() {
  auto s = std::make_shared<detail::RemovalState>(lx_core::runtime::executor());
  return {RemovalSender(s), RemovalReceiver(s)};
}

// ---------------------------------------------------------------- subscription

namespace {

std::shared_ptr<const connector::ClientSpec> spec_of(const Client& client) {
  return std::visit([](const auto& c) { return spec(c); }, client);
}

asio::awaitable<void> forward(const UnifiedOrderUpdate& update, const PacedSink& sink) {
  const bool taken = co_await sink(update);
  // A wait for room cut short by the account's removal is no failure.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (!taken) {
    LX_ERROR(kTarget, "Failed to forward UnifiedOrderUpdate to channel err: SendError(" +
                          lx_core::domain::exchanges::entities::debug_string(update) + ")");
  }
}

// One pushed order: converted and handed to the trader, or skipped with an
// error when it does not convert.
template <class Record, class Convert>
asio::awaitable<void> deliver_one(std::string_view exchange, Record& record, const Convert& convert,
                                  const PacedSink& sink) {
  LX_DEBUG(kTarget, "raw ws = " + debug_string(record));  // the exchange's own form
  auto update = convert(std::move(record));
  if (!update) {
    LX_ERROR(kTarget, "Skipped a " + std::string(exchange) + " order that could not be converted: " + update.error().debug());
    co_return;
  }
  co_await forward(*update, sink);
}

asio::awaitable<void> dispatch_okx(okx::models::Message& okx_message, const PacedSink& sink,
                                   const SymbolInfoHandle& symbols) {
  auto* push = std::get_if<okx::models::Response>(&okx_message);
  if (push == nullptr) co_return;
  for (auto& order : push->data) {
    LX_DEBUG(kTarget, "raw ws = " + okx::models::debug_string(order));
    if (!symbols) {
      LX_ERROR(kTarget, "OKX Linear requires symbol info");
      continue;
    }
    auto update = okx::client::into_unified(std::move(order), push->arg, *symbols);
    if (!update) {
      LX_ERROR(kTarget, "Skipped an OKX order that could not be converted: " + update.error().debug());
      continue;
    }
    co_await forward(*update, sink);
  }
}

// Bybit's messages, also spoken by Zoomex: the updates carry `exchange`.
asio::awaitable<void> dispatch_bybit(bybit::models::Message& message, const bybit::client::Venue& venue,
                                     Exchange exchange, const PacedSink& sink) {
  auto* response = std::get_if<bybit::models::Response>(&message);
  if (response == nullptr) co_return;
  auto& push = std::get<bybit::models::Order>(*response);
  const auto convert = [exchange](bybit::models::BybitOrder o) { return bybit::client::into_unified(std::move(o), exchange); };
  for (auto& order : push.data) co_await deliver_one(venue.name, order, convert, sink);
}

// One order per event; its update time is the event's.
asio::awaitable<void> dispatch_binance(binance::models::Message& message, const PacedSink& sink) {
  auto* response = std::get_if<binance::models::Response>(&message);
  auto* event = response != nullptr ? std::get_if<binance::models::Order>(response) : nullptr;
  if (event == nullptr) co_return;
  if (!event->order.value) {
    LX_WARN(kTarget, "Skipped a Binance order that could not be read: " + event->order.error->to_string());
    co_return;
  }
  const auto event_time = event->event_time;
  const auto convert = [event_time](binance::models::OrderChangesPayload o) {
    return binance::models::into_unified(std::move(o), event_time);
  };
  co_await deliver_one("Binance", *event->order.value, convert, sink);
}

asio::awaitable<void> dispatch_bitget(bitget::models::Message& message, const PacedSink& sink) {
  auto* response = std::get_if<bitget::models::Response>(&message);
  if (response == nullptr) co_return;
  auto& push = std::get<bitget::models::Order>(*response);
  for (auto& order : push.data) co_await deliver_one("Bitget", order, bitget::models::into_unified, sink);
}

asio::awaitable<void> dispatch(UnifiedMessage message, const PacedSink& sink, const SymbolInfoHandle& symbols) {
  if (auto* okx_message = std::get_if<okx::models::Message>(&message)) {
    co_await dispatch_okx(*okx_message, sink, symbols);
  } else if (auto* bybit_message = std::get_if<bybit::models::Message>(&message)) {
    co_await dispatch_bybit(*bybit_message, bybit::client::kBybit, Exchange::BybitLinear, sink);
  } else if (auto* zoomex_message = std::get_if<zoomex::models::Message>(&message)) {
    co_await dispatch_bybit(zoomex_message->message, zoomex::client::kZoomex, Exchange::ZoomexLinear, sink);
  } else if (auto* binance_message = std::get_if<binance::models::Message>(&message)) {
    co_await dispatch_binance(*binance_message, sink);
  } else if (auto* bitget_message = std::get_if<bitget::models::Message>(&message)) {
    co_await dispatch_bitget(*bitget_message, sink);
  }
}

// The stream's owner let it go: the normal end of a stream, said at info.
std::string removal_text(const std::optional<Exchange>& removed) {
  if (!removed) return "Removing connection for Err(RecvError)";
  return "Removing connection for Ok(" + std::string(lx_core::domain::exchanges::entities::debug_name(*removed)) +
         ")";
}

// Hands every item of the stream on; ends only when cancelled.
// The next message is read only once this one's updates have been taken.
// (With a forwarder the stream's readers hand the pushes on themselves, and
// the stream yields what tells of its connections only.)
asio::awaitable<void> forward_all(connector::ReconnectingStream& stream, const PacedSink& sink,
                                  const SymbolInfoHandle& symbols) {
  for (;;) {
    Item item = co_await stream.next();
    if (item) co_await dispatch(std::move(*item), sink, symbols);
  }
}

}  // namespace

asio::awaitable<lx_core::Result<std::unique_ptr<connector::ReconnectingStream>, error::Error>> subscribe_order_update(
    const Client& client, ReconnectNotice notice, connector::Timings timings, SubscribedNotice subscribed) {
  co_return co_await connector::persistent_conn(spec_of(client), std::move(notice), timings, std::move(subscribed));
}

asio::awaitable<void> handle_stream(Client client, UpdateSink sink, RemovalReceiver removal, SymbolInfoHandle symbols,
                                    ReconnectNotice notice, connector::Timings timings,
                                    SubscribedNotice subscribed) {
  PacedSink paced = [sink = std::move(sink)](const UnifiedOrderUpdate& update) -> asio::awaitable<bool> {
    const bool taken = sink(update);
    co_return taken;
  };
  co_await handle_stream(std::move(client), std::move(paced), std::move(removal), std::move(symbols),
                         std::move(notice), timings, std::move(subscribed));
}

asio::awaitable<void> handle_stream(Client client, PacedSink sink, RemovalReceiver removal, SymbolInfoHandle symbols,
                                    ReconnectNotice notice, connector::Timings timings,
                                    SubscribedNotice subscribed) {
  const auto spec = spec_of(client);
  // Each pushed order is converted and handed to the trader by the reader of
  // its connection, where it was read: no hand-over to this task's strand.
  Forward hand_on = [sink, symbols](UnifiedMessage message) -> asio::awaitable<void> {
    co_await dispatch(std::move(message), sink, symbols);
  };
  std::unique_ptr<connector::ReconnectingStream> stream;
  // The first connection: retried with the capped back-off until it is up
  // or the account is removed.
  lx_core::client::ws::ReconnectBackoff backoff(connector::backoff_rule(*spec, timings));
  // A refused key is told once, not at every attempt.
  connector::RefusalNotes refusals;
  while (!stream) {
    auto r = co_await (removal.wait() || connector::persistent_conn(spec, notice, timings, subscribed, hand_on));
    if (r.index() == 0) {
      LX_INFO(kTarget, removal_text(std::get<0>(r)));
      co_return;
    }
    auto opened = std::move(std::get<1>(r));
    if (opened) {
      refusals.accepted(*spec);
      stream = std::move(opened).value();
      break;
    }
    // An attempt cut by the stream's removal (the run stopping) is that
    // removal, not a failure to retry.
    if (auto state = removal.poll()) {
      LX_INFO(kTarget, removal_text(*state));
      co_return;
    }
    if (opened.error().kind == error::Error::Kind::Unsupported) {
      LX_ERROR(kTarget, "No order stream for this " + (spec->market.empty() ? std::string("account") : spec->market) +
                            " account: " + opened.error().to_string());
      LX_INFO(kTarget, removal_text(co_await removal.wait()));
      co_return;
    }
    if (opened.error().kind == error::Error::Kind::LoginRefused) {
      refusals.refused(*spec, opened.error().to_string());
    } else {
      LX_ERROR(kTarget, "Failed to connect to " + spec->name + " WS: " + opened.error().to_string() +
                            (spec->market.empty() ? std::string() : " (" + spec->market + ")") + "; retrying in " +
                            std::to_string(backoff.delay()) + " seconds");
    }
    auto waited = co_await (removal.wait() || backoff.back_off());
    if (waited.index() == 0) {
      LX_INFO(kTarget, removal_text(std::get<0>(waited)));
      co_return;
    }
  }

  // A removal that came while the connection was being opened.
  if (auto state = removal.poll()) {
    LX_INFO(kTarget, removal_text(*state));
    co_return;
  }
  // One race for the life of the stream, not one per message: a race spawns
  // its branches and hands the winner over between threads, which every
  // update would pay for.
  auto r = co_await (removal.wait() || forward_all(*stream, sink, symbols));
  LX_INFO(kTarget, removal_text(std::get<0>(r)));
}

}  // namespace exchanges_ws
