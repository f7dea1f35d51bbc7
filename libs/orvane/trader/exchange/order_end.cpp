// How the exchange trader learns the end of an order it cancelled.

#include "orvane/trader/exchange/order_end.hpp"
#include "orvane/trader/exchange/order_refresh.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/decimal.hpp"

namespace orvane::trader::exchange_trader {

namespace asio = boost::asio;
using entities::OrderStatus;
using lx_core::Unit;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

std::optional<double> quantity_of(const boost::json::value& v) {
  double q = -1.0;
  if (v.is_string()) {
    const auto& t = v.get_string();
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), q);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  } else if (v.is_number()) {
    q = v.to_number<double>();
  }
  if (!std::isfinite(q) || q < 0.0) return std::nullopt;
  return q;
}


// The first of `keys` the record holds: the exchange's own key, or the one
// the client's record of the answer is written with.
const boost::json::value* field_of(const boost::json::object& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const auto* v = record.if_contains(key); v != nullptr) return v;
  return nullptr;
}

}  // namespace

std::optional<CancelAnswer> cancel_answer(Exchange exchange, const boost::json::value& orig) {
  if (exchange != Exchange::BinanceLinear || !orig.is_object()) return std::nullopt;
  const auto& record = orig.get_object();
  const auto* status = record.if_contains("status");
  const auto* executed = field_of(record, {"executedQty", "executed_qty"});
  if (status == nullptr || !status->is_string() || executed == nullptr) return std::nullopt;
  const auto filled = quantity_of(*executed);
  if (!filled) return std::nullopt;
  // The fills' average: "avgPrice" where the answer has it, else the quote
  // amount filled over the quantity filled (Binance's cancel answer carries
  // "cumQuote" and no "avgPrice").
  std::optional<double> average;
  if (const auto* avg = field_of(record, {"avgPrice", "avg_price"}); avg != nullptr)
    if (const auto price = quantity_of(*avg); price && *price > 0.0) average = *price;
  if (!average && *filled > 0.0)
    if (const auto* quote = field_of(record, {"cumQuote", "cum_quote"}); quote != nullptr)
      if (const auto amount = quantity_of(*quote); amount && *amount > 0.0 && std::isfinite(*amount / *filled))
        average = *amount / *filled;
  const std::string_view text = status->get_string();
  if (text == "FILLED") return CancelAnswer{OrderStatus::Filled, *filled, average};
  if (text != "CANCELED" && text != "EXPIRED" && text != "EXPIRED_IN_MATCH") return std::nullopt;
  return CancelAnswer{*filled > 0.0 ? OrderStatus::PartiallyFilledCancelled : OrderStatus::Cancelled, *filled,
                      average};
}

namespace {

// The end of a cancelled order: what the answer says, else Cancelled with
// what the trader has seen filled. Its price is the fills' average whenever
// something filled, the order's own price otherwise.
entities::UnifiedOrderUpdate cancelled_update(const TrackedOrder& t, std::optional<CancelAnswer> answer) {
  entities::UnifiedOrderUpdate u;
  u.symbol = t.symbol;
  u.order_type = t.order_type;
  u.side = t.side;
  u.time_in_force = t.time_in_force;
  u.exchange_order_id = t.exchange_order_id;
  u.order_time = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(t.placed_ms));
  u.updated_time = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(now_ms()));
  u.size = t.size;
  u.filled_size = answer ? answer->filled : t.filled;
  u.remain_size = std::max(0.0, decimal::sub(u.size, u.filled_size).value_or(u.size - u.filled_size));
  u.price = t.price;
  if (u.filled_size > 0.0) {
    const double average = answer && answer->average_price ? *answer->average_price : t.average_price;
    if (average > 0.0) u.price = average;
  }
  u.client_order_id = t.client_order_id;
  u.status = answer ? answer->status
                    : (u.filled_size > 0.0 ? OrderStatus::PartiallyFilledCancelled : OrderStatus::Cancelled);
  u.exchange = t.exchange;
  u.is_reduce_only = t.reduce_only;
  u.is_hedge_mode = t.hedge_mode;
  return u;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The first report of a cancelled order's end, which the run's stop waits
// for as it waits for the refresh passes (Subscription::passes): a cancel
// answered just before the stop has its end in the run's last hand-over,
// not after it. Taken as the cancel is answered (not when a stop has begun
// already), let go once the end is sent.
class EndReportHold {
 public:
  explicit EndReportHold(std::shared_ptr<Subscription> s)
      : s_(std::move(s)), held_(s_ && s_->passes.try_lock_shared()) {}
  EndReportHold(EndReportHold&& o) noexcept : s_(std::move(o.s_)), held_(std::exchange(o.held_, false)) {}
  EndReportHold& operator=(EndReportHold&&) = delete;
  ~EndReportHold() { release(); }
  void release() {
    if (std::exchange(held_, false)) s_->passes.unlock_shared();
  }

