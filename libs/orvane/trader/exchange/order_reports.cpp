// What the exchange trader has reported of each order: the admission of
// every report (once, in order, a fill never going back), the orders it
// follows, and the sender the streams push through.

#include "orvane/trader/exchange/order_reports.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "orvane/trader/exchange/exchange_shared.hpp"

namespace orvane::trader::exchange_trader {

namespace asio = boost::asio;
using entities::OrderStatus;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";

// What a send answers for an event taken without being sent.
OrderPushSender::Sent taken(const OrderUpdateSender& channel, entities::UnifiedOrderUpdate update) {
  const std::size_t receivers = channel.receiver_count();
  if (receivers == 0)
    return lx_core::Err<lx_core::sync::SendError<entities::UnifiedOrderUpdate>>{{std::move(update)}};
  return receivers;
}

}  // namespace

std::string repeat_line(const entities::UnifiedOrderUpdate& u) {
  return "Order " + u.client_order_id + " " + entities::debug_string(u.status) +
         " has been reported already; not reporting it again";
}

std::optional<LetGoCount::Due> LetGoCount::add(Clock::time_point now, std::string latest) {
  ++untold_;
  latest_ = std::move(latest);
  return due(now);
}

std::optional<LetGoCount::Due> LetGoCount::due(Clock::time_point now) {
  if (untold_ == 0 || (told_at_ && now - *told_at_ < kQuiet)) return std::nullopt;
  Due out{std::exchange(untold_, 0), !told_at_, std::move(latest_)};
  latest_.clear();
  told_at_ = now;
  return out;
}

std::string let_go_line(const std::string& holding, const LetGoCount::Due& due, std::string_view fate) {
  if (due.first)
    return holding + " already; " + due.latest + " is " + std::string(fate) +
           ", and so is the oldest as each new one comes (told in one warning a minute)";
  return holding + " already; " + std::to_string(due.orders) + (due.orders == 1 ? " more is " : " more are ") +
         std::string(fate) + " since the last warning, the latest " + due.latest;
}

namespace {

// The warning of the orders the followed orders let go of for their bound.
std::string untracked_line(std::size_t capacity, const LetGoCount::Due& due) {
  return let_go_line("Following " + std::to_string(capacity) + " orders", due, kFollowedThroughActiveOrders);
}

}  // namespace

bool over(OrderStatus s) noexcept {
  return ends_order(s) || s == OrderStatus::Rejected || s == OrderStatus::Deactivated;
}

bool ends_order(OrderStatus s) noexcept {
  return s == OrderStatus::PartiallyFilledCancelled || s == OrderStatus::Filled || s == OrderStatus::Cancelled;
}

// --------------------------------------------------------------- reports

bool OrderReports::same_size(double a, double b) noexcept {
  return std::abs(a - b) <= 1e-9 * std::max({1.0, std::abs(a), std::abs(b)});
}

std::pair<OrderReports::Reported*, bool> OrderReports::entry(OrderKeyRef key) {
  if (const auto found = reported_.find(key); found != reported_.end()) return {&found->second, false};
  const auto it = reported_.try_emplace(OrderKey{key.exchange, std::string(key.id)}).first;
  // The map never holds more than capacity + 1 entries, for which it has
  // room from the start: it never rehashes, so the positions kept stay valid.
  reported_order_.push_back(it);
  if (reported_order_.size() > std::max<std::size_t>(capacity_, 1)) {
    reported_.erase(reported_order_.front());  // never `key`: it is the newest
    reported_order_.pop_front();
  }
  return {&it->second, true};
}

void OrderReports::untrack_locked(const OrderKey& key) {
  const auto it = tracked_seq_.find(key);
  if (it == tracked_seq_.end()) return;
  tracked_.erase(it->second);
  tracked_seq_.erase(it);
}

namespace {
// What a report says is filled: all of it once Filled, whatever the record
// says of its filled quantity.
double filled_of(const entities::UnifiedOrderUpdate& u) {
  return u.status == OrderStatus::Filled ? std::max(u.filled_size, u.size) : u.filled_size;
}
}  // namespace

