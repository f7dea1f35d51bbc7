// The exchange trader's order-update subscription: the keys-file watcher and
// one task per order stream.

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "exchanges_ws/lib.hpp"

#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/exchange/exchange_shared.hpp"
#include "orvane/trader/keys/keys_file.hpp"

namespace orvane::trader::exchange_trader {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using entities::CredentialsKind;
using lx_core::Unit;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

std::string member(Exchange e) { return std::string(entities::debug_name(e)); }

const char* start_message(CredentialsKind kind) {
  switch (kind) {
    case CredentialsKind::BybitLinear:
      return "Creating bybit client";
    case CredentialsKind::BinanceLinear:
      return "Creating binance client";
    case CredentialsKind::OkxLinear:
      return "Creating okx client";
    case CredentialsKind::BitgetLinear:
      return "Creating bitget client";
    default:
      return "Creating zoomex client";
  }
}

asio::awaitable<void> stream_task(StreamRunner run, StreamClientSettings settings, OrderPushSender updates,
                                  SignalSender refresh, lx_core::sync::OneShotReceiver<Exchange> stop,
                                  std::shared_ptr<const SymbolInfoMap> symbols, std::shared_ptr<std::atomic<bool>> ended,
                                  lx_core::sync::OneShotSender<Unit> done) {
  struct MarkEnded {
    std::shared_ptr<std::atomic<bool>> flag;
    lx_core::sync::OneShotSender<Unit> done;
    ~MarkEnded() {
      flag->store(true);
      done.drop();
    }
  } mark{std::move(ended), std::move(done)};
  LX_INFO(kTarget, start_message(settings.kind));
  co_await run(std::move(settings), std::move(updates), std::move(refresh), std::move(stop), std::move(symbols));
}

// A market met in the file that has no REST client yet gets one, with its
// symbol information, and a trader state (or, when candles made one already,
// the symbol information in it). The client is built before any lock is
// taken. False when it could not be built: the next pass tries again.
asio::awaitable<bool> ensure_market(const Handles& h, const ExchangeCredentials& entry) {
  const Exchange key = entry.exchange();
  const RestClient existing = co_await client_of(h.rest, key);
  if (existing) co_return true;
  auto made = co_await h.seams.make_client(entry, lx_core::cache::make_in_memory_cache(1000));
  if (!made) {
    LX_ERROR(kTarget, "Failed creating an exchange rest client: " + made.error().to_string());
    co_return false;
  }
  RestClient client = std::move(made).value();
  auto infos = co_await all_symbol_info(key, *client);
  if (!infos) {
    LX_ERROR(kTarget, infos.error().to_string());
    co_return false;
  }
  auto shared_infos = std::make_shared<const SymbolInfoMap>(std::move(infos).value());
  LX_DEBUG(kTarget, "Attempting to acquire trader state");
  {
    auto g = co_await h.state->write();
    auto it = g->find(key);
    if (it == g->end()) it = g->emplace(key, blank_trader_state({})).first;
    it->second.symbol_info = std::move(shared_infos);
  }
  LX_DEBUG(kTarget, "Dropped trader state");
  LX_DEBUG(kTarget, "Attempting to acquire rest clients");
  {
    auto g = co_await h.rest->write();
    (*g)[key] = std::move(client);
  }
  LX_DEBUG(kTarget, "Dropped rest clients");
  co_return true;
}

asio::awaitable<std::shared_ptr<const SymbolInfoMap>> stream_symbols(const Handles& h, Exchange key) {
  // OKX order events are converted with the OKX linear market's symbols.
  if (key != Exchange::OkxLinear) co_return nullptr;
  auto g = co_await h.state->read();
  const auto it = g->find(Exchange::OkxLinear);
  co_return it == g->end() ? nullptr : it->second.symbol_info;
}

asio::awaitable<void> subscription_passes(Handles h, BroadcastReceiver<Unit> stop_rx, SignalSender refresh) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  SubscriptionState st;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += h.seams.keys_file_period;
    co_await subscription_pass(h, stop_rx, refresh, st);
  }
}

// The keys-file watcher: once the previous stop has ended every stream, a
// pass at once and then every period, until `session` ends it.
asio::awaitable<void> subscription_task(Handles h, BroadcastReceiver<Unit> stop_rx, SignalSender refresh,
                                        BroadcastReceiver<Unit> session, lx_core::sync::OneShotReceiver<Unit> settled,
                                        lx_core::sync::OneShotSender<Unit> done) {
  (void)co_await settled.recv();
  // Built apart from the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  auto passes = subscription_passes(std::move(h), std::move(stop_rx), std::move(refresh));
  auto ended = session.recv();
  (void)co_await (std::move(passes) || std::move(ended));
  done.drop();
}