 private:
  std::shared_ptr<Subscription> s_;
  bool held_;
};

// The end of a cancelled order whose cancel answer did not say what filled.
// The stream's own end push, when it comes within cancel_end_wait, is the
// exchange's record; else the order is an unconfirmed end, and the exchange
// is asked for it (by its client order id) until it answers with its end,
// however long that takes: the waits double up to cancel_query_bound, none
// is asked while the run is stopped, and every refresh pass asks for it too.
// When the exchange cannot answer at the second try (or the run has
// stopped, which waits for this first report) the end goes out with what the
// trader has seen, and the end the exchange answers later corrects it where
// it filled more. Only a trader's end, the exchange saying it has no such
// order, or a market that cannot be asked ends the asking without the
// exchange's end.
// Whether the order's end came on its stream within cancel_end_wait. A run
// that stops meanwhile has its streams push nothing more, and its last
// hand-over waits for this end: no use waiting for a push.
asio::awaitable<bool> pushed_end(const Handles& h, const OrderKey& key) {
  using Clock = std::chrono::steady_clock;
  const auto waited = Clock::now() + h.seams.cancel_end_wait;
  const bool running = !stopped(h);
  while (!h.reports->ended(key) && !(running && stopped(h)) && Clock::now() < waited)
    co_await sleep_for(std::min<std::chrono::milliseconds>(
        20ms, std::chrono::ceil<std::chrono::milliseconds>(waited - Clock::now())));
  co_return h.reports->ended(key);
}

// What the queries for one cancelled order's end share. The market's
// queries for cancelled orders' ends fail as one fault, told as it begins
// and as it ends whatever orders it spans: the failures of this order are
// noted there until the exchange answers for it, or it is asked for no more.
struct CancelledEnd {
  const Handles& h;
  const TrackedOrder& order;
  EndReportHold& hold;
  const OrderKey key = key_of(order);
  const std::string id = order.client_order_id;
  const std::string market = market_text(order.exchange);
  bool failing = false;   // its queries are part of the market's fault
  bool reported = false;  // its end went out with the fill seen

  ~CancelledEnd() {
    if (failing) (void)h.end_faults->settle(order.exchange, order.client_order_id);
  }

  // The exchange answered for it: its part of the market's fault ends.
  void answered() {
    if (!std::exchange(failing, false)) return;
    if (auto orders = h.end_faults->settle(order.exchange, id))
      LX_WARN(kTarget, "[CANCEL] " + market + " answers again for the end of cancelled " + *orders);
  }
};

// Reports the end with the fill seen. `asking`: the exchange is asked again,
// and a larger fill it answers follows as a correction; otherwise the end
// stands as reported.
asio::awaitable<void> report_seen(CancelledEnd& e, const std::string& why, bool asking) {
  const Handles& h = e.h;
  auto seen = cancelled_update(e.order, std::nullopt);
  std::string line = "[CANCEL] The final fill of cancelled order " + e.id + " on " + e.market + " is not known (" +
                     why + "); reporting its end with the " + lx_core::fmt::f64_display(seen.filled_size) +
                     " seen filled";
  line += asking ? ", and asking the exchange until it answers: a larger fill found then follows as a correction"
                 : ", which stands";
  // Within a failure of the market's queries told already, an order's
  // part of it is an info record.
  if (!e.failing || h.end_faults->tell(e.order.exchange))
    LX_WARN(kTarget, line);
  else
    LX_INFO(kTarget, line);
  e.reported = true;
  // The fill told is kept with the order once the end reaches the
  // strategy (OrderStreams::told), where the exchange is still asked.
  (void)co_await h.reports->report(*h.order_update_tx, std::move(seen));
  e.hold.release();
}

// What one query for a cancelled order's end found.
struct EndQuery {
  std::string why;            // why its end is not known yet
  bool final_answer = false;  // the exchange will say no more of it
  bool paused = false;        // the run had stopped: it was not asked
  bool ended = false;         // the exchange's end of it was reported
};

