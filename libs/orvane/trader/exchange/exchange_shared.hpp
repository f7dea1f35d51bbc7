#pragma once
// What the exchange trader's sources and tasks share (internal): the
// handles every task holds, the orders whose end is still asked for, the
// keys-file watcher's state and the helpers of its calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/log/lasting_fault.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/exchange/order_faults.hpp"
#include "orvane/trader/exchange/order_key.hpp"
#include "orvane/trader/exchange/order_reports.hpp"
#include "orvane/trader/kept_orders/kept_orders.hpp"

namespace orvane::trader::exchange_trader {

// Cancelled orders whose end the exchange has not confirmed yet (the end
// reported may lack a fill made before the cancel took effect), oldest
// first: asked for until the exchange answers with the end, by the task
// learning it and by every refresh pass (order_end.hpp). Past `capacity`
// orders of this run's the oldest is no longer asked for: counted in one
// warning a minute at most. The orders an earlier run kept (as many as its
// file holds) are asked for until their end, however many.
class UnconfirmedEnds {
 public:
  explicit UnconfirmedEnds(std::size_t capacity = 8192) : capacity_(capacity) {}
  // Keeps every order added from now on in `store` too, for `owner`, until
  // it is confirmed: a later run asks for what this one could not settle.
  void carry(std::shared_ptr<KeptOrders> store, KeptOrders::Owner owner);
  // `kept`: the store holds it already (adopted from an earlier run).
  void add(TrackedOrder order, bool kept = false);
  // Whether the order is one an earlier run kept (added with `kept`) whose
  // end this trader has not learnt: found open, it is followed as any order
  // the run took over, and stays in the store, as this run's, until its end
  // has reached the strategy.
  bool carried(const OrderKey& order) const;
  // Takes the order out once the exchange has answered with its end, or it
  // is asked for no more; false when it was not in. The store keeps it
  // until its end has reached the strategy (settle_told).
  bool confirm(const OrderKey& order);
  bool contains(const OrderKey& order) const;
  std::vector<TrackedOrder> list() const;
  // Warns of the orders no longer asked for that are not told yet, once a
  // minute has passed since the last such warning.
  void tell_let_go(LetGoCount::Clock::time_point now = LetGoCount::Clock::now());

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::vector<TrackedOrder> orders_;
  LetGoCount let_go_;
  std::set<OrderKey> carried_;  // of orders_, those an earlier run kept
  std::shared_ptr<KeptOrders> store_;
  KeptOrders::Owner owner_;
};

// What a refresh could not ask about, asked again until the exchange
// answers (retry_refresh): the orders whose query failed and the
// pairs whose open orders (which tell the closing orders that ended) could
// not be listed. Each is noted with the round that last found it failing:
// a round's answers clear only what failed before it began.
class RefreshRetries {
 public:
  using List = std::pair<Exchange, std::string>;  // market, pair ("BTC/USDT")
  // A round of questions begins: what it answers clears what failed before.
  std::uint64_t begin();
  void fail(const OrderKey& order);
  void fail(const List& list);
  // Cleared unless it failed again after the round `since` began.
  void answered(const OrderKey& order, std::uint64_t since);
  std::set<OrderKey> orders() const;
  std::set<List> lists() const;
  // Whether anything is left to ask again.
  bool pending() const;
  // Forgets everything (the run has stopped: the next run's refresh asks
  // for every order anew).
  void drop();
  // Whether the market's listing failure is to be warned of now (once as
  // it begins), and whether it ended with this pair's answer (then warned).
  bool tell_list_failure(Exchange market);
  bool list_read_again(const List& list, std::uint64_t since);