// Stops the streams once the watcher has ended: each is told to stop as a
// removal and waited for, and then the passes begun before the stop, all in
// `kStreamStopWait` at most.
constexpr std::chrono::seconds kStreamStopWait{5};

// Whether `wait` ended before `deadline`; it is cut short otherwise.
asio::awaitable<bool> before(asio::awaitable<void> wait, asio::steady_timer& deadline) {
  auto late = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(wait) || std::move(late));
  co_return first.index() == 0;
}

asio::awaitable<void> until_received(lx_core::sync::OneShotReceiver<Unit> rx) { (void)co_await rx.recv(); }

// Every pass that holds the gate has ended.
asio::awaitable<void> passes_ended(std::shared_ptr<Subscription> s) {
  co_await s->passes.lock();
  s->passes.unlock();
}

void not_ended(const std::string& what) {
  LX_WARN(kTarget, what + " has not ended " + std::to_string(kStreamStopWait.count()) +
                       " s after it was told to stop");
}

// How long after its stop began a stopped run waits for the database to hold
// what it knows (another process may hold its write lock, or the disk be
// full or slow: the changes are then kept in this process and written
// later, as at any time). The wait counts from the stop, so streams slow to
// end and a slow disk together keep the process no longer; the last pass
// still gets kKeptLastPass however late it comes.
constexpr std::chrono::milliseconds kKeptWriteWait{5000};
constexpr std::chrono::milliseconds kKeptLastPass{250};

// What became of the orders the stopped run kept (`kept`), as the disk
// holds them once the store has written or given up: those on it are there
// for the next run.
std::string kept_line(const KeptOrders& store, const std::vector<KeptOrder>& kept, bool all_written) {
  const std::size_t lacking = all_written ? 0 : std::min(store.not_on_disk(kept), kept.size());
  std::string line = std::to_string(kept.size()) + " order(s) of the run have not been seen to end; ";
  if (lacking == kept.size()) return line + "they are not written to " + store.file() + " yet";
  const std::string there = " kept in " + store.file() + " for the next run, which tells what became of them";
  if (lacking == 0) return line + "they are" + there;
  return line + std::to_string(kept.size() - lacking) + " of them are" + there + ", and " + std::to_string(lacking) +
         " are not written there yet";
}

// Once `store` has written every change made so far, or `until` has passed
// (kKeptLastPass at the least): says where the orders the run kept
// (`kept`) are, and a warning names what it could not write and where; the
// wait is a thread's of its own, not the pool's, whose lines are the run's.
asio::awaitable<void> written(std::shared_ptr<KeptOrders> store, std::vector<KeptOrder> kept,
                              std::chrono::steady_clock::time_point until) {
  auto [tx, rx] = lx_core::sync::oneshot<Unit>();
  std::thread([store = std::move(store), kept = std::move(kept), until, tx = std::move(tx),
               run = lx_core::log::current_run()]() mutable {
    const lx_core::log::RunScope scope(std::move(run));
    // The look at what the database lacks (kLookWait at most) within the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) -
                      KeptOrders::kLookWait;
    const bool all_written = store->flush(std::max(left, kKeptLastPass));
    if (!kept.empty()) LX_INFO(kTarget, kept_line(*store, kept, all_written));
    if (!all_written) {
      const std::string after = "The run has stopped, and " +
                                lx_core::utils::time::seconds_text(std::chrono::steady_clock::now() -
                                                                   (until - kKeptWriteWait)) +
                                " after its stop ";
      if (const std::string unwritten = store->unwritten(); !unwritten.empty())
        LX_WARN(kTarget, after + unwritten);
      else if (const std::string stuck = store->stuck_call(); !stuck.empty())
        // Nothing the next run needs is missing there, but the stop waited.
        LX_WARN(kTarget, after + stuck + ": it is left to the process's end; " + store->file() +
                             " holds every order and end of the run, which name this process as theirs until it "
                             "is written or the process ends");
    }
    (void)tx.send(Unit{});
  }).detach();
  (void)co_await rx.recv();
}