bool OrderReports::correct(Reported& r, entities::UnifiedOrderUpdate& update) {
  const OrderStatus status = update.status;
  if (!ends_order(status) && status != OrderStatus::PartiallyFilled) return false;
  const double filled = filled_of(update);
  if (!(filled > r.end_filled) || same_size(filled, r.end_filled)) return false;
  // The order ended, so the fill it reports now was made before its end:
  // it ends as the exchange says, or as a cancel with part of it filled.
  if (!ends_order(status) || status == OrderStatus::Cancelled) update.status = OrderStatus::PartiallyFilledCancelled;
  LX_INFO(kTarget, "Order " + update.client_order_id + " on " + market_text(update.exchange) + " had " +
                       lx_core::fmt::f64_display(filled) +
                       " filled by its end, more than the " + lx_core::fmt::f64_display(r.end_filled) +
                       " reported; reporting its end again with the exchange's fill");
  r.end_filled = filled;
  return true;
}

namespace {
// A state an order reaches only after its creation was told.
bool after_creation(OrderStatus s) noexcept {
  return s == OrderStatus::PartiallyFilled || s == OrderStatus::Triggered || s == OrderStatus::Deactivated ||
         ends_order(s);
}
// Whether an order's creation, told before `update`, waits for its trigger.
bool waited_for_trigger(const entities::UnifiedOrderUpdate& u) noexcept {
  return u.order_type.has_trigger() || u.status == OrderStatus::Triggered || u.status == OrderStatus::Deactivated;
}
// Whether `update` of a stop order shows that its trigger was reached: it
// has fills. A stop cancelled with nothing filled may never have fired.
bool fired_by(const entities::UnifiedOrderUpdate& u) noexcept {
  return u.order_type.has_trigger() && (u.status == OrderStatus::PartiallyFilled ||
                                        u.status == OrderStatus::Filled ||
                                        u.status == OrderStatus::PartiallyFilledCancelled ||
                                        (u.status == OrderStatus::Cancelled && u.filled_size > 0.0));
}
}  // namespace

void OrderReports::carry(const OrderKey& order) {
  if (order.id.empty()) return;
  std::lock_guard g(mu_);
  carried_.insert(order);
}

void OrderReports::carry_end(const OrderKey& order, double filled) {
  if (order.id.empty()) return;
  std::lock_guard g(mu_);
  Reported& r = *entry(order).first;
  r.ended = true;
  r.end_filled = filled;
}

bool OrderReports::admit(entities::UnifiedOrderUpdate& update) {
  bool unheard = false;
  return admit(update, unheard);
}

OrderReports::Reported* OrderReports::earlier(Reported& r, const std::string& exchange_id) {
  if (r.former.empty() || exchange_id.empty()) return nullptr;
  const auto it = std::find_if(r.former.begin(), r.former.end(),
                               [&](const Reported& e) { return e.exchange_id == exchange_id; });
  return it == r.former.end() ? nullptr : &*it;
}

bool OrderReports::admit(entities::UnifiedOrderUpdate& update, bool& unheard) {
  bool carried = false;
  return admit(update, unheard, carried);
}

bool OrderReports::admit(entities::UnifiedOrderUpdate& update, bool& unheard, bool& carried) {
  unheard = false;
  carried = false;
  if (update.client_order_id.empty()) return true;
  const OrderKeyRef key = key_ref(update);
  std::lock_guard g(mu_);
  // One look-up of the order's entry, made here when nothing of it was reported.
  const auto [told, fresh] = entry(key);
  // An earlier order of this id: its event is its own, whatever placement
  // of the id is in flight or was answered since.
  if (Reported* before = fresh ? nullptr : earlier(*told, update.exchange_order_id))
    return admit_to(*before, false, update, unheard, carried, tracked_seq_.end());
  return admit_to(*told, fresh, update, unheard, carried, tracked_seq_.find(key));
}

