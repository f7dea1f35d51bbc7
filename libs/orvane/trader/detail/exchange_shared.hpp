#pragma once
// What the exchange trader's sources and tasks share (internal).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "lx_core/log/lasting_fault.hpp"
#include "orvane/trader/exchange_trader.hpp"
#include "orvane/trader/order_key.hpp"
#include "orvane/trader/unsettled_orders.hpp"

namespace orvane::trader::exchange_trader {

// An order placed through the trader, followed from its placement answer
// (or its lost answer) until an end of it is reported.
struct TrackedOrder {
  std::string client_order_id;
  std::string exchange_order_id;  // empty until known
  Exchange exchange = Exchange::BybitLinear;
  CurrencyPair symbol;
  entities::OrderType order_type;
  entities::OrderSide side = entities::OrderSide::Buy;
  entities::TimeInForce time_in_force = entities::TimeInForce::GTC;
  double size = 0.0;  // as sent
  double price = 0.0;
  bool reduce_only = false;
  bool hedge_mode = false;
  std::int64_t placed_ms = 0;
  double filled = 0.0;         // as far as reported
  double average_price = 0.0;  // of the fills as far as reported; 0 before any
};

// Orders a bounded table lets go of, told in one warning a minute at most:
// the first at once, the next ones counted until a minute has passed since
// that warning, then told together (at the next order let go, or when the
// ticker looks).
class LetGoCount {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kQuiet{1};
  // What to warn of now.
  struct Due {
    std::size_t orders = 0;  // let go since the last warning
    bool first = false;      // no warning was given yet
    std::string latest;      // "order <id> on <market>", the latest of them
  };
  // Notes one more order let go of at `now` (`latest` names it).
  std::optional<Due> add(Clock::time_point now, std::string latest);
  // The orders let go of and not told yet, once a minute has passed since
  // the last warning.
  std::optional<Due> due(Clock::time_point now);

 private:
  std::size_t untold_ = 0;
  std::string latest_;
  std::optional<Clock::time_point> told_at_;
};
// The warning for `due`, of a table `holding` ("Following 8192 orders"):
// the first names the order let go of, the later ones count them; `fate`
// says what becomes of each ("no longer asked for").
std::string let_go_line(const std::string& holding, const LetGoCount::Due& due, std::string_view fate);
// What becomes of an order the followed orders let go of for their bound:
// the active orders still hold it while it is open.
inline constexpr std::string_view kFollowedThroughActiveOrders =
    "followed through the active orders alone (the ticks list it and a refresh asks for it while they hold it)";
// What becomes of a cancelled order whose end is no longer looked for.
inline constexpr std::string_view kNoLongerAskedFor = "no longer asked for";

// Whether a status ends an order (PartiallyFilledCancelled, Filled,
// Cancelled).
bool ends_order(entities::OrderStatus s) noexcept;
// Whether a status puts an order out of the trader's following, though not
// all are ends reported as such: an end, or the exchange refused it or put
// it out of effect (Rejected, Deactivated).
bool over(entities::OrderStatus s) noexcept;

// What the trader has reported of orders, by market and client order id,
// and the orders it follows.
//
// Every report to the strategy (a stream's push, the refresh's answer, a
// confirmed cancel) is admitted here first: a fill is reported once and only
// when it leaves less than the last one reported, a creation once and never
// after a fill, and every other state of an order once. An end is final but
// for its fill: a later report of the order with a larger filled quantity
// (an end reported before the exchange's last fill was known) goes out as a
// correction, the order's end again with that fill and its average price;
// nothing else of the order follows its end. An order the trader follows
// that the exchange, asked, says is open has its creation reported once
// when nothing of it was reported yet (its pushes came before the stream
// could take them). Pushes and the refresh can learn of the same event; the
// first to report it wins. Reports leave in the order they were admitted.
// What was reported is kept for the last `capacity` orders.
class OrderReports {
 public:
  using Sent = OrderPushSender::Sent;
  explicit OrderReports(std::size_t capacity = 16384, std::size_t tracked_capacity = 8192)
      : capacity_(capacity), tracked_capacity_(tracked_capacity) {
    reported_.reserve(std::max<std::size_t>(capacity_, 1) + 1);
  }