// Every order the stopped run follows whose end it has not seen, kept in
// the kept-orders file for the next run of the keys file, which tells what
// became of it: a placement whose outcome is still unknown, and every order
// placed, taken over or found whose end was not reported (a fill made while
// its stream was down, say, which no push told). Once the streams and the
// refresh passes have ended nothing more of the run's orders is learnt, so
// the orders kept are all it did not see end. An order the trader asks for
// after its cancel is in the file already, with the end it told.
// The trader's own next run follows them again (OrderStreams::restart).
asio::awaitable<std::vector<KeptOrder>> keep_unended(const Handles& h, KeptOrders& store) {
  std::set<OrderKey> seen;
  std::vector<KeptOrder> kept;
  auto keep = [&](const OrderKey& key, const CurrencyPair& symbol, const std::string& exchange_id, double size) {
    if (key.id.empty() || h.reports->ended(key) || h.unconfirmed->contains(key) || h.questions->contains(key) ||
        !seen.insert(key).second)
      return;
    kept.push_back(KeptOrder{key.exchange, symbol, key.id, exchange_id, size, std::nullopt});
  };
  {
    auto g = co_await h.active_orders->read();
    for (const auto& o : *g)
      if (o.state_unknown) keep(key_of(o), o.symbol, o.exchange_order_id, o.params.quantity);
  }
  for (const auto& t : h.reports->tracked()) keep(key_of(t), t.symbol, t.exchange_order_id, t.size);
  store.keep_all(kept_owner(h), kept);
  // The run has stopped: what it kept is no longer this process's alone,
  // and another process's run may take it over.
  store.mark_run(kept_owner(h));
  co_return kept;
}

// Runs apart from the trader's tasks: the trader's end, which ends its
// streams, does not cut the wait for them short.
asio::awaitable<void> stop_streams(Handles h, lx_core::sync::OneShotReceiver<Unit> watcher_done,
                                   lx_core::sync::OneShotSender<Unit> settled) {
  const auto stop_began = std::chrono::steady_clock::now();
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(kStreamStopWait);
  // A watcher held up by a request cannot start a stream once it is told to
  // stop: the streams it started are stopped without waiting for it.
  if (!co_await before(until_received(std::move(watcher_done)), deadline)) not_ended("The keys-file watcher");
  std::vector<std::pair<Exchange, StreamHandle>> handles;
  {
    auto ws = co_await h.ws_connections->write();
    for (auto& [key, handle] : *ws) handles.emplace_back(key, std::move(handle));
    ws->clear();
  }
  if (!handles.empty()) LX_INFO(kTarget, "Stopping the order streams: the run has ended");
  for (auto& [key, handle] : handles) (void)handle.stop.send(key);
  for (auto& [key, handle] : handles) {
    if (!co_await before(until_received(std::move(handle.done)), deadline)) {
      not_ended("The order stream of " + member(key));
      break;
    }
  }
  if (!co_await before(passes_ended(h.subscription), deadline)) not_ended("The active-order refresh");
  if (h.kept_orders) {
    std::vector<KeptOrder> kept = co_await keep_unended(h, *h.kept_orders);
    co_await written(h.kept_orders, std::move(kept), stop_began + kKeptWriteWait);
  }
  settled.drop();
}

}  // namespace

std::optional<StreamClientSettings> stream_settings(const ExchangeCredentials& entry) {
  StreamClientSettings s;
  s.kind = entry.kind();
  s.exchange = entry.exchange();
  s.api_key = entry.api_key();
  s.api_secret = entry.api_secret();
  s.testnet = entry.environment() != entities::Environment::Mainnet;
  s.credentials = entry;
  switch (entry.kind()) {
    case CredentialsKind::BybitLinear:
    case CredentialsKind::ZoomexLinear:
    case CredentialsKind::ZoomexCopyTrade:
      s.topic = "order.linear";
      break;
    case CredentialsKind::BinanceLinear:
      s.topic = "ORDER_TRADE_UPDATE";
      break;
    case CredentialsKind::OkxLinear:
      s.topic = "orders";
      s.passphrase = *entry.api_passphrase();
      break;
    case CredentialsKind::BitgetLinear:
      s.topic = "order.linear";
      s.passphrase = *entry.api_passphrase();
      break;
    default:
      return std::nullopt;
  }
  return s;
}

StreamRunner no_stream_runner() {
  return [](StreamClientSettings client, OrderPushSender, SignalSender, lx_core::sync::OneShotReceiver<Exchange> stop,
            std::shared_ptr<const SymbolInfoMap>) -> asio::awaitable<void> {
    LX_WARN(kTarget, member(client.exchange) + " has no order stream yet: its order events are not received");
    auto got = co_await stop.recv();
    LX_INFO(kTarget, "Removing connection for " + (got ? member(*got) : std::string("a closed stream")));
  };
}