 private:
  mutable std::mutex mu_;
  std::uint64_t round_ = 0;
  std::map<OrderKey, std::uint64_t> orders_;
  std::map<List, std::uint64_t> lists_;
  std::set<Exchange> lists_told_;
};

// Milliseconds since the epoch, now.
std::int64_t now_ms();
// The market's name as the logs and errors give it ("bybit_linear").
std::string market_text(Exchange e);

// The exchange's answer that it has no such order: its own "not found" code,
// or the text the order queries give an empty answer.
bool says_missing(const lx_core::domain::exchanges::UnifiedRestClientError& e);
// A failure that no answer of the exchange caused: the market has no order
// query (or cannot ask this one), so its open orders are asked instead.
bool no_order_query(const lx_core::domain::exchanges::UnifiedRestClientError& e);
// Whether a client failed because this engine has no such operation for the
// market (its client says "not yet implemented", "has yet to implement").
bool lacks_operation(const lx_core::Error& e);
// What the strategy is told when a request to a market fails, by whom it
// failed and in the exchange's words: "Bybit refused the order for BTC/USDT
// on bybit_linear: current position is zero, cannot fix reduce-only order qty
// (code 110017) | <the detailed form>"; a request the engine has no such
// operation for says so; a client's own check refuses it before sending
// ("The order for .. was not sent: The quantity is invalid: ..") where
// `checked_before_sending`, as a pause the exchange asked for holds it back
// ("The order for .. was not sent: bybit_linear answered with a rate limit
// .. (code 10006)"); any other failure is "The <request> failed: ..".
lx_core::Error request_error(Exchange exchange, std::string_view what, const CurrencyPair* pair,
                             const lx_core::domain::exchanges::UnifiedRestClientError& e,
                             bool checked_before_sending = false);

// The keys-file watcher as the runs start and stop it: subscribe_order_update
// starts it, a run that ends stops it with every stream, the next run starts
// it again.
struct Subscription {
  std::mutex mu;
  bool subscribed = false;  // subscribe_order_update was called: `refresh` is set
  bool running = false;
  SignalSender refresh;
  // Ends the running watcher; `watcher_done` completes once it has ended.
  BroadcastSender<lx_core::Unit> stop_tx;
  lx_core::sync::OneShotReceiver<lx_core::Unit> watcher_done;
  // Completes once the last stop has ended every stream; a watcher started
  // after it waits for it.
  lx_core::sync::OneShotReceiver<lx_core::Unit> settled;
  // Between a stop and the next start: no refresh pass or unknown-order
  // query begins, so that nothing of a run that ended reaches the exchange
  // (written under `mu`).
  std::atomic<bool> paused{false};
  // Held shared by each refresh pass and unknown-order query while it runs:
  // a stop is settled once those begun before it have ended.
  lx_core::sync::RwGate passes;
};

// The shared handles every task of a trader holds. Tasks never hold the
// trader itself, so destroying it stops them (see spawn_trader_task).
struct Handles {
  std::optional<std::string> exchange_keys_path;
  // The kept orders of the keys file (none without one): every order
  // the trader places or takes over is kept there from its placement until
  // its end has reached the strategy.
  std::shared_ptr<KeptOrders> kept_orders;
  KeysEnvironment environments = KeysEnvironment::Any;
  RestClients rest = std::make_shared<AsyncRwLock<RestMap>>();
  WsConnections ws_connections = std::make_shared<AsyncRwLock<std::map<Exchange, StreamHandle>>>();
  LiveState state = std::make_shared<AsyncRwLock<LiveStateMap>>();
  ActiveOrders active_orders = std::make_shared<AsyncRwLock<std::vector<ActiveOrder>>>();
  std::shared_ptr<OrderUpdateSender> order_update_tx;
  std::shared_ptr<BroadcastSender<std::vector<ActiveOrder>>> active_order_interval_tx;
  std::shared_ptr<OrderReports> reports = std::make_shared<OrderReports>();
  std::shared_ptr<Subscription> subscription = std::make_shared<Subscription>();
  std::shared_ptr<UnconfirmedEnds> unconfirmed = std::make_shared<UnconfirmedEnds>();
  // Orders whose state is unknown after a cancel (question_order), and the
  // failures of the questions about them.
  std::shared_ptr<UnconfirmedEnds> questions = std::make_shared<UnconfirmedEnds>();
  // Orders taken over as listed whose record could not be read: asked for
  // at each tick until the exchange answers (ask_taken_over).
  std::shared_ptr<UnconfirmedEnds> unread = std::make_shared<UnconfirmedEnds>();
  std::shared_ptr<OrderFaults> question_faults = std::make_shared<OrderFaults>();
  // The failing queries of the orders whose placement outcome is unknown.
  std::shared_ptr<OrderFaults> failed_queries = std::make_shared<OrderFaults>();
  // The failing queries of the refresh passes.
  std::shared_ptr<OrderFaults> refresh_faults = std::make_shared<OrderFaults>();
  // The failing queries for cancelled orders' ends (learn_cancelled_end).
  std::shared_ptr<OrderFaults> end_faults = std::make_shared<OrderFaults>();
  // What the refresh passes are to ask again.
  std::shared_ptr<RefreshRetries> refresh_retries = std::make_shared<RefreshRetries>();
  // Refresh passes begun: a placement answered after one began asks for its
  // order itself (the pass could not).
  std::shared_ptr<std::atomic<std::uint64_t>> refresh_passes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The markets and pairs whose open orders were taken over
  // (take_over_open_orders), and the listing failures of the others: one
  // fault per market, whatever pairs and errors it spans.
  struct TakenOver {
    std::mutex mu;
    std::set<Exchange> markets;
    std::set<Exchange> tried;  // by a refresh pass as the streams subscribed
    std::size_t running = 0;   // take-overs under way: a tick starts none beside them
    std::set<std::pair<Exchange, std::string>> pairs;
    std::map<Exchange, lx_core::log::LastingFault> failures;
    std::map<Exchange, std::set<std::string>> failing_pairs;  // named by the market's fault
  };
  std::shared_ptr<TakenOver> taken_over = std::make_shared<TakenOver>();
  Seams seams;
};

// What the trader holds; its tasks hold only `h` (and `stop_rx`).
struct ExchangeTrader::Inner {
  // The first member, so the last to go: once the trader's every handle is
  // gone, the process's kept-orders store of its keys file is let go of
  // (its thread and files) where no other trader or run holds it.
  struct StoreRelease {
    std::optional<std::string> keys_path;
    StoreRelease() = default;
    StoreRelease(const StoreRelease&) = delete;
    StoreRelease& operator=(const StoreRelease&) = delete;
    ~StoreRelease() {
      if (keys_path) KeptOrders::let_go_when_unused(*keys_path);
    }
  } store_release;
  std::vector<ExchangeCredentials> credential;
  lx_core::cache::SharedCache cache;
  Handles h;
  // Dropped with the trader: every task it started ends.
  BroadcastSender<lx_core::Unit> stop_tx;
  BroadcastReceiver<lx_core::Unit> stop_rx;
};

// The client of a market, or null.
boost::asio::awaitable<RestClient> client_of(const RestClients& rest, Exchange exchange);

// The trader's mark in the kept-orders store: its run goes on while its
// order streams are not stopped.
inline KeptOrders::Owner kept_owner(const Handles& h) {
  return KeptOrders::Owner(h.subscription, &h.subscription->paused);
}
// Keeps `order` in the kept-orders store as one the trader follows, unless
// the store holds its market and id already; whether it kept it.
bool keep_followed(const Handles& h, const TrackedOrder& order);
// The order is asked for no more and nothing more of it is to be told:
// it leaves the kept-orders store once its end has reached the strategy
// (OrderStreams::told), now where that is done.
void settle_told(const Handles& h, const OrderKey& order);

// Starts a task on its own strand; it ends when `stop_rx`'s channel closes
// (the trader is destroyed).
void spawn_trader_task(const BroadcastReceiver<lx_core::Unit>& stop_rx, boost::asio::awaitable<void> task);
// Starts a task on its own strand that the trader's end does not cut short;
// a failure is logged as a trader task's is.
void spawn_detached_task(boost::asio::awaitable<void> task);

// Starts the tasks of the trader's active orders: every `period` they go
// out and the questions of the ticks are woken; every signal of `refresh`
// starts a refresh pass. They end with the trader.
void start_active_order_tasks(ExchangeTrader::Inner& inner, std::chrono::milliseconds period,
                              SignalReceiver refresh);

// Runs `pass` (a refresh pass, the unknown orders' queries) unless the
// order streams are stopped; a stop ends it at its next wait and is settled
// once it has ended.
boost::asio::awaitable<void> run_pass(const Handles& h, boost::asio::awaitable<void> pass);
// Whether the order streams are stopped: a pass asks the exchange nothing more.
inline bool stopped(const Handles& h) { return h.subscription->paused.load(); }

// One pass over the exchange-keys file: streams started for new markets,
// stopped for markets that left it.
struct SubscriptionState {
  std::set<entities::CredentialsKind> reported;  // kinds without a stream, told once
  // Entries refused for their environment, told once each.
  std::set<std::pair<entities::CredentialsKind, entities::Environment>> refused;
  // The file while it does not read: told when it begins, again only when
  // what is wrong changes, and once as it reads again.
  lx_core::log::LastingFault unreadable;
};
boost::asio::awaitable<void> subscription_pass(const Handles& h, const BroadcastReceiver<lx_core::Unit>& stop_rx,
                                               const SignalSender& refresh, SubscriptionState& st);
// Starts the keys-file watcher unless it runs; `refresh` (when given) is
// the refresh sender its streams signal, kept for later starts. Nothing
// before a refresh sender was given once. Refresh passes may run again.
void start_subscription(const Handles& h, const BroadcastReceiver<lx_core::Unit>& stop_rx,
                        std::optional<SignalSender> refresh);
// Stops the keys-file watcher and then every stream, each told to stop as a
// removal, and the refresh passes; none begins until the next start. The
// receiver completes once all have ended (or were given up on). Returns at
// once.
lx_core::sync::OneShotReceiver<lx_core::Unit> stop_subscription(const Handles& h);

// The "Referer" an order on `exchange` carries: the built-in broker code on
// the Bybit markets, none once ORVANE_BROKER_CODE is set (`env_value`).
std::optional<std::string> broker_referer(Exchange exchange, const char* env_value, std::string_view built_in);

// "BybitLinear({ api_key: abcd***, environment: mainnet })"
std::string redacted_credentials(const ExchangeCredentials& c);

}  // namespace orvane::trader::exchange_trader