// Asks the exchange once for the end; reports it when the exchange has it.
asio::awaitable<EndQuery> ask_end(CancelledEnd& e) {
  const Handles& h = e.h;
  EndQuery q;
  q.paused = stopped(h);
  auto client = co_await client_of(h.rest, e.order.exchange);
  if (!client) {
    q.why = "no REST client";
    q.final_answer = true;
    co_return q;
  }
  if (q.paused) {
    q.why = "the run has stopped";
    co_return q;
  }
  auto answer = co_await client->unified_get_order(e.order.symbol, e.id);
  if (answer || no_order_query(answer.error()) || says_missing(answer.error())) {
    e.answered();
  } else {
    e.failing = true;
    h.end_faults->fail(e.order.exchange, e.id);
  }
  if (answer && ends_order(answer->status)) {
    h.unconfirmed->confirm(e.key);
    answer->exchange = e.order.exchange;
    if (answer->filled_size > 0.0 && !(answer->price > 0.0)) answer->price = e.order.average_price;
    if (co_await h.reports->report(*h.order_update_tx, std::move(answer).value()))
      LX_DEBUG(kTarget, "[CANCEL] Order " + e.id + " on " + e.market + " ended as the exchange reports it");
    else
      settle_told(h, e.key);  // its end was told as it is
    q.ended = true;
    co_return q;
  }
  if (answer) {
    q.why = "the exchange still reports it " + entities::debug_string(answer->status);
  } else if (no_order_query(answer.error())) {
    q.why = lacks_operation(*answer.error().exchange_error()) ? "this engine cannot ask " + e.market + " for one order"
                                                              : answer.error().to_string();
    q.final_answer = true;
  } else {
    q.why = answer.error().to_string();
    q.final_answer = says_missing(answer.error());
  }
  if (e.reported && !q.final_answer && e.failing && h.end_faults->tell(e.order.exchange))
    LX_WARN(kTarget, "[CANCEL] Failed to ask " + e.market + " for the end of cancelled order " + e.id +
                         "; asking again until it answers: " + q.why);
  else if (e.reported && !q.final_answer)
    LX_DEBUG(kTarget, "[CANCEL] The end of cancelled order " + e.id + " on " + e.market +
                          " is not confirmed yet (" + q.why + "); asking again");
  co_return q;
}

asio::awaitable<void> learn_cancelled_end(Handles h, TrackedOrder order, EndReportHold hold) {
  if (co_await pushed_end(h, key_of(order))) co_return;
  h.unconfirmed->add(order);
  CancelledEnd e{h, order, hold};
  const auto bound = std::max<std::chrono::milliseconds>(h.seams.cancel_query_bound, 1ms);
  std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(250ms, bound);
  for (int attempt = 1;; ++attempt) {
    // A refresh pass had the exchange's end of it meanwhile.
    if (!h.unconfirmed->contains(e.key)) {
      e.answered();
      co_return;
    }
    const EndQuery q = co_await ask_end(e);
    if (q.ended) co_return;
    // A stop begun while the exchange was asked has the end reported now,
    // for its last hand-over.
    if (!e.reported && (attempt >= 2 || q.final_answer || q.paused || stopped(h)))
      co_await report_seen(e, q.why, !q.final_answer);
    if (q.final_answer) {
      h.unconfirmed->confirm(e.key);
      settle_told(h, e.key);
      co_return;
    }
    co_await sleep_for(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, bound);
  }
}

}  // namespace

void UnconfirmedEnds::carry(std::shared_ptr<KeptOrders> store, KeptOrders::Owner owner) {
  std::lock_guard g(mu_);
  store_ = std::move(store);
  owner_ = std::move(owner);
}

void UnconfirmedEnds::add(TrackedOrder order, bool kept) {
  std::lock_guard g(mu_);
  const OrderKey key = key_of(order);
  std::erase_if(orders_, [&](const TrackedOrder& o) { return is_order(o, key); });
  if (kept)
    carried_.insert(key);
  else
    carried_.erase(key);
  if (store_ && !kept)
    store_->keep(owner_, KeptOrder{order.exchange, order.symbol, order.client_order_id, order.exchange_order_id,
                                        order.size, std::nullopt});
  orders_.push_back(std::move(order));
  // The orders an earlier run kept are bounded by the file that kept them:
  // the bound counts this run's own, and lets the oldest of them go.
  if (orders_.size() - carried_.size() > std::max<std::size_t>(capacity_, 1)) {
    const auto oldest = std::find_if(orders_.begin(), orders_.end(),
                                     [&](const TrackedOrder& o) { return !carried_.contains(key_of(o)); });
    if (const auto due = let_go_.add(LetGoCount::Clock::now(),
                                     "order " + oldest->client_order_id + " on " + market_text(oldest->exchange)))
      LX_WARN(kTarget, let_go_line("Asking for the ends of " + std::to_string(capacity_) + " cancelled orders", *due,
                                   kNoLongerAskedFor));
    if (store_) store_->settle(oldest->exchange, oldest->client_order_id);
    orders_.erase(oldest);
  }
}