  // False when `update` repeats or goes behind what was reported for its
  // order; otherwise noted (an end also stops following the order). A
  // correction after an end is admitted with its status made the end's.
  // Updates without a client order id always pass.
  bool admit(entities::UnifiedOrderUpdate& update);
  bool admit(entities::UnifiedOrderUpdate&& update) { return admit(update); }
  // The same; `unheard` tells an order the trader never heard of whose
  // first event is not its creation (then noted as created already: its
  // creation is to be told before the event).
  bool admit(entities::UnifiedOrderUpdate& update, bool& unheard);
  // The same; `carried` tells, with `unheard`, that the order was taken
  // over from what an earlier run kept (carry).
  bool admit(entities::UnifiedOrderUpdate& update, bool& unheard, bool& carried);
  // Admits the creation of an order found open by asking the exchange: only
  // for an order the trader follows of which nothing was reported.
  bool admit_creation(const entities::UnifiedOrderUpdate& creation);
  // The order, when the trader follows it and nothing of it was reported:
  // its creation is still to be told.
  std::optional<TrackedOrder> awaiting_creation(OrderKeyRef order) const;
  // Admits the update and sends it, waiting for room on `channel`, after
  // every report admitted before it. Nothing when it is not admitted (then
  // logged).
  boost::asio::awaitable<std::optional<Sent>> report(const OrderUpdateSender& channel,
                                                     entities::UnifiedOrderUpdate update);
  // Sends an update admitted already, after every report admitted before it:
  // an end admitted at once, whose report may wait (nothing of the order is
  // admitted after it, so nothing overtakes it).
  boost::asio::awaitable<std::optional<Sent>> send_admitted(const OrderUpdateSender& channel,
                                                            entities::UnifiedOrderUpdate update);
  // Admits the creation as admit_creation does and sends it, after every
  // report admitted before it. Nothing when it is not admitted.
  boost::asio::awaitable<std::optional<Sent>> report_creation(const OrderUpdateSender& channel,
                                                              entities::UnifiedOrderUpdate creation);
  // Whether the end of the order was reported.
  bool ended(OrderKeyRef order) const;
  // Whether the order was reported waiting for its trigger, and nothing
  // after that (its trigger, a fill, its end).
  bool awaiting_trigger(OrderKeyRef order) const;

  // Notes an order placed through the trader before it is sent (its pushes
  // may come before the answer). Past `capacity` orders the oldest is
  // forgotten. An id whose earlier order is over (its end reported, or
  // rejected or put out of effect) names a new order from now on: what was
  // reported of it starts afresh, and an event carrying the exchange's id of
  // an earlier order of that id is that order's, admitted against what was
  // reported of it (a larger fill after its end goes out as its
  // correction), never the new order's. True then; the placement's outcome
  // is then given to placed_again.
  bool claim(const OrderKey& order);
  // The outcome of a placement claim answered true for: a refused one gives
  // the id back to the earlier order whole (what was reported of it, its
  // exchange id and those of the orders before it) unless something of a
  // new order was reported meanwhile.
  void placed_again(const OrderKey& order, bool refused);
  // Whether the order was placed through the trader (or taken over by it),
  // as far as it remembers.
  bool placed_here(OrderKeyRef order) const;
  // Whether the trader knows the order: placed through it, followed, or
  // reported (by market and client order id; without one, by the market and
  // the exchange's id among the orders followed).
  bool known(const entities::UnifiedOrderUpdate& update) const;