bool OrderReports::admit_to(Reported& r, bool fresh, entities::UnifiedOrderUpdate& update, bool& unheard,
                            bool& carried, TrackedSeq::iterator followed) {
  const OrderKeyRef key = key_ref(update);
  const OrderStatus status = update.status;
  if (r.exchange_id.empty()) r.exchange_id = update.exchange_order_id;
  if (!fresh && r.ended) return correct(r, update);
  TrackedOrder* order = followed == tracked_seq_.end() ? nullptr : &tracked_.at(followed->second);
  if (order != nullptr && order->exchange_order_id.empty()) order->exchange_order_id = update.exchange_order_id;
  const auto untrack = [&] {
    if (order == nullptr) return;
    tracked_.erase(followed->second);
    tracked_seq_.erase(followed);
  };
  // An order the trader never heard of whose first event is not its
  // creation: its creation is told first.
  unheard = order == nullptr && fresh && after_creation(status) && !own_.contains(key);
  if (unheard) {
    carried = !carried_.empty() && carried_.contains(key);
    if (waited_for_trigger(update)) {
      r.states |= 1u << static_cast<unsigned>(OrderStatus::Untriggered);
      if (fired_by(update)) r.states |= 1u << static_cast<unsigned>(OrderStatus::Triggered);
    } else
      r.created = update.size;
  }
  if (ends_order(status)) {
    r.ended = true;
    r.end_filled = filled_of(update);
    if (const auto was = carried_.find(key); was != carried_.end()) carried_.erase(was);
    untrack();
    return true;
  }
  if (status == OrderStatus::PartiallyFilled) {
    if (r.partial && (!(update.remain_size < *r.partial) || same_size(update.remain_size, *r.partial))) return false;
    r.partial = update.remain_size;
    if (order != nullptr) {
      order->filled = update.filled_size;
      if (update.price > 0.0) order->average_price = update.price;
    }
    return true;
  }
  if (status == OrderStatus::Created) {
    if (r.partial || (r.created && same_size(*r.created, update.remain_size))) return false;
    r.created = update.remain_size;
    return true;
  }
  // Any other state once; a resting order's state never after a fill.
  const std::uint32_t bit = 1u << static_cast<unsigned>(status);
  const bool resting = status == OrderStatus::Untriggered || status == OrderStatus::Triggered ||
                       status == OrderStatus::Active;
  if ((r.states & bit) != 0 || (resting && r.partial)) return false;
  r.states |= bit;
  if (over(status)) untrack();
  return true;
}

std::optional<std::uint64_t> OrderReports::untold_locked(OrderKeyRef key) const {
  const auto followed = tracked_seq_.find(key);
  if (followed == tracked_seq_.end()) return std::nullopt;
  if (const auto it = reported_.find(key); it != reported_.end() && !it->second.untold()) return std::nullopt;
  return followed->second;
}

bool OrderReports::admit_creation(const entities::UnifiedOrderUpdate& creation) {
  const OrderKeyRef key = key_ref(creation);
  std::lock_guard g(mu_);
  const auto seq = key.id.empty() ? std::nullopt : untold_locked(key);
  if (!seq) return false;
  TrackedOrder& order = tracked_.at(*seq);
  if (order.exchange_order_id.empty()) order.exchange_order_id = creation.exchange_order_id;
  Reported& r = *entry(key).first;
  if (creation.status == OrderStatus::Created)
    r.created = creation.remain_size;
  else
    r.states |= 1u << static_cast<unsigned>(creation.status);
  return true;
}

std::optional<TrackedOrder> OrderReports::awaiting_creation(OrderKeyRef order) const {
  std::lock_guard g(mu_);
  const auto seq = untold_locked(order);
  if (!seq) return std::nullopt;
  return tracked_.at(*seq);
}

bool OrderReports::Reported::over() const noexcept {
  constexpr auto bit = [](OrderStatus s) { return 1u << static_cast<unsigned>(s); };
  return ended || (states & (bit(OrderStatus::Rejected) | bit(OrderStatus::Deactivated))) != 0;
}

namespace {
// The earlier orders of an id whose events are told apart from the latest
// order's, once its placement was taken.
constexpr std::size_t kFormer = 4;
}  // namespace

bool OrderReports::claim(const OrderKey& order) {
  if (order.id.empty()) return false;
  std::lock_guard g(mu_);
  bool again = false;
  if (const auto it = reported_.find(order); it != reported_.end() && it->second.over()) {
    // The id is used again: a new order, the earlier one's events told apart
    // by the exchange's id. The earlier order's record moves whole to the
    // end of the new one's earlier orders, where a refused placement finds
    // it again.
    Reported& r = it->second;
    Reported before = std::move(r);
    if (before.exchange_id.empty())
      if (const auto followed = tracked_seq_.find(order); followed != tracked_seq_.end())
        before.exchange_id = tracked_.at(followed->second).exchange_order_id;
    r = Reported{};
    r.former = std::move(before.former);
    before.former.clear();
    // Beyond the bound only when an earlier placement's outcome never came.
    if (r.former.size() > kFormer) r.former.erase(r.former.begin(), r.former.end() - kFormer);
    r.former.push_back(std::move(before));
    untrack_locked(order);
    again = true;
  }
  carried_.erase(order);
  if (!own_.insert(order).second) return again;
  own_order_.push_back(order);
  if (own_order_.size() > std::max<std::size_t>(capacity_, 1)) {
    own_.erase(own_order_.front());
    own_order_.pop_front();
  }
  return again;
}

