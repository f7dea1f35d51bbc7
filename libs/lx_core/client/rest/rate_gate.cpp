/*
 * Holds back requests after a rate-limit answer, per request group for one client and per exchange
 * and address for the process. pause() turns the answer's wait into an end time on the steady
 * clock and stores it with the answer; refusal() compares that end with the present and builds an
 * error from what was stored. Atomics carry the end times so that the usual check takes no lock,
 * while a mutex guards the stored answers and orders the writers. The address gates are a map of
 * ordinary gates built without a limits table, behind an atomic end time of their own.
 */
#include "lx_core/client/rest/rate_gate.hpp"

#include <algorithm>

#include "lx_core/utils/time.hpp"

namespace lx_core::client::rest {

namespace {

std::int64_t ticks(RateGate::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The wait of an answer: the one it names, else `fallback`, kept within
// 1 ns and the longest pause.
std::chrono::nanoseconds wait_of(const RateGate::ExchangeError& answer, std::chrono::nanoseconds fallback) {
  // A named wait wins over the fallback even when it is shorter. The lower bound puts the end
  // after `now` for a zero or negative wait, and the upper one bounds what is added to the clock
  // reading.
  const auto& named = answer.error_type.retry_after();
  const std::chrono::nanoseconds wait = named ? named->to_chrono() : fallback;
  return std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(1), RateGate::kLongestPause);
}

}  // namespace

// The answer's own flag is enough by itself; the table is asked only about an answer without a
// code.
bool address_wide(const RateLimits* limits, const domain::exchanges::common::ExchangeError& answer) noexcept {
  if (answer.address_wide) return true;
  return !answer.code && limits != nullptr && limits->uncoded_address_wide;
}

std::size_t RateGate::group_of(const Endpoint& endpoint) const {
  if (limits_ == nullptr || limits_->group_of == nullptr) return 0;
  // An index past the end is cut to the last group, 7, because the result indexes until_ and said_
  // directly.
  return std::min(limits_->group_of(endpoint), kMaxRateGroups - 1);
}

std::optional<RateGate::ExchangeError> RateGate::refusal(std::string_view market, const Endpoint& endpoint,
                                                         Clock::time_point now) const {
  std::int64_t any = any_until_.load(std::memory_order_acquire);
  if (any == 0) return std::nullopt;
  const std::int64_t at = ticks(now);
  if (at >= any) {
    // Every pause is over: the next checks are one read again (unless a new
    // pause came in between, which the exchange leaves in place).
    any_until_.compare_exchange_strong(any, 0, std::memory_order_acq_rel);
    return std::nullopt;
  }
  // any_until_ covers all groups, so a pause may be in force while this request's own group is
  // free.
  const std::size_t group = group_of(endpoint);
  const std::int64_t until = until_[group].load(std::memory_order_acquire);
  if (at >= until) return std::nullopt;
  const std::chrono::nanoseconds left(until - at);
  // The end times are atomic, but said_ holds strings that pause() may be replacing, hence the
  // lock while the text is put together.
  std::lock_guard lock(mutex_);
  const Said& said = said_[group];
  ExchangeError out;
  out.error_type = domain::exchanges::common::ExchangeErrorType::rate_limit(RetryDuration::from_chrono(left));
  out.code = said.answer.code;
  out.held_back = true;
  out.message = ExchangeError::kHeldBackPrefix;
  out.message += market;
  out.message += " answered with a rate limit";
  if (!address_.empty()) {
    out.message += " on the whole address ";
    out.message += address_;
  } else if (!said.whole && limits_ != nullptr && !limits_->names[group].empty()) {
    out.message += " on its ";
    out.message += limits_->names[group];
  }
  // `named` keeps a wait the exchange asked for apart from one taken from the caller's fallback.
  out.message += said.named ? " and asked for a pause of " : " naming no wait; its requests pause for ";
  out.message += utils::time::seconds_text(said.wait);
  out.message += " (";
  out.message += utils::time::seconds_text(left);
  out.message += " left)";
  if (!said.answer.message.empty()) {
    out.message += "; its words: ";
    out.message += said.answer.message;
  }
  return out;
}

void RateGate::pause(const ExchangeError& answer, const Endpoint& endpoint, std::chrono::nanoseconds fallback,
                     Clock::time_point now) {
  const auto& named = answer.error_type.retry_after();
  const std::chrono::nanoseconds wait = wait_of(answer, fallback);
  const std::int64_t until = ticks(now) + wait.count();
  // An answer to a request whose endpoint is not known pauses every group.
  RateGroups groups = kAllRateGroups;
  // The mask drops bits beyond the eight groups, which would otherwise make the comparison with
  // kAllRateGroups fail for a full pause.
  if (limits_ != nullptr && limits_->pauses != nullptr && !endpoint.path.empty())
    groups = limits_->pauses(answer, group_of(endpoint)) & kAllRateGroups;
  // A table may answer with no groups, and then the answer pauses nothing.
  if (groups == 0) return;
  const bool whole = groups == kAllRateGroups;
  std::lock_guard lock(mutex_);
  bool paused = false;
  for (std::size_t g = 0; g < kMaxRateGroups; ++g) {
    // A later end stays along with its words: with 10 s left, a new answer asking for 3 s changes
    // neither. Relaxed reads are enough here, as until_ is written only under this mutex.
    if ((groups & rate_group(g)) == 0 || until_[g].load(std::memory_order_relaxed) > until) continue;
    said_[g] = Said{answer, wait, named.has_value(), whole};
    until_[g].store(until, std::memory_order_release);
    paused = true;
  }
  // The group's end is in place before the read that sends a request on to it.
  if (paused && any_until_.load(std::memory_order_relaxed) < until) any_until_.store(until, std::memory_order_release);
}

// ---------------------------------------------------------------- address gates

AddressRateGates& AddressRateGates::process() noexcept {
  static AddressRateGates gates;
  return gates;
}

// One space joins the two parts, as in "bybit host:443", so each exchange has its own gate even at
// a shared address.
std::string AddressRateGates::key(std::string_view exchange, std::string_view address) {
  std::string out;
  out.reserve(exchange.size() + 1 + address.size());
  out += exchange;
  out += ' ';
  out += address;
  return out;
}

std::optional<RateGate::ExchangeError> AddressRateGates::refusal(std::string_view exchange, std::string_view address,
                                                                 std::string_view market,
                                                                 Clock::time_point now) const {
  std::int64_t any = any_until_.load(std::memory_order_acquire);
  if (any == 0) return std::nullopt;
  if (ticks(now) >= any) {
    any_until_.compare_exchange_strong(any, 0, std::memory_order_acq_rel);
    return std::nullopt;
  }
  std::shared_ptr<const RateGate> gate;
  {
    std::lock_guard lock(mutex_);
    const auto found = gates_.find(key(exchange, address));
    // The pause in force belongs to another exchange or address.
    if (found == gates_.end()) return std::nullopt;
    gate = found->second;
  }
  // The refusal's text is made outside the lock; the gate lives while held here.
  return gate->refusal(market, Endpoint{}, now);
}

void AddressRateGates::pause(std::string_view exchange, std::string_view address, const ExchangeError& answer,
                             std::chrono::nanoseconds fallback, Clock::time_point now) {
  // The same answer, fallback and `now` go to the gate below, so both work out the same end.
  const std::int64_t until = ticks(now) + wait_of(answer, fallback).count();
  std::lock_guard lock(mutex_);
  std::string name = key(exchange, address);
  auto found = gates_.find(name);
  if (found == gates_.end())
    found = gates_.emplace(std::move(name), std::make_shared<RateGate>(nullptr, std::string(address))).first;
  // An Endpoint without a path pauses every group. The gate's mutex is taken inside this one;
  // refusal() releases this one before it enters the gate, so the two are never taken in the
  // opposite order.
  found->second->pause(answer, Endpoint{}, fallback, now);
  // The gate's end is in place before the read that sends a request on to it.
  if (any_until_.load(std::memory_order_relaxed) < until) any_until_.store(until, std::memory_order_release);
}

// A refusal that has already copied its gate's pointer still finishes on that gate.
void AddressRateGates::clear() {
  std::lock_guard lock(mutex_);
  gates_.clear();
  any_until_.store(0, std::memory_order_release);
}

}  // namespace lx_core::client::rest