  // Follows an order, unless its end was reported already (a push may come
  // before the placement's answer). Past `tracked_capacity` orders the
  // oldest is followed through the active orders alone (while they hold it):
  // counted in one warning a minute at most.
  void track(TrackedOrder order);
  // Warns of the orders no longer followed that are not told yet, once a
  // minute has passed since the last such warning.
  void tell_untracked(LetGoCount::Clock::time_point now = LetGoCount::Clock::now());
  void untrack(const OrderKey& order);
  // The orders followed, oldest first.
  std::vector<TrackedOrder> tracked() const;
  std::optional<TrackedOrder> find(OrderKeyRef order) const;
  std::optional<TrackedOrder> find_by_exchange_id(Exchange exchange, const std::string& exchange_order_id) const;

  // An order an earlier run told the end of with `filled`, not confirmed by
  // the exchange then: nothing of it but a correction (a larger fill) goes
  // out.
  void carry_end(const OrderKey& order, double filled);
  // An order taken over from what an earlier run kept: known to the trader,
  // though nothing of it was reported to this run (its creation is told
  // before its first event, as for any order taken over).
  void carry(const OrderKey& order);

  // Whether two sizes are the same size (the exchange's numbers, read twice).
  static bool same_size(double a, double b) noexcept;

 private:
  // What was reported of one order.
  struct Reported {
    bool ended = false;
    double end_filled = 0.0;        // the filled quantity its end (or last correction) reported
    std::optional<double> created;  // the size left when its creation was reported
    std::optional<double> partial;  // the size left after the last fill reported
    std::uint32_t states = 0;       // every other state reported, one bit each
    std::string exchange_id;        // the exchange's id of the order, once an event named it
    // What was reported of the earlier orders of this client order id
    // (claim), latest last, each known by its exchange id: their events are
    // theirs, not this order's. Their own `former` is empty.
    std::vector<Reported> former;
    bool untold() const noexcept { return !ended && !created && !partial && states == 0; }
    bool over() const noexcept;
  };
  // How a report is admitted on its way out.
  enum class Admission : std::uint8_t { Check, Creation, Admitted };
  // Whether a report after the end carries a larger fill: then it becomes
  // the correction (under `mu_`).
  bool correct(Reported& r, entities::UnifiedOrderUpdate& update);
  using TrackedSeq = std::unordered_map<OrderKey, std::uint64_t, OrderKeyHash, OrderKeyEqual>;
  // Admits `update` against `r`, what was reported of its order (`fresh`:
  // nothing, the entry made now; `followed`: the order's tracking entry when
  // the trader follows it, else the end of `tracked_seq_`), as admit
  // describes (under `mu_`).
  bool admit_to(Reported& r, bool fresh, entities::UnifiedOrderUpdate& update, bool& unheard, bool& carried,
                TrackedSeq::iterator followed);
  // The earlier order of `r`'s id whose exchange id is `exchange_id`, or null.
  static Reported* earlier(Reported& r, const std::string& exchange_id);
  // The entry of order `id`, and whether it was made now.
  std::pair<Reported*, bool> entry(OrderKeyRef key);
  // The tracking number of order `id` when the trader follows it and nothing
  // of it was reported (under `mu_`).
  std::optional<std::uint64_t> untold_locked(OrderKeyRef key) const;
  void untrack_locked(const OrderKey& key);
  // Sends in admission order: the sending gate is held from the admission
  // (unless admitted already) to the send.
  boost::asio::awaitable<std::optional<Sent>> send_in_turn(const OrderUpdateSender& channel,
                                                           entities::UnifiedOrderUpdate update, Admission admission);