void OrderReports::placed_again(const OrderKey& order, bool refused) {
  std::lock_guard g(mu_);
  const auto it = reported_.find(order);
  if (it == reported_.end() || it->second.former.empty()) return;
  Reported& r = it->second;
  if (!refused) {
    // The exchange holds the new order: an earlier one without an exchange
    // id cannot be told apart from it any more.
    std::erase_if(r.former, [](const Reported& e) { return e.exchange_id.empty(); });
    if (r.former.size() > kFormer) r.former.erase(r.former.begin(), r.former.end() - kFormer);
    return;
  }
  if (!r.untold()) return;
  Reported before = std::move(r.former.back());
  r.former.pop_back();
  before.former = std::move(r.former);
  r = std::move(before);
}

bool OrderReports::placed_here(OrderKeyRef order) const {
  std::lock_guard g(mu_);
  return own_.contains(order);
}

bool OrderReports::known(const entities::UnifiedOrderUpdate& update) const {
  std::lock_guard g(mu_);
  if (update.client_order_id.empty()) {
    if (update.exchange_order_id.empty()) return false;
    for (const auto& [seq, order] : tracked_)
      if (order.exchange == update.exchange && order.exchange_order_id == update.exchange_order_id) return true;
    return false;
  }
  const OrderKeyRef key = key_ref(update);
  return own_.contains(key) || tracked_seq_.contains(key) || reported_.contains(key);
}

bool OrderReports::ended(OrderKeyRef order) const {
  std::lock_guard g(mu_);
  const auto it = reported_.find(order);
  return it != reported_.end() && it->second.ended;
}

bool OrderReports::awaiting_trigger(OrderKeyRef order) const {
  std::lock_guard g(mu_);
  const auto it = reported_.find(order);
  if (it == reported_.end()) return false;
  const Reported& r = it->second;
  const auto bit = [](OrderStatus s) { return 1u << static_cast<unsigned>(s); };
  return (r.states & bit(OrderStatus::Untriggered)) != 0 && (r.states & bit(OrderStatus::Triggered)) == 0 &&
         !r.ended && !r.partial && !r.created;
}

asio::awaitable<std::optional<OrderReports::Sent>> OrderReports::send_in_turn(const OrderUpdateSender& channel,
                                                                              entities::UnifiedOrderUpdate update,
                                                                              Admission admission) {
  co_await sending_.lock();
  struct Release {
    lx_core::sync::RwGate& gate;
    ~Release() { gate.unlock(); }
  } release{sending_};
  if (admission == Admission::Creation && !admit_creation(update)) co_return std::nullopt;
  bool unheard = false;
  bool carried = false;
  if (admission == Admission::Check && !admit(update, unheard, carried)) {
    LX_DEBUG(kTarget, repeat_line(update));
    co_return std::nullopt;
  }
  if (unheard) {
    // Taken over as it stood before this event; a stop it shows fired, then
    // as it fired. A stop-market is told at its trigger price, as its stream
    // tells it; so is a stop-limit with fills, whose price in the event is
    // their average (the exchange's answer then tells no limit).
    entities::UnifiedOrderUpdate creation = update;
    creation.status = waited_for_trigger(update) ? OrderStatus::Untriggered : OrderStatus::Created;
    creation.filled_size = 0.0;
    creation.remain_size = creation.size;
    creation.updated_time = creation.order_time;
    const bool fired = fired_by(update);
    if (update.order_type.has_trigger() &&
        (update.order_type.kind() == entities::OrderType::Kind::StopMarket || fired))
      creation.price = update.order_type.trigger_price();
    std::optional<entities::UnifiedOrderUpdate> trigger;
    if (fired) {
      trigger = creation;
      trigger->status = OrderStatus::Triggered;
      trigger->updated_time = update.updated_time;
    }
    const std::string order = "Order " + update.client_order_id + " on " + market_text(update.exchange);
    const std::string first = fired ? "; reporting it as taken over first, then its trigger"
                                    : "; reporting it as taken over first";
    if (carried)
      LX_INFO(kTarget, order + ", kept by an earlier run, had not been reported to this run before its event " +
                           entities::debug_string(update.status) + first);
    else
      LX_INFO(kTarget, order + " was unknown to the run at its event " + entities::debug_string(update.status) +
                           first);
    (void)co_await channel.send_waiting(std::move(creation));
    if (trigger) (void)co_await channel.send_waiting(std::move(*trigger));
  }
  std::optional<Sent> sent = co_await channel.send_waiting(std::move(update));
  co_return sent;
}