StreamRunner exchange_stream_runner() {
  return [](StreamClientSettings settings, OrderPushSender updates, SignalSender reconnected,
            lx_core::sync::OneShotReceiver<Exchange> stop,
            std::shared_ptr<const SymbolInfoMap> symbols) -> asio::awaitable<void> {
    std::optional<exchanges_ws::Client> client;
    if (settings.credentials) client = exchanges_ws::client_from_credentials(*settings.credentials);
    if (!client) {
      co_await no_stream_runner()(std::move(settings), std::move(updates), std::move(reconnected), std::move(stop),
                                  std::move(symbols));
      co_return;
    }
    auto [removal_tx, removal_rx] = exchanges_ws::removal_channel();
    // Waits while the run's order-update task has no room: the stream then
    // stops reading, and the exchange's connection holds the rest.
    exchanges_ws::PacedSink sink =
        [updates = std::move(updates)](const entities::UnifiedOrderUpdate& update) -> asio::awaitable<bool> {
      auto sent = co_await updates.send_waiting(update);
      co_return sent.has_value();
    };
    // The active orders are refreshed after each reconnection, and again once
    // each connection's subscription is confirmed: the strategy runs from
    // the start, and an exchange may take a while to subscribe a new
    // connection (Bybit's comes about a second after the login), so orders
    // placed before then, and their fills, had no stream to report them.
    exchanges_ws::SubscribedNotice subscribed = [reconnected] { (void)reconnected.send(); };
    exchanges_ws::ReconnectNotice notice = [reconnected = std::move(reconnected)] { (void)reconnected.send(); };
    // `stop` becomes the stream's removal: its value is passed on, and a
    // stop dropped unsent drops the removal sender with it.
    auto forward_stop = [](lx_core::sync::OneShotReceiver<Exchange> stopped,
                           exchanges_ws::RemovalSender removal) -> asio::awaitable<void> {
      auto got = co_await stopped.recv();
      if (got) removal.send(*got);
    };
    co_await (exchanges_ws::handle_stream(std::move(*client), std::move(sink), std::move(removal_rx),
                                          std::move(symbols), std::move(notice), {}, std::move(subscribed)) &&
              forward_stop(std::move(stop), std::move(removal_tx)));
  };
}