  mutable std::mutex mu_;
  std::size_t capacity_;
  std::size_t tracked_capacity_;
  using ReportedMap = std::unordered_map<OrderKey, Reported, OrderKeyHash, OrderKeyEqual>;
  ReportedMap reported_;
  std::deque<ReportedMap::iterator> reported_order_;  // oldest first
  std::map<std::uint64_t, TrackedOrder> tracked_;  // by the order they were tracked in
  TrackedSeq tracked_seq_;
  std::uint64_t next_seq_ = 0;
  LetGoCount untracked_;  // the orders no longer followed for the bound
  std::unordered_set<OrderKey, OrderKeyHash, OrderKeyEqual> own_;
  std::deque<OrderKey> own_order_;  // oldest first
  std::unordered_set<OrderKey, OrderKeyHash, OrderKeyEqual> carried_;  // carry: taken over, nothing reported yet
  // Held from a report's admission to its send.
  lx_core::sync::RwGate sending_;
};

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
  void carry(std::shared_ptr<UnsettledOrders> store, UnsettledOrders::Owner owner);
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
  std::shared_ptr<UnsettledOrders> store_;
  UnsettledOrders::Owner owner_;
};

// A failure of one kind on a market that spans orders and ticks (its order
// queries failing for every order asked, say): one warning as it begins,
// on the first order it concerns, and one as it ends, once no order of the
// market fails any more; what fails in between is a debug record, however
// many orders and ticks it spans.
class OrderFaults {
 public:
  // Notes that asking for order `id` on `market` failed.
  void fail(Exchange market, const std::string& id);
  // Whether the market's fault is to be told now (it was not yet): noted as
  // told. Nothing is to be told of a market with no failing order.
  bool tell(Exchange market);
  // Notes that order `id` was answered, or is asked for no more: the
  // orders the market's fault concerned ("order t1", "orders t1, t2") when
  // its end comes with it and it was told (then to be warned).
  std::optional<std::string> settle(Exchange market, const std::string& id);
  // Settles every failing order not among `asked`: the markets whose told
  // faults end with it, each with the orders it concerned.
  std::vector<std::pair<Exchange, std::string>> keep_only(const std::set<OrderKey>& asked);
  // Whether a fault of some market was told and has not ended.
  bool lasting() const;

 private:
  struct Fault {
    std::set<std::string> failing;
    std::set<std::string> named;  // every order it concerned since it was told
    bool told = false;
  };
  // The end of `f` when it has come, told (under `mu_`).
  static std::optional<std::string> ended(Fault& f);
  mutable std::mutex mu_;
  std::map<Exchange, Fault> faults_;
};

// Milliseconds since the epoch, now.
std::int64_t now_ms();
// The market's name as the logs and errors give it ("bybit_linear").
std::string market_text(Exchange e);
// The line for an event that is not reported a second time.
std::string repeat_line(const entities::UnifiedOrderUpdate& u);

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
  // The unsettled orders of the keys file (none without one): every order
  // the trader places or takes over is kept there from its placement until
  // its end has reached the strategy.
  std::shared_ptr<UnsettledOrders> unsettled;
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

// The client of a market, or null.
boost::asio::awaitable<RestClient> client_of(const RestClients& rest, Exchange exchange);

// The trader's mark in the unsettled store: its run goes on while its
// order streams are not stopped.
inline UnsettledOrders::Owner unsettled_owner(const Handles& h) {
  return UnsettledOrders::Owner(h.subscription, &h.subscription->paused);
}
// Keeps `order` in the unsettled store as one the trader follows, unless
// the store holds its market and id already; whether it kept it.
bool keep_followed(const Handles& h, const TrackedOrder& order);
// The order is asked for no more and nothing more of it is to be told:
// it leaves the unsettled store once its end has reached the strategy
// (OrderStreams::told), now where that is done.
void settle_told(const Handles& h, const OrderKey& order);

// Starts a task on its own strand; it ends when `stop_rx`'s channel closes
// (the trader is destroyed).
void spawn_trader_task(const BroadcastReceiver<lx_core::Unit>& stop_rx, boost::asio::awaitable<void> task);
// Starts a task on its own strand that the trader's end does not cut short;
// a failure is logged as a trader task's is.
void spawn_detached_task(boost::asio::awaitable<void> task);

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