void UnconfirmedEnds::tell_let_go(LetGoCount::Clock::time_point now) {
  std::lock_guard g(mu_);
  if (const auto due = let_go_.due(now))
    LX_WARN(kTarget, let_go_line("Asking for the ends of " + std::to_string(capacity_) + " cancelled orders", *due,
                                 kNoLongerAskedFor));
}

bool UnconfirmedEnds::confirm(const OrderKey& order) {
  std::lock_guard g(mu_);
  const bool in = std::erase_if(orders_, [&](const TrackedOrder& o) { return is_order(o, order); }) > 0;
  carried_.erase(order);
  return in;
}

bool UnconfirmedEnds::carried(const OrderKey& order) const {
  std::lock_guard g(mu_);
  return carried_.contains(order);
}

bool UnconfirmedEnds::contains(const OrderKey& order) const {
  std::lock_guard g(mu_);
  return std::any_of(orders_.begin(), orders_.end(), [&](const TrackedOrder& o) { return is_order(o, order); });
}

std::vector<TrackedOrder> UnconfirmedEnds::list() const {
  std::lock_guard g(mu_);
  return orders_;
}

asio::awaitable<void> start_afresh(const Handles& h, const OrderKey& key) {
  auto g = co_await h.active_orders->write();
  std::erase_if(*g, [&](const ActiveOrder& o) { return is_order(o, key); });
}

asio::awaitable<void> placed_again(const Handles& h, const OrderKey& key, bool refused) {
  h.reports->placed_again(key, refused);
  if (refused) co_return;
  bool dropped = false;
  for (const auto* asked : {&h.unconfirmed, &h.questions, &h.unread}) dropped = (*asked)->confirm(key) || dropped;
  if (dropped)
    LX_INFO(kTarget, "Order " + key.id + " on " + market_text(key.exchange) +
                         " is placed again; the end of the earlier order of that id stands as reported, and the "
                         "exchange is no longer asked for it");
}

asio::awaitable<void> end_cancelled(const Handles& h, const BroadcastReceiver<Unit>& stop_rx, Exchange exchange,
                                    std::string id, const std::string& exchange_id, const OrderResponse& answer) {
  std::optional<TrackedOrder> order = id.empty() ? std::nullopt : h.reports->find(OrderKey{exchange, id});
  if (!order) order = h.reports->find_by_exchange_id(exchange, exchange_id);
  if (order) id = order->client_order_id;
  const OrderKey key{exchange, id};
  std::optional<ActiveOrder> listed;
  if (!id.empty()) {
    auto g = co_await h.active_orders->write();
    const auto it = std::find_if(g->begin(), g->end(), [&](const ActiveOrder& o) { return is_order(o, key); });
    if (it != g->end()) listed = *it;
    std::erase_if(*g, [&](const ActiveOrder& o) { return is_order(o, key); });
  }
  if (!order && listed) order = listed_order(*listed);
  const std::string market = market_text(exchange);
  if (!order) {
    LX_DEBUG(kTarget, "[CANCEL] Order " + (id.empty() ? exchange_id : id) + " on " + market +
                          " is not one the trader follows; its end is reported as the exchange sends it");
    co_return;
  }
  const auto said = cancel_answer(exchange, answer.orig);
  if (!said) {
    if (h.reports->ended(key)) {
      LX_DEBUG(kTarget, "[CANCEL] Order " + id + " on " + market + " has ended already");
      co_return;
    }
    LX_DEBUG(kTarget, "[CANCEL] Order " + id + " on " + market + " cancelled; learning its final fill");
    spawn_trader_task(stop_rx, learn_cancelled_end(h, std::move(*order), EndReportHold(h.subscription)));
    co_return;
  }
  auto update = cancelled_update(*order, said);
  if (!h.reports->admit(update)) {
    LX_DEBUG(kTarget, repeat_line(update));
    co_return;
  }
  LX_DEBUG(kTarget, "[CANCEL] Order " + id + " on " + market + " ended: " + entities::debug_string(update.status));
  spawn_trader_task(stop_rx, [](Handles handles, entities::UnifiedOrderUpdate u,
                                EndReportHold sent) -> asio::awaitable<void> {
    (void)co_await handles.reports->send_admitted(*handles.order_update_tx, std::move(u));
    sent.release();
  }(h, std::move(update), EndReportHold(h.subscription)));
}

}  // namespace orvane::trader::exchange_trader
