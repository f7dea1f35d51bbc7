#pragma once
// What the exchange trader has reported of each order and the orders it
// follows: every report to the strategy is admitted here first, so that
// each event goes out once and in order (internal).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/sync/rw_lock.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/exchange/order_key.hpp"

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
// and the orders it follows. Every report to the strategy (a stream's push,
// the refresh's answer, a confirmed cancel) is admitted here first:
//  - a fill once, and only when it leaves less than the last one reported;
//  - a creation once, never after a fill; every other state once;
//  - an end is final but for its fill: a later report with a larger fill
//    goes out as a correction (the end again, with that fill and its
//    average price); nothing else of the order follows its end;
//  - an order followed that the exchange says is open, of which nothing was
//    reported, has its creation reported once;
//  - of a push and the refresh learning the same event, the first wins;
//  - reports leave in the order they were admitted.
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

// The line for an event that is not reported a second time.
std::string repeat_line(const entities::UnifiedOrderUpdate& u);

}  // namespace orvane::trader::exchange_trader