asio::awaitable<std::optional<OrderReports::Sent>> OrderReports::report(const OrderUpdateSender& channel,
                                                                        entities::UnifiedOrderUpdate update) {
  return send_in_turn(channel, std::move(update), Admission::Check);
}

asio::awaitable<std::optional<OrderReports::Sent>> OrderReports::send_admitted(const OrderUpdateSender& channel,
                                                                               entities::UnifiedOrderUpdate update) {
  return send_in_turn(channel, std::move(update), Admission::Admitted);
}

asio::awaitable<std::optional<OrderReports::Sent>> OrderReports::report_creation(
    const OrderUpdateSender& channel, entities::UnifiedOrderUpdate creation) {
  return send_in_turn(channel, std::move(creation), Admission::Creation);
}

void OrderReports::track(TrackedOrder order) {
  std::lock_guard g(mu_);
  if (order.client_order_id.empty()) return;
  const OrderKey key = key_of(order);
  if (const auto it = reported_.find(key); it != reported_.end()) {
    if (it->second.ended) return;
    // Its fill came before the placement's answer.
    if (it->second.partial) order.filled = std::max(0.0, order.size - *it->second.partial);
  }
  untrack_locked(key);
  tracked_seq_[key] = next_seq_;
  tracked_.emplace(next_seq_++, std::move(order));
  if (tracked_.size() > std::max<std::size_t>(tracked_capacity_, 1)) {
    const auto oldest = tracked_.begin();
    const auto due = untracked_.add(LetGoCount::Clock::now(), "order " + oldest->second.client_order_id + " on " +
                                                                  market_text(oldest->second.exchange));
    if (due) LX_WARN(kTarget, untracked_line(tracked_capacity_, *due));
    tracked_seq_.erase(key_of(oldest->second));
    tracked_.erase(oldest);
  }
}

void OrderReports::tell_untracked(LetGoCount::Clock::time_point now) {
  std::lock_guard g(mu_);
  if (const auto due = untracked_.due(now))
    LX_WARN(kTarget, untracked_line(tracked_capacity_, *due));
}

void OrderReports::untrack(const OrderKey& order) {
  std::lock_guard g(mu_);
  untrack_locked(order);
}

std::vector<TrackedOrder> OrderReports::tracked() const {
  std::lock_guard g(mu_);
  std::vector<TrackedOrder> out;
  out.reserve(tracked_.size());
  for (const auto& [seq, order] : tracked_) out.push_back(order);
  return out;
}

std::optional<TrackedOrder> OrderReports::find(OrderKeyRef order) const {
  std::lock_guard g(mu_);
  const auto it = tracked_seq_.find(order);
  if (it == tracked_seq_.end()) return std::nullopt;
  return tracked_.at(it->second);
}

std::optional<TrackedOrder> OrderReports::find_by_exchange_id(Exchange exchange,
                                                              const std::string& exchange_order_id) const {
  if (exchange_order_id.empty()) return std::nullopt;
  std::lock_guard g(mu_);
  for (const auto& [seq, order] : tracked_)
    if (order.exchange == exchange && order.exchange_order_id == exchange_order_id) return order;
  return std::nullopt;
}

OrderPushSender::OrderPushSender(OrderUpdateSender channel, std::shared_ptr<OrderReports> reports)
    : channel_(std::move(channel)), reports_(std::move(reports)) {}

asio::awaitable<OrderPushSender::Sent> OrderPushSender::send_waiting(entities::UnifiedOrderUpdate update) const {
  if (!reports_) {
    auto sent = co_await channel_.send_waiting(std::move(update));
    co_return sent;
  }
  auto sent = co_await reports_->report(channel_, update);
  if (!sent) co_return taken(channel_, std::move(update));
  co_return std::move(*sent);
}

}  // namespace orvane::trader::exchange_trader