asio::awaitable<void> subscription_pass(const Handles& h, const BroadcastReceiver<Unit>& stop_rx,
                                        const SignalSender& refresh, SubscriptionState& st) {
  std::optional<std::string> exposure;
  auto loaded = load_exchange_keys(*h.exchange_keys_path, &exposure);
  // A file that did not open says nothing of its mode: what was told of
  // the path stands until a file opens there again.
  const bool opened = loaded || loaded.error().kind != KeysFileError::Kind::Open;
  if (opened && exposure_to_tell(*h.exchange_keys_path, exposure, false)) LX_WARN(kTarget, *exposure);
  const std::string reads_again = "The exchange-keys file " + *h.exchange_keys_path + " reads again";
  if (!loaded) {
    // The kind of failure, where, and the system's reason; never the text:
    // the file holds secrets.
    const auto& e = loaded.error();
    const char* what = e.kind == KeysFileError::Kind::Parse      ? "parse"
                       : e.kind == KeysFileError::Kind::Repeated ? "use"
                                                                 : "read";
    // A refusal of the text names the file itself.
    const bool unopened = e.kind == KeysFileError::Kind::Open || e.kind == KeysFileError::Kind::Read;
    const std::string why = e.kind == KeysFileError::Kind::Open   ? "cannot open it: " + e.text
                            : e.kind == KeysFileError::Kind::Read ? "cannot read it: " + e.text
                                                                  : e.text;
    std::string problem = std::string("Could not ") + what + " the exchange-keys file" +
                          (unopened ? " " + *h.exchange_keys_path : std::string()) +
                          ", keeping the running streams: " + why;
    st.unreadable.note(kTarget, std::move(problem), reads_again);
    co_return;
  }
  st.unreadable.note(kTarget, std::nullopt, reads_again);
  auto ws = co_await h.ws_connections->write();
  std::vector<Exchange> previous;
  for (const auto& [key, handle] : *ws) previous.push_back(key);
  std::vector<Exchange> current;
  for (const auto& entry : *loaded) {
    if (auto conflict = environment_conflict(h.environments, entry.environment())) {
      if (st.refused.emplace(entry.kind(), entry.environment()).second)
        LX_ERROR(kTarget, *conflict + " Skipping the " + std::string(entities::kind_name(entry.kind())) +
                              " entry of the exchange-keys file " + *h.exchange_keys_path + ".");
      continue;
    }
    auto settings = stream_settings(entry);
    if (!settings) {
      if (st.reported.insert(entry.kind()).second)
        LX_INFO(kTarget, std::string(entities::kind_name(entry.kind())) + " has no order stream; its entry is skipped");
      continue;
    }
    const Exchange key = settings->exchange;
    current.push_back(key);
    if (const auto it = ws->find(key); it != ws->end()) {
      if (!it->second.ended->load()) continue;  // a running stream is left alone
      LX_WARN(kTarget, "The order stream of " + member(key) + " ended; restarting it");
      ws->erase(it);
    }
    if (!co_await ensure_market(h, entry)) continue;
    auto [stop_tx, stop_rx_one] = lx_core::sync::oneshot<Exchange>();
    auto [done_tx, done_rx] = lx_core::sync::oneshot<Unit>();
    StreamHandle handle;
    handle.stop = std::move(stop_tx);
    handle.done = std::move(done_rx);
    auto ended = handle.ended;
    ws->emplace(key, std::move(handle));
    auto symbols = co_await stream_symbols(h, key);
    spawn_trader_task(stop_rx, stream_task(h.seams.run_stream, std::move(*settings),
                                           OrderPushSender(*h.order_update_tx, h.reports), refresh,
                                           std::move(stop_rx_one), std::move(symbols), std::move(ended),
                                           std::move(done_tx)));
  }
  for (const Exchange key : previous) {
    if (std::find(current.begin(), current.end(), key) != current.end()) continue;
    LX_WARN(kTarget, "Removing " + member(key));
    auto it = ws->find(key);
    if (it == ws->end()) continue;
    StreamHandle handle = std::move(it->second);
    ws->erase(it);
    (void)handle.stop.send(key);
  }
}

asio::awaitable<void> run_pass(const Handles& h, asio::awaitable<void> pass) {
  Subscription& s = *h.subscription;
  co_await s.passes.lock_shared();
  struct Release {
    lx_core::sync::RwGate& gate;
    ~Release() { gate.unlock_shared(); }
  } release{s.passes};
  bool paused = false;
  std::optional<BroadcastReceiver<Unit>> session;
  {
    std::lock_guard g(s.mu);
    paused = s.paused.load();
    if (s.running) session = s.stop_tx.subscribe();
  }
  if (paused) co_return;
  if (!session) {
    co_await std::move(pass);
    co_return;
  }
  auto ended = session->recv();
  (void)co_await (std::move(pass) || std::move(ended));
}

void start_subscription(const Handles& h, const BroadcastReceiver<Unit>& stop_rx,
                        std::optional<SignalSender> refresh) {
  Subscription& s = *h.subscription;
  std::lock_guard g(s.mu);
  s.paused = false;
  if (!h.exchange_keys_path) return;
  if (refresh) {
    s.refresh = std::move(*refresh);
    s.subscribed = true;
  }
  if (s.running || !s.subscribed) return;
  s.running = true;
  auto [session_tx, session_rx] = broadcast_channel<Unit>(1);
  auto [done_tx, done_rx] = lx_core::sync::oneshot<Unit>();
  s.stop_tx = std::move(session_tx);
  s.watcher_done = std::move(done_rx);
  spawn_trader_task(stop_rx, subscription_task(h, stop_rx.resubscribe(), s.refresh, std::move(session_rx),
                                               s.settled, std::move(done_tx)));
}

lx_core::sync::OneShotReceiver<Unit> stop_subscription(const Handles& h) {
  Subscription& s = *h.subscription;
  std::lock_guard g(s.mu);
  s.paused = true;
  if (!s.running) return s.settled;
  s.running = false;
  (void)s.stop_tx.send(Unit{});
  s.stop_tx = BroadcastSender<Unit>{};
  auto [settled_tx, settled_rx] = lx_core::sync::oneshot<Unit>();
  s.settled = settled_rx;
  spawn_detached_task(stop_streams(h, s.watcher_done, std::move(settled_tx)));
  return settled_rx;
}

}  // namespace orvane::trader::exchange_trader
