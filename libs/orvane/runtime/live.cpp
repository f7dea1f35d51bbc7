// The live branch of a run: warm-up, the run's live tasks, the live data
// stream loop and the data resynchronisation.

// GCC 12 pairs coroutine frames' operator delete with the global operator new
// when it inlines a coroutine that can finish before its first suspension,
// and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lx_core/utils/text.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/detail/run_impl.hpp"
#include "orvane/runtime/detail/state.hpp"
#include "orvane/runtime/row_delivery.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using datasource::DatasourceTopicHijacker;
using lx_core::utils::time::UtcDateTime;

namespace {

// The current UTC time in whole seconds (the data service's queries count
// seconds): what has closed by now, never a moment ahead of it.
UtcDateTime now_to_second() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return UtcDateTime(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()));
}

std::string cut_at(std::string_view s, std::string_view marker) {
  const auto p = s.find(marker);
  return std::string(s.substr(0, p));
}

// A series' history is asked one interval wider than it holds: a window of
// `n` intervals ending off an interval's boundary holds only n - 1 closed rows.
std::uint16_t one_more(std::uint16_t n) { return n == UINT16_MAX ? n : static_cast<std::uint16_t>(n + 1); }

// What a topic's history holds at `end`: its last `count` rows closed by
// then, a candle topic's rows that are candles, a data series' rows that end
// after they start, each start once (the others skipped with a warning
// each).
void keep_history(const std::string& key, Rows& rows, std::size_t count, const UtcDateTime& end) {
  if (cut_at(key, "-") == "candles")
    drop_broken_candles(key, rows);
  else
    drop_broken_series_rows(key, rows);
  keep_last_closed(rows, count, datasource::to_millis(end));
}

void keep_histories(TopicMap& m, std::size_t count, const UtcDateTime& end) {
  for (auto& [key, rows] : m) keep_history(key, rows, count, end);
}

template <class T>
lx_core::Err<lx_core::Error> error_of(const lx_core::Res<T>& r) {
  return lx_core::Err<lx_core::Error>{r.error()};
}

// The questions for the history at `end` of the data series `topics`: the
// `data_count` intervals before `end` of each (a cryptoquant series: its
// latest rows by `end`, by count), one interval wider (see one_more).
lx_core::Res<std::vector<std::string>> series_history_asks(const std::vector<std::string>& topics,
                                                           std::uint16_t data_count, const UtcDateTime& end) {
  auto h = DatasourceTopicHijacker::from_vec(topics);
  if (!h) return error_of(h);
  if (auto r = h->hijack_dc(one_more(data_count), end); !r) return error_of(r);
  return h->build_topics_normalized();
}

// Puts the rows of `earlier` that end before every row of `rows` ahead of
// them (all of them when no row of `rows` tells its end): the rows of a
// further look, which may reach into the first window's first interval, are
// each taken once.
void put_before(Rows& rows, Rows earlier) {
  std::optional<std::int64_t> first;
  for (const auto& row : rows)
    if (auto end = row_end_ms(row); end && (!first || *end < *first)) first = end;
  if (first)
    std::erase_if(earlier, [&](const Row& row) {
      auto end = row_end_ms(row);
      return !end || *end >= *first;
    });
  earlier.insert(earlier.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  rows = std::move(earlier);
}

// The data service's rows of the series that `asks` (series_history_asks at
// `end`) ask for, by the strategy's topic. A series asked by window whose
// rows closed by `end` are fewer than `data_count` (holes just before `end`)
// is looked for further back, as a backtest's history is
// (DatasourceTopicHijacker::lookback_window), in one more request for all
// such series; what it finds goes before the rows found first. A further
// look that fails leaves the rows found first, with one warning naming its
// series and the error.
Async<TopicMap> fetch_series_history(const LiveStrategyParams& p, const std::vector<std::string>& asks,
                                     std::uint16_t data_count, const UtcDateTime& end,
                                     const datasource::RestOptions& rest) {
  TopicMap out;
  if (asks.empty()) co_return out;
  auto got = co_await datasource::DataSourceClient::retrieve_historical_data(asks, p.api_key, p.api_secret, rest);
  if (!got) co_return error_of(got);
  for (auto& [k, rows] : *got) {
    auto& kept = out[DatasourceTopicHijacker::recreate_paginateless_topic(k)];
    kept.insert(kept.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  const std::int64_t end_ms = datasource::to_millis(end);
  std::vector<std::string> further;
  std::map<std::string, std::string, std::less<>> asked_for;  // a further question -> its topic
  std::set<std::string, std::less<>> looked;
  for (const auto& ask : asks) {
    std::string key = DatasourceTopicHijacker::recreate_paginateless_topic(ask);
    if (!looked.insert(key).second) continue;  // a topic configured twice is looked for once
    const auto it = out.find(key);
    const std::size_t closed =
        it == out.end() ? 0 : static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(),
                                                                     [&](const Row& row) {
                                                                       auto e = row_end_ms(row);
                                                                       return e && *e <= end_ms;
                                                                     }));
    if (closed >= data_count) continue;
    DatasourceTopicHijacker one;
    if (auto r = one.insert(key); !r) co_return error_of(r);
    auto window = one.lookback_window(key, end_ms, data_count);
    if (!window) co_return error_of(window);
    if (!*window) continue;
    if (auto r = one.hijack_se(UtcDateTime(std::chrono::milliseconds((*window)->first)),
                               UtcDateTime(std::chrono::milliseconds((*window)->second)));
        !r)
      co_return error_of(r);
    std::string text = one.build_topics_normalized().front();
    asked_for.emplace(text, std::move(key));
    further.push_back(std::move(text));
  }
  if (further.empty()) co_return out;
  auto earlier = co_await datasource::DataSourceClient::retrieve_historical_data(further, p.api_key, p.api_secret,
                                                                                 rest);
  if (!earlier) {
    std::string named;
    for (const auto& [asked, topic] : asked_for) named += (named.empty() ? "" : ", ") + topic;
    LX_WARN(kLogTarget, "[Runtime] Looking further back for the rows missing from the history of " + named +
                            " failed; the history holds the rows found: " + earlier.error().to_string());
    co_return out;
  }
  for (auto& [k, rows] : *earlier) {
    const auto key = asked_for.find(k);
    if (key != asked_for.end()) put_before(out[key->second], std::move(rows));
  }
  co_return out;
}

std::string overrun_text(std::string_view handler, std::chrono::milliseconds limit) {
  return std::string(handler) + " overran its time limit of " + seconds_text(limit) + " and is left to run";
}

// Awaits a strategy handler of the data loop up to the handler time limit;
// past it the handler is left to run, one warning names it, and the data
// loop goes on. Whether it ended in time.
asio::awaitable<bool> handler_within(std::string handler, Async<Unit> op, std::chrono::milliseconds limit) {
  const bool done = co_await detail::within(std::move(op), limit);
  if (!done) LX_WARN(kLogTarget, "[Runtime] " + overrun_text(handler, limit) + "; the data loop goes on");
  co_return done;
}

// The outcome of a plain strategy call made on a thread of its own.
struct PlainCall {
  explicit PlainCall(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  std::mutex mutex;
  std::optional<lx_core::Res<TopicMap>> value;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

Async<Unit> plain_call_done(std::shared_ptr<PlainCall> call) {
  (void)co_await call->done.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return Unit{};
}

// The strategy's own data map (retrieve_data_map, a plain call that may
// block), read on a thread of its own and awaited up to `limit`: past it
// the call is left to run and this fails, naming it. None asked: an empty
// map.
asio::awaitable<lx_core::Res<TopicMap>> read_own_map(std::function<lx_core::Res<TopicMap>()> read,
                                                     std::chrono::milliseconds limit) {
  if (!read) co_return TopicMap{};
  auto call = std::make_shared<PlainCall>(lx_core::runtime::executor());
  std::thread([call, read = std::move(read)] {
    lx_core::Res<TopicMap> got = TopicMap{};
    try {
      got = read();
    } catch (const std::exception& e) {
      got = lx_core::fail(std::string("retrieve_data_map failed: ") + e.what());
    } catch (...) {
      got = lx_core::fail("retrieve_data_map failed");
    }
    {
      std::lock_guard g(call->mutex);
      call->value = std::move(got);
    }
    (void)call->done.try_send(boost::system::error_code{});
  }).detach();
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  auto in_time = detail::within(plain_call_done(call), limit);
  (void)co_await std::move(in_time);
  // What the call gave by now: none when it overran the limit, or when this
  // wait was given up (cancelled) before it answered.
  std::optional<lx_core::Res<TopicMap>> got;
  {
    std::lock_guard g(call->mutex);
    got.swap(call->value);
  }
  if (!got) co_return lx_core::fail(overrun_text("retrieve_data_map", limit));
  co_return std::move(*got);
}

}  // namespace

// --------------------------------------------------------------- data-map gate

std::optional<AsyncLock::Entry> AsyncLock::enter_now_locked(bool guest) {
  if (guest && held_ && in_handler_) {
    ++guests_;
    return Entry::Guest;
  }
  if (!held_ && guests_ == 0 && waiters_.empty()) {
    held_ = true;
    in_handler_ = false;
    return Entry::Holder;
  }
  return std::nullopt;
}

asio::awaitable<void> AsyncLock::lock() {
  {
    std::lock_guard g(mutex_);
    if (enter_now_locked(false)) co_return;
  }
  (void)co_await wait(false);
}

asio::awaitable<AsyncLock::Entry> AsyncLock::enter_asked() {
  {
    std::lock_guard g(mutex_);
    if (const auto entry = enter_now_locked(true)) co_return *entry;
  }
  auto entry = co_await wait(true);
  co_return entry;
}

asio::awaitable<AsyncLock::Entry> AsyncLock::wait(bool guest) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, guest);
  {
    std::lock_guard g(mutex_);
    // The gate may have been let go, or its holder begun a handler, since
    // the caller looked: then no one would wake this waiter.
    if (const auto entry = enter_now_locked(guest)) co_return *entry;
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->signal.async_receive(asio::use_awaitable);
  } catch (...) {
    // Given up: what was granted meanwhile is given back.
    std::optional<Entry> granted;
    {
      std::lock_guard g(mutex_);
      granted = waiter->granted;
      if (!granted) std::erase(waiters_, waiter);
    }
    if (granted) leave(*granted);
    throw;
  }
  std::lock_guard g(mutex_);
  co_return *waiter->granted;
}

void AsyncLock::handler_started() {
  Woken woken;
  {
    std::lock_guard g(mutex_);
    if (!held_) return;
    in_handler_ = true;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (!(*it)->guest) {
        ++it;
        continue;
      }
      (*it)->granted = Entry::Guest;
      ++guests_;
      woken.push_back(std::move(*it));
      it = waiters_.erase(it);
    }
  }
  wake(woken);
}

void AsyncLock::leave(Entry entry) {
  Woken woken;
  {
    std::lock_guard g(mutex_);
    if (entry == Entry::Holder) {
      held_ = false;
      in_handler_ = false;
    } else if (guests_ > 0) {
      --guests_;
    }
    grant_locked(woken);
  }
  wake(woken);
}

void AsyncLock::grant_locked(Woken& woken) {
  if (held_ || guests_ > 0 || waiters_.empty()) return;
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = Entry::Holder;
  held_ = true;
  in_handler_ = false;
  woken.push_back(std::move(next));
}

void AsyncLock::wake(const Woken& woken) {
  for (const auto& w : woken) (void)w->signal.try_send(boost::system::error_code{});
}

// --------------------------------------------------------------- resync data

Async<std::pair<std::vector<std::string>, TopicMap>> Runtime::retrieve_resync_data(const RuntimeConfig& config,
                                                                                   std::uint16_t data_count,
                                                                                   datasource::RestOptions rest) {
  const LiveStrategyParams* p = config.live_params();
  if (!config.is_live() || p == nullptr)
    co_return lx_core::fail("[Runtime] Failed to retrieve historical data for resync");
  const UtcDateTime end = now_to_second();
  auto request_topics = series_history_asks(p->datasource_topics, data_count, end);
  if (!request_topics) co_return error_of(request_topics);
  std::vector<std::string> topics = p->candle_topics;
  topics.insert(topics.end(), p->datasource_topics.begin(), p->datasource_topics.end());
  TopicMap m;
  for (const auto& t : p->candle_topics) m.try_emplace(cut_at(t, "|Normalized"));
  for (const auto& t : p->datasource_topics) m.try_emplace(DatasourceTopicHijacker::recreate_paginateless_topic(t));
  if (!p->candle_topics.empty()) {
    std::vector<std::string> candle_topics;
    for (const auto& t : p->candle_topics) candle_topics.push_back(t + "|Normalized");
    auto got = co_await datasource::DataSourceClient::retrieve_historical_candles(p->api_key, p->api_secret,
                                                                                  candle_topics, data_count, end, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = m.find(cut_at(k, "|Normalized"));
      if (it != m.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  }
  {
    auto got = co_await fetch_series_history(*p, *request_topics, data_count, end, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = m.find(k);
      if (it != m.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  }
  keep_histories(m, data_count, end);
  LX_INFO(kLogTarget, "[Runtime] Retrieved requested data count.");
  std::pair<std::vector<std::string>, TopicMap> out(std::move(topics), std::move(m));
  co_return out;
}

Async<TopicMap> Runtime::retrieve_specific_resync(const RuntimeConfig& config, std::string topic,
                                                  datasource::RestOptions rest) {
  const UtcDateTime now = now_to_second();
  const LiveStrategyParams* p = config.live_params();
  if (!config.is_live() || p == nullptr)
    co_return lx_core::fail("[Runtime] Failed to retrieve historical data for resync");
  TopicMap d;
  d.try_emplace(topic);
  const std::vector<std::string> topics{topic};
  if (cut_at(topic, "-") == "candles") {
    auto got = co_await datasource::DataSourceClient::retrieve_historical_candles(p->api_key, p->api_secret, topics,
                                                                                  p->data_count, now, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = d.find(cut_at(k, "|Normalized"));
      if (it != d.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  } else {
    auto asks = series_history_asks(topics, p->data_count, now);
    if (!asks) co_return error_of(asks);
    auto got = co_await fetch_series_history(*p, *asks, p->data_count, now, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = d.find(k);
      if (it != d.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  }
  keep_histories(d, p->data_count, now);
  LX_INFO(kLogTarget, "[Runtime] Successfully resync'd data map for [\"" + topic + "\"]");
  co_return d;
}

// --------------------------------------------------------------- live tasks



namespace {

// The most updates handed to the strategy in one go: a bound on what a
// hand-over holds, and on how long the stream's reader waits for room.
constexpr std::size_t kMaxOrderUpdateRun = 1024;
// The most updates taken from the channel under one hold of its lock: the
// stream's reader, sending the next ones, never waits long for it.
constexpr std::size_t kTakenPerLock = 64;
// Updates that come less than kBurstGap apart are a burst: where none waits
// then, the strategy's side waits up to kBurstWait for the next one before
// it asks to be woken, which would cost the stream's reader a wake-up for
// every few updates.
constexpr std::chrono::microseconds kBurstGap{100};
constexpr std::chrono::microseconds kBurstWait{30};

// The order-update receiver, shared by the task and the strategy's side,
// which takes updates from it between hand-overs (OrderUpdateRun::refill).
// Once the task is gone it takes nothing more, and the receiver goes with
// the task: it no longer holds the streams back.
struct UpdateFeed {
  std::mutex mutex;
  trader::OrderUpdateReceiver rx;
  bool closed = false;
  // When updates were last taken, and how long after the take before.
  std::chrono::steady_clock::time_point taken{};
  std::chrono::steady_clock::duration gap = std::chrono::hours(1);
  // Updates taken from the channel by the task, and those of them handed to
  // the strategy (the rest wait in the task's hand-over): counted for the
  // watch of what waits and for what a stop leaves, never read per update.
  std::atomic<std::uint64_t> took{0};
  std::atomic<std::uint64_t> handed{0};

  // The updates waiting for the strategy: in the channel and in the task.
  // Takes the channel's lock.
  std::uint64_t waiting() const {
    // Each count read once: `handed` may pass the `took` read before it
    // (updates taken and handed meanwhile), never the other way round.
    const std::uint64_t taken = took.load(std::memory_order_relaxed);
    const std::uint64_t given = handed.load(std::memory_order_relaxed);
    return rx.standing().unread + (taken - std::min(taken, given));
  }

  struct CloseOnExit {
    std::shared_ptr<UpdateFeed> feed;
    std::shared_ptr<RunDrain> drain;
    ~CloseOnExit() {
      std::lock_guard lock(feed->mutex);
      feed->closed = true;
      if (drain) {
        drain->left.store(feed->waiting(), std::memory_order_release);
        // A copy stands where the task stopped, with none of its wake-ups.
        if (drain->rest) drain->rest(trader::OrderUpdateReceiver(feed->rx));
      }
      feed->rx.reset();
    }
  };
};

// The ends among a hand-over's updates, noted as each is handed to the
// strategy and told (RunDrain::told) once it has had them.
struct HandedEnds {
  std::function<void(const entities::UnifiedOrderUpdate&)> told;
  std::vector<std::pair<std::size_t, entities::UnifiedOrderUpdate>> noted;  // by place in the hand-over's updates
  // Update `i` is handed over next: those before it were had.
  void handing(const std::vector<entities::UnifiedOrderUpdate>& updates, std::size_t i) {
    had(i);
    if (i < updates.size() && trader::exchange_trader::OrderStreams::tells_end(updates[i].status) &&
        (noted.empty() || noted.back().first != i))
      noted.emplace_back(i, updates[i]);
  }
  // The strategy has had the updates before place `end`.
  void had(std::size_t end) {
    if (noted.empty()) return;
    std::size_t n = 0;
    while (n < noted.size() && noted[n].first < end) told(noted[n++].second);
    noted.erase(noted.begin(), noted.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

// A channel of the trader closed: a fault unless the engine (which owns the
// trader) has ended, as it does when the run is stopped.
void log_closure(std::string_view target, const StrategyRequestFn& fn, const std::string& text) {
  if (fn.engine_ended()) {
    LX_DEBUG(target, text);
  } else {
    LX_ERROR(target, text);
  }
}

// An update the strategy was not given because its run had ended is no fault.
void log_forward_failure(std::string_view target, const lx_core::Error& e) {
  const std::string text = "Failed to forward order update from exchange: " + e.to_string();
  if (is_run_ended(e)) {
    LX_DEBUG(target, text);
  } else {
    LX_ERROR(target, text);
  }
}

// Whether a hand-over that failed was the last one of a stopped run: where
// the run's end cut it short, that end tells what it left; otherwise the
// program let the strategy's loop go (a cancelled handler, a closed loop),
// its own choice rather than a fault, which leaves updates unhandled all
// the same.
bool drain_cut(std::string_view target, const std::shared_ptr<RunDrain>& drain, const lx_core::Error& e,
               std::uint64_t left) {
  if (!drain || !drain->updates->draining.load(std::memory_order_acquire)) return false;
  if (drain->cut_by.load(std::memory_order_acquire) != RunDrain::Cut::None) return true;
  LX_WARN(target, "The run stopped with " + grouped(left) +
                      " order update(s) not handed to the strategy, whose loop let the hand-over go: " +
                      e.to_string());
  return true;
}

// Moves the updates waiting in `rx` into `updates`, up to
// kMaxOrderUpdateRun of them, a lag told to `missed`; whether the channel's
// end was met (it is reported once these are delivered).
template <class Missed>
bool take_waiting(trader::OrderUpdateReceiver& rx, std::vector<entities::UnifiedOrderUpdate>& updates,
                  const Missed& missed) {
  while (updates.size() < kMaxOrderUpdateRun) {
    auto more = rx.try_recv_many(updates, std::min(kTakenPerLock, kMaxOrderUpdateRun - updates.size()));
    if (more) {
      continue;
    } else if (more.error().kind == lx_core::sync::RecvError::Kind::Lagged) {
      missed(more.error().skipped);
    } else {
      return more.error().kind == lx_core::sync::RecvError::Kind::Closed;
    }
  }
  return false;
}

// What the order-update task is waiting on while updates pile up behind it:
// the strategy's handler, or the engine, which takes each update before the
// strategy sees it and serves one call at a time.
enum class WaitingOn : std::uint8_t { Handler, Engine };

// While it lives the task waits on the engine.
struct WaitingOnEngine {
  explicit WaitingOnEngine(std::atomic<WaitingOn>& w) : waiting(w) {
    waiting.store(WaitingOn::Engine, std::memory_order_relaxed);
  }
  ~WaitingOnEngine() { waiting.store(WaitingOn::Handler, std::memory_order_relaxed); }
  WaitingOnEngine(const WaitingOnEngine&) = delete;
  WaitingOnEngine& operator=(const WaitingOnEngine&) = delete;
  std::atomic<WaitingOn>& waiting;
};

// "2.6 MB": bytes in millions, to one decimal.
std::string megabytes_text(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes + 50'000) / 100'000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace

std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::uint64_t WaitingUpdates::level_of(std::uint64_t waiting) noexcept {
  if (waiting < kWaitingUpdatesBound) return 0;
  std::uint64_t level = kWaitingUpdatesBound;
  while (level <= waiting / 10) level *= 10;
  return level;
}

std::optional<WaitingUpdates::Change> WaitingUpdates::look(std::uint64_t waiting) noexcept {
  const std::uint64_t level = level_of(waiting);
  if (level > warned_) {
    warned_ = level;
    return Change::Grew;
  }
  if (warned_ != 0 && level == 0) {
    warned_ = 0;
    return Change::Drained;
  }
  return std::nullopt;
}

namespace {

// Looks every kWaitingUpdatesLook at the updates `feed` holds for the
// strategy: one warning once they reach kWaitingUpdatesBound and one more
// as they grow tenfold, naming what they wait for and how long it has taken
// none of them (to the look; a look that finds some taken since the last
// leaves the warning to the next), and one line once they are back under
// the bound. Nothing on the updates' own way: the look takes the feed's and the
// channel's locks once a second.
asio::awaitable<void> watch_waiting(std::shared_ptr<UpdateFeed> feed,
                                    std::shared_ptr<const std::atomic<WaitingOn>> waiting_on,
                                    std::shared_ptr<const UpdateDrain> hand_over, std::string_view handler,
                                    std::string_view target) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  WaitingUpdates level;
  std::optional<std::uint64_t> last_handed;
  std::string warned_who;  // what the last warning named
  auto moved = std::chrono::steady_clock::now();
  bool deferred = false;
  for (;;) {
    timer.expires_after(kWaitingUpdatesLook);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    struct {
      std::uint64_t handed = 0;
      std::uint64_t unread = 0;
    } now;
    {
      std::lock_guard lock(feed->mutex);
      if (feed->closed) co_return;
      now.handed = feed->handed.load(std::memory_order_relaxed);
      now.unread = feed->waiting();
    }
    const auto at = std::chrono::steady_clock::now();
    if (!last_handed || now.handed != *last_handed) {
      last_handed = now.handed;
      moved = at;
    }
    // Updates taken since the last look leave open whether the handler is
    // slow or has stopped: the next look tells, before the warning.
    if (at == moved && !deferred && WaitingUpdates::level_of(now.unread) > level.warned()) {
      deferred = true;
      continue;
    }
    deferred = false;
    const auto change = level.look(now.unread);
    if (!change) continue;
    if (*change == WaitingUpdates::Change::Drained) {
      // Named as the warning named them, whatever the task does this moment.
      LX_INFO(target, "[Runtime] The order updates waiting for " + warned_who + " are back under " +
                          grouped(kWaitingUpdatesBound) + " (" + grouped(now.unread) + ")");
      continue;
    }
    const std::string who = waiting_on->load(std::memory_order_relaxed) == WaitingOn::Engine
                                ? std::string("the strategy engine (it serves one call at a time)")
                                : std::string(handler);
    warned_who = who;
    const auto still = std::chrono::floor<std::chrono::seconds>(at - moved);
    std::string state = still.count() > 0 ? " has taken no order update for " + seconds_text(still)
                                          : std::string(" is falling behind");
    if (hand_over && hand_over->behind_placement.load(std::memory_order_relaxed))
      state += " (they wait behind a placement of the strategy in flight, whose answer reaches it first)";
    LX_WARN(target, "[Runtime] " + who + state + ": " + grouped(now.unread) + " order updates wait for it (about " +
                        megabytes_text(now.unread * kWaitingUpdateBytes) + "), held in memory until it takes them");
  }
}

}  // namespace

void UpdateDrain::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void UpdateDrain::begin(bool release) {
  if (release) released.store(true, std::memory_order_release);
  draining.store(true, std::memory_order_release);
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

asio::awaitable<void> live_order_update_task(trader::OrderUpdateReceiver rx, StrategyRequestFn fn,
                                             std::function<Async<Unit>(StrategyRequestFn, entities::UnifiedOrderUpdate)> cb,
                                             Notice notice, bool engine_update, std::string_view target,
                                             bool bare_notice, trader::SignalSender refresh, OrderUpdatesFn batch,
                                             std::shared_ptr<RunDrain> drain) {
  const std::string closed = "Channel for order updates from exchange had been closed unexpectedly";
  auto report = [&](const std::string& detail) {
    notice.send(lx_core::fail(bare_notice ? closed : closed + ": " + detail));
  };
  auto missed = [target, refresh](std::uint64_t skipped) {
    // The exchange knows what was missed: the refresh asks it.
    LX_WARN(target, "Missed " + std::to_string(skipped) + " order updates from exchange; refreshing the active orders");
    (void)refresh.send();
  };
  auto engine_request = [](const entities::UnifiedOrderUpdate& update) {
    return StrategyRequest(strategy::request::HandleOrderUpdate{new_request_id(), update});
  };
  auto feed = std::make_shared<UpdateFeed>();
  feed->rx = std::move(rx);
  const UpdateFeed::CloseOnExit close_feed{feed, drain};
  feed->rx.pace_senders();
  const std::shared_ptr<UpdateDrain> draining = drain ? drain->updates : nullptr;
  const auto told = drain ? drain->told : decltype(RunDrain::told){};
  // Once the run's drain has begun, what waits is taken without waiting, and
  // the task ends once nothing does. Until then the next update and the
  // drain's start are waited for with one wake-up, which either of them
  // gives: an update is only ever taken here, never by a wait given up.
  using Got = decltype(feed->rx.try_recv());
  const std::shared_ptr<lx_core::sync::Notifier> woken = drain ? drain->task_wake : nullptr;
  const std::function<void()> wake_task = [woken] { woken->notify(); };
  auto next = [&feed, &draining, &woken, &wake_task]() -> asio::awaitable<Got> {
    if (!draining) co_return co_await feed->rx.recv();
    for (;;) {
      // The drain's start is read before the channel: what was sent before
      // the start is then seen by the look that follows.
      const bool last = draining->draining.load(std::memory_order_acquire);
      auto got = feed->rx.try_recv();
      if (got || got.error().kind != lx_core::sync::RecvError::Kind::Empty) co_return got;
      if (last) co_return got;  // drained
      // Armed, then looked at again: a start of the drain in between has
      // already given its wake-up.
      if (!feed->rx.notify_on_send(wake_task)) continue;
      if (draining->draining.load(std::memory_order_acquire)) continue;
      co_await woken->wait();
    }
  };
  // What the task waits on, for the watch of the updates waiting behind it.
  auto waiting_on = std::make_shared<std::atomic<WaitingOn>>(WaitingOn::Handler);
  auto hand_over = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await next();
      if (!got && got.error().kind == lx_core::sync::RecvError::Kind::Empty) co_return;  // drained
      if (!got && got.error().kind == lx_core::sync::RecvError::Kind::Lagged) {
        missed(got.error().skipped);
        continue;
      }
      if (!got) {
        log_closure(target, fn, closed + ": " + got.error().to_string());
        report(got.error().to_string());
        co_return;
      }
      if (!batch) {
        entities::UnifiedOrderUpdate update = std::move(got).value();
        feed->took.fetch_add(1, std::memory_order_relaxed);
        LX_DEBUG(target, "Checking is should handle");
        if (engine_update) {
          const WaitingOnEngine on_engine{*waiting_on};
          auto answer = co_await fn(engine_request(update));
          (void)log_err(std::move(answer));
        }
        if (!cb) continue;
        std::optional<entities::UnifiedOrderUpdate> ending;
        if (told && trader::exchange_trader::OrderStreams::tells_end(update.status)) ending = update;
        feed->handed.fetch_add(1, std::memory_order_relaxed);
        auto r = co_await cb(fn, std::move(update));
        if (!r && drain_cut(target, drain, r.error(), feed->waiting() + 1)) co_return;
        if (!r) {
          log_forward_failure(target, r.error());
          report(r.error().to_string());
          co_return;
        }
        if (ending) told(*ending);
        continue;
      }

      // Whatever else is waiting goes along in the same hand-over; a closed
      // channel is reported by the next wait, once these are delivered.
      auto run = std::make_shared<OrderUpdateRun>();
      run->drain = draining;
      run->updates.push_back(std::move(got).value());
      (void)take_waiting(feed->rx, run->updates, missed);
      feed->took.fetch_add(run->updates.size(), std::memory_order_relaxed);
      // Called on the strategy's thread while this task waits for the
      // hand-over: the engine takes each update in place just before the
      // strategy's handler sees it.
      // The ends among them are noted as they are handed over (the handler
      // may move from an update) and told once the strategy has had them: an
      // update before the one handed next, every one at a refill, and those
      // before where the hand-over stopped.
      auto ends = std::make_shared<HandedEnds>();
      ends->told = told;
      run->ready = [fn, engine_update, target, engine_request, ends, feed, at = run.get()](std::size_t i) {
        if (ends->told) ends->handing(at->updates, i);
        if (engine_update && i >= at->engine_taken) {
          LX_DEBUG(target, "Checking is should handle");
          auto request = engine_request(at->updates[i]);
          auto now = fn.try_now_taking(request);
          if (!now) return false;
          (void)log_err(std::move(*now));
          at->engine_taken = i + 1;
        }
        feed->handed.fetch_add(1, std::memory_order_relaxed);
        return true;
      };
      run->refill = [feed, missed, ends, at = run.get()](const std::function<void()>& wake) {
        using Refill = OrderUpdateRun::Refill;
        ends->had(at->updates.size());
        std::lock_guard lock(feed->mutex);
        if (feed->closed) return Refill::Ended;
        const bool last = at->drain && at->drain->draining.load(std::memory_order_acquire);
        at->updates.clear();
        at->engine_taken = 0;
        const auto now = std::chrono::steady_clock::now();
        const auto waits_until = feed->gap < kBurstGap ? now + kBurstWait : now;
        for (;;) {
          const bool ended = take_waiting(feed->rx, at->updates, missed);
          if (!at->updates.empty()) {
            feed->took.fetch_add(at->updates.size(), std::memory_order_relaxed);
            const auto taken = std::chrono::steady_clock::now();
            feed->gap = taken - feed->taken;
            feed->taken = taken;
            return Refill::Taken;
          }
          if (ended || last) return Refill::Ended;
          if (feed->rx.idle() && std::chrono::steady_clock::now() < waits_until) continue;
          if (feed->rx.notify_on_send(wake)) return Refill::Armed;
        }
      };
      std::size_t done = 0;
      while (done < run->updates.size()) {
        auto r = co_await batch(fn, run, done);
        if (r) ends->had(*r);
        // It stops early only where the engine could not take an update.
        if (r && *r < run->updates.size() && (!engine_update || run->engine_taken != *r))
          r = lx_core::fail("the order updates' hand-over stopped at update " + std::to_string(*r) + " of " +
                            std::to_string(run->updates.size()));
        if (!r && drain_cut(target, drain, r.error(), feed->waiting())) co_return;
        if (!r) {
          log_forward_failure(target, r.error());
          report(r.error().to_string());
          co_return;
        }
        done = *r;
        if (done < run->updates.size() && run->engine_taken == done) {
          // The engine was busy with another request: this one queues
          // behind it, then the hand-over goes on.
          const WaitingOnEngine on_engine{*waiting_on};
          auto answer = co_await fn(engine_request(run->updates[done]));
          (void)log_err(std::move(answer));
          run->engine_taken = done + 1;
        }
      }
    }
  };
  (void)co_await (hand_over() || watch_waiting(feed, waiting_on, draining, "on_order_update", target));
}

asio::awaitable<void> active_order_task(
    trader::ActiveOrderReceiver rx,
    std::function<Async<Unit>(StrategyRequestFn, std::vector<trader::ActiveOrder>)> cb, StrategyRequestFn fn,
    Notice notice) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) {
      log_closure(kLogTarget, fn,
                  "Active order interval channel from exchange has been closed unexpectedly: " + got.error().to_string());
      notice.send(lx_core::fail("Active order interval has been closed!"));
      co_return;
    }
    if (cb) (void)co_await cb(fn, std::move(got).value());
  }
}

// --------------------------------------------------------------- live data loop

namespace {

std::optional<entities::Exchange> stream_exchange(std::string_view part) {
  if (part == "okx|Normalized") return entities::Exchange::OkxLinear;
  if (part == "bybit|Normalized") return entities::Exchange::BybitLinear;
  if (part == "bitget|Normalized") return entities::Exchange::BitgetLinear;
  if (part == "zoomex|Normalized") return entities::Exchange::ZoomexLinear;
  if (part == "binance|Normalized") return entities::Exchange::BinanceLinear;
  return std::nullopt;
}

using lx_core::utils::text::split;

std::optional<entities::CurrencyPair> pair_of(std::string_view piece) {
  const auto parts = split(piece, '/');
  if (parts.size() < 2) return std::nullopt;
  return entities::CurrencyPair(std::string(parts[0]), std::string(parts[1]));
}

// Holds the data-map gate for a scope.
struct GateHeld {
  AsyncLock& gate;
  AsyncLock::Entry entry = AsyncLock::Entry::Holder;
  ~GateHeld() { gate.leave(entry); }
};

// The most rows one gap is filled with: a longer gap is filled with its
// newest rows and the older ones are told missing.
constexpr std::int64_t kMaxGapRows = 5000;
// How long the rows of a gap are waited for: the stream is not read
// meanwhile.
constexpr auto kGapFetchTimeout = std::chrono::seconds(10);

std::string time_text(std::int64_t ms) {
  return lx_core::utils::time::format_rfc3339_millis(UtcDateTime(std::chrono::milliseconds(ms)));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where the closed rows of one topic go.
struct RowRoute {
  std::string key;                // the strategy's topic
  std::string_view stream_topic;  // the stream topic, as subscribed
  bool series = false;
  entities::CurrencyPair pair;                  // candles
  std::optional<entities::Exchange> exchange;   // candles with a market price
};

// The route of the closed rows of stream topic `topic` (`parts`: the topic
// split at '-'); nothing for a candle topic without a pair.
std::optional<RowRoute> route_of(std::string_view topic, const std::vector<std::string_view>& parts, bool series) {
  RowRoute route;
  route.series = series;
  route.stream_topic = topic;
  if (series) {
    route.key = DatasourceTopicHijacker::recreate_paginateless_topic(topic);
    return route;
  }
  if (parts.size() < 4) return std::nullopt;
  auto pair = pair_of(parts[2]);
  if (!pair) return std::nullopt;
  route.key = cut_at(topic, "|");
  route.pair = *pair;
  route.exchange = stream_exchange(parts[3]);
  return route;
}

// Whether the route's candles price their market for the trader (Bitget's
// candles do not).
bool prices_market(const RowRoute& route) {
  return route.exchange && *route.exchange != entities::Exchange::BitgetLinear;
}

std::optional<RowRoute> route_of(std::string_view topic) {
  const auto parts = split(topic, '-');
  return route_of(topic, parts, parts[0] != "candles");
}

}  // namespace

// The run's topics: each strategy topic and the stream topic its rows come
// on.
struct StreamTopics {
  std::map<std::string, std::string, std::less<>> by_key;

  // Every stream topic, in the order of the strategy's lists.
  std::vector<std::string> subscribed;

  explicit StreamTopics(const LiveStrategyParams& p) {
    for (const auto& t : p.candle_topics) add(t + "|Normalized-v2");
    for (const auto& t : p.datasource_topics) add(t + "|Normalized-v2");
  }
  void add(std::string topic) {
    if (auto route = route_of(topic)) by_key.emplace(route->key, topic);
    subscribed.push_back(std::move(topic));
  }
};

namespace {

// The rows of `route` that closed after `from` and by `to` (the service's
// history), oldest first.
Async<Rows> fetch_gap(const LiveStrategyParams& p, datasource::RestOptions rest, const RowRoute& route,
                      std::int64_t from, std::int64_t to, std::int64_t bar) {
  rest.request_timeout = std::min<std::chrono::nanoseconds>(rest.request_timeout, kGapFetchTimeout);
  lx_core::Res<TopicMap> got = TopicMap{};
  if (!route.series) {
    const std::int64_t count = std::clamp<std::int64_t>((to - from + bar - 1) / std::max<std::int64_t>(bar, 1), 1,
                                                        kMaxGapRows);
    const std::vector<std::string> topics{cut_at(route.stream_topic, "|Normalized") + "|Normalized"};
    const std::optional<UtcDateTime> end = UtcDateTime(std::chrono::milliseconds(to));
    got = co_await datasource::DataSourceClient::retrieve_historical_candles(
        p.api_key, p.api_secret, topics, static_cast<std::size_t>(count), end, rest);
  } else {
    auto h = DatasourceTopicHijacker::from_vec({cut_at(route.stream_topic, "|Normalized")});
    if (!h) co_return error_of(h);
    const auto first = std::max(from, to - kMaxGapRows * std::max<std::int64_t>(bar, 1));
    if (auto r = h->hijack_se(UtcDateTime(std::chrono::milliseconds(first)), UtcDateTime(std::chrono::milliseconds(to)));
        !r)
      co_return lx_core::Err<lx_core::Error>{r.error()};
    const auto topics = h->build_topics_normalized();
    got = co_await datasource::DataSourceClient::retrieve_historical_data(topics, p.api_key, p.api_secret, rest);
  }
  if (!got) co_return lx_core::fail(got.error().to_string());
  Rows rows;
  for (auto& [k, page] : *got)
    for (auto& row : page)
      if (auto span = row_span(row); !span || (span->end > from && span->end <= to)) rows.push_back(std::move(row));
  if (auto sorted = sort_rows_by_end_time(rows); !sorted) co_return lx_core::Err<lx_core::Error>{sorted.error()};
  co_return rows;
}

// Whether `row` is not a candle (of a candle topic) or ends before it starts
// (of a data series): then it is skipped, with a warning naming the topic,
// its start and the field.
bool broken_row(const RowRoute& route, const Row& row) {
  auto fault = route.series ? series_fault(row) : candle_fault(row);
  if (!fault) return false;
  auto it = row.find("start_time");
  const std::optional<std::string_view> start =
      it == row.end() ? std::nullopt : std::optional<std::string_view>(it->second);
  LX_WARN(kLogTarget,
          (route.series ? series_fault_text(route.key, start, *fault) : candle_fault_text(route.key, start, *fault)) +
              "; it is skipped");
  return true;
}

// Whether a data-series row of `span` starts when the newest row handed
// over did: then it is skipped, with a warning naming the topic and start.
bool repeated_start(const RowRoute& route, const DeliveredRows& delivered, const Row& row, const RowSpan& span) {
  if (!route.series) return false;
  const auto start = delivered.last_start(route.key);
  if (!start || *start != span.start) return false;
  auto it = row.find("start_time");
  LX_WARN(kLogTarget, series_repeat_text(route.key, it == row.end() ? std::nullopt
                                                                    : std::optional<std::string_view>(it->second)));
  return true;
}

// One closed row to the strategy, as a backtest hands it over, in one step
// that holds the data-map gate: added to the ring buffers (from then on it
// counts as handed over: `delivered` moves to `span`), then (candles) the
// market update, then on_candle_closed or on_datasource_interval. A
// resynchronisation waits for the step and runs between rows; one the
// handler asks for goes in while the handler runs. A handler past the time
// limit is left to run on its own and the step ends, with a warning naming
// it. `rows` holds the one row.
Async<Unit> deliver_row(Runtime& rt, AsyncLock& gate, const RowRoute& route, Rows rows, DeliveredRows* delivered,
                        std::optional<RowSpan> span) {
  const RuntimeHandler& h = rt.handler();
  const StrategyRequestFn& fn = rt.strategy_request_fn();
  const auto limit = rt.options().limits.handler_timeout;
  co_await gate.lock();
  GateHeld held{gate};
  auto r1 = co_await detail::call_unit(h.update_ringbuffer, route.key, rows);
  if (!r1) co_return error_of(r1);
  bool split_handled = false;
  if (h.update_split_ringbuffer) {
    auto r2 = co_await h.update_split_ringbuffer(route.key, rows);
    if (!r2) co_return error_of(r2);
    split_handled = *r2;
  }
  if (delivered != nullptr && span) delivered->advance(route.key, *span);
  if (!route.series) {
    if (prices_market(route))
      (void)co_await rt.strategy_update(std::move(rows.front()), *route.exchange, route.pair);
    if (h.on_candle_closed) {
      gate.handler_started();
      // Named: GCC 12 destroys a temporary of a co_await expression twice.
      std::string name = "on_candle_closed of " + route.key;
      (void)co_await handler_within(std::move(name), h.on_candle_closed(fn, route.key, route.pair), limit);
    }
  } else if (!split_handled && h.on_datasource_interval) {
    gate.handler_started();
    std::string name = "on_datasource_interval of " + route.key;
    (void)co_await handler_within(std::move(name), h.on_datasource_interval(fn, route.key, std::move(rows)), limit);
  }
  co_return Unit{};
}

// Hands over one closed row of `route` unless the strategy holds it (or it
// repeats a series' start, or is broken: skipped with a warning); the
// strategy's time of the topic moves to it.
Async<Unit> hand_over_row(Runtime& rt, AsyncLock& gate, DeliveredRows* delivered, const RowRoute& route, Row row) {
  const auto span = delivered != nullptr ? row_span(row) : std::nullopt;
  if (span) {
    const auto last = delivered->last(route.key);
    if (last && span->end <= *last) {
      LX_DEBUG(kLogTarget, "[Runtime] Left out a row of " + route.key + " the strategy already holds, ending " +
                               time_text(span->end));
      co_return Unit{};
    }
    if (repeated_start(route, *delivered, row, *span)) co_return Unit{};
  }
  // A row that is not a candle (not a row) is skipped: the next one
  // follows it without a gap.
  if (broken_row(route, row)) {
    if (span) delivered->advance(route.key, *span);
    co_return Unit{};
  }
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  Rows alone(1, std::move(row));
  co_return co_await deliver_row(rt, gate, route, std::move(alone), delivered, span);
}

// The rows of one topic for a catch-up: those at hand (a frame's, or
// fetched by a resynchronisation), and whether rows missing before them are
// told when the service has none of them (a topic with none at hand is only
// looked up).
struct CatchUpTopic {
  RowRoute route;
  Rows rows;
};

// Completes the rows at hand of one topic with those missing before them
// (or, with none at hand, closed by `until` as the topic's interval says),
// fetched from the service; what is missing before a row at hand and cannot
// be fetched is told by one warning naming the topic and the missing span.
Async<Rows> complete_topic(const LiveStrategyParams& p, const datasource::RestOptions& rest,
                           const DeliveredRows& delivered, const RowRoute& route, Rows rows, std::int64_t until) {
  const auto last = delivered.last(route.key);
  if (!last) co_return rows;
  std::int64_t at = *last;
  std::int64_t to = *last;
  bool at_hand = false;
  for (const auto& row : rows) {
    const auto span = row_span(row);
    if (!span || span->end <= at) continue;
    at_hand = true;
    if (span->start > at) to = std::max(to, span->start);
    at = span->end;
  }
  std::int64_t bar = 0;
  if (const auto start = delivered.last_start(route.key)) bar = *last - *start;
  if (!at_hand && bar > 0 && *last + bar <= until) to = until;
  if (to <= *last) co_return rows;
  if (bar <= 0) bar = to - *last;
  auto fetched = co_await fetch_gap(p, rest, route, *last, to, bar);
  if (fetched) {
    // Rows at hand are kept; a fetched row adds what they lack.
    std::set<std::int64_t> ends;
    for (const auto& row : rows)
      if (auto span = row_span(row)) ends.insert(span->end);
    for (auto& row : *fetched) {
      const auto span = row_span(row);
      if (span && !ends.contains(span->end)) rows.push_back(std::move(row));
    }
    (void)sort_rows_by_end_time(rows);
  }
  if (!at_hand) co_return rows;
  std::vector<std::pair<std::int64_t, std::int64_t>> holes;
  at = *last;
  for (const auto& row : rows) {
    const auto span = row_span(row);
    if (!span || span->end <= at) continue;
    if (span->start > at) holes.emplace_back(at, span->start);
    at = span->end;
  }
  if (holes.empty()) co_return rows;
  std::string spans;
  for (const auto& [a, b] : holes) spans += (spans.empty() ? "" : ", ") + time_text(a) + " to " + time_text(b);
  const std::string why = fetched ? std::string("the data service has none of them")
                                  : "fetching them failed: " + fetched.error().to_string();
  LX_WARN(kLogTarget, "[Runtime] Rows of " + route.key + " missing from the data stream, from " + spans +
                          ", are not handed to the strategy: " + why);
  co_return rows;
}

// Hands over the rows of several topics that closed since the strategy's
// newest of each: those at hand, those missing before them and, of the
// other topics, those closed by `until`, fetched from the service; all of
// them merged in time order across topics, rows of one moment in the one
// order of topics, each once. Rows not closed by now are left for the
// stream.
Async<Unit> catch_up(Runtime& rt, AsyncLock& gate, DeliveredRows& delivered, std::vector<CatchUpTopic> topics,
                     std::int64_t until) {
  const LiveStrategyParams& p = *rt.config().live_params();
  const auto now = now_ms();
  until = std::min(until, now);
  TopicMap rows;
  std::map<std::string, const RowRoute*, std::less<>> routes;
  for (auto& t : topics) {
    (void)sort_rows_by_end_time(t.rows);  // rows without times keep their order
    std::erase_if(t.rows, [now](const Row& row) {
      const auto span = row_span(row);
      return span && span->end > now;
    });
    auto done = co_await complete_topic(p, rt.options().rest, delivered, t.route, std::move(t.rows), until);
    if (!done) co_return error_of(done);
    if (done->empty()) continue;
    rows[t.route.key] = std::move(done).value();
    routes.emplace(t.route.key, &t.route);
  }
  for (auto& [key, row] : merge_in_time_order(std::move(rows))) {
    auto r = co_await hand_over_row(rt, gate, &delivered, *routes.at(key), std::move(row));
    if (!r) co_return r;
  }
  co_return Unit{};
}

// The catch-up of `topics` (each with its rows at hand, none for the
// others of the run), up to the newest row at hand.
Async<Unit> catch_up_from(Runtime& rt, AsyncLock& gate, DeliveredRows& delivered, const StreamTopics* run_topics,
                          const RowRoute& own, Rows own_rows, TopicMap others) {
  std::int64_t until = std::numeric_limits<std::int64_t>::min();
  auto newest = [&until](const Rows& rows) {
    for (const auto& row : rows)
      if (auto span = row_span(row)) until = std::max(until, span->end);
  };
  newest(own_rows);
  for (const auto& [key, rows] : others) newest(rows);
  std::vector<CatchUpTopic> topics;
  if (!own.key.empty()) topics.push_back(CatchUpTopic{own, std::move(own_rows)});
  if (run_topics != nullptr) {
    for (const auto& [key, stream_topic] : run_topics->by_key) {
      if (key == own.key) continue;
      auto route = route_of(stream_topic);
      if (!route) continue;
      auto it = others.find(key);
      topics.push_back(CatchUpTopic{std::move(*route), it == others.end() ? Rows{} : std::move(it->second)});
    }
  }
  co_return co_await catch_up(rt, gate, delivered, std::move(topics), until);
}

// The closed rows of one frame. A frame of one row that follows the newest
// handed over goes straight to the strategy; a frame of several rows, or
// one after rows the stream left out, is a catch-up: with the other topics
// of the run (`run_topics`), in time order across them.
Async<Unit> deliver_rows(Runtime& rt, AsyncLock& gate, DeliveredRows* delivered, const StreamTopics* run_topics,
                         const RowRoute& route, Rows rows) {
  if (delivered == nullptr) {
    if (rows.size() > 1) (void)sort_rows_by_end_time(rows);
    for (auto& row : rows) {
      auto r = co_await hand_over_row(rt, gate, nullptr, route, std::move(row));
      if (!r) co_return r;
    }
    co_return Unit{};
  }
  if (rows.size() == 1) {
    const auto span = row_span(rows.front());
    const auto last = delivered->last(route.key);
    if (!span || !last || span->start <= *last)
      co_return co_await hand_over_row(rt, gate, delivered, route, std::move(rows.front()));
  }
  TopicMap none;
  co_return co_await catch_up_from(rt, gate, *delivered, run_topics, route, std::move(rows), std::move(none));
}

}  // namespace

// One streamed message; an error ends the loop.
Async<Unit> handle_stream_message(Runtime& rt, AsyncLock& lock, std::string topic, Rows rows,
                                  DeliveredRows* delivered, const StreamTopics* run_topics) {
  const RuntimeHandler& h = rt.handler();
  const auto parts = split(topic, '-');
  if (parts[0] == "invalid_topic") {
    std::string err = "no reason given";
    if (!rows.empty()) {
      auto it = rows.front().find("error");
      if (it != rows.front().end()) err = lx_core::fmt::debug_string(it->second);
    }
    LX_ERROR(kLogTarget, "Received unsupported topic: " + err);
    co_return lx_core::fail("Unsupported topic");
  }
  if (parts[0] == "snapshot") {
    std::string joined;
    for (std::size_t i = 1; i < parts.size(); ++i) joined += parts[i];
    const std::string key = cut_at(joined, "|");
    LX_INFO(kLogTarget, "Received snapshot for " + key);
    co_await lock.lock();
    GateHeld held{lock};
    (void)co_await detail::call_unit(h.update_ringbuffer, key, rows);
    if (h.update_split_ringbuffer) (void)co_await h.update_split_ringbuffer(key, std::move(rows));
    co_return Unit{};
  }
  if (rows.empty()) co_return Unit{};
  bool series = parts[0] != "candles";
  std::optional<bool> confirmed;
  if (!series) {
    auto it = rows.front().find("confirm");
    if (it == rows.front().end())
      series = true;
    else
      confirmed = it->second != "false";
  }
  if (!series && (parts.size() < 4 || !pair_of(parts[2]))) {
    LX_WARN(kLogTarget, "[Runtime] Skipped a message of a malformed candle topic: " + topic);
    co_return Unit{};
  }
  if (!series && !*confirmed) {
    auto exchange = stream_exchange(parts[3]);
    if (!exchange) co_return Unit{};
    Row last = std::move(rows.back());
    (void)co_await rt.strategy_update(std::move(last), *exchange, *pair_of(parts[2]));
    co_return Unit{};
  }
  const auto route = route_of(topic, parts, series);
  co_return co_await deliver_rows(rt, lock, delivered, run_topics, *route, std::move(rows));
}

// --------------------------------------------------------------- resync

namespace {

// The rows resynchronisations fetched past those handed over, waiting for
// the data loop, and its wake-up once a resynchronisation is done.
struct CatchUp {
  MissedRows rows;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake{lx_core::runtime::executor(), 1};
  // Wakes the data loop (once, however often it is rung before it looks).
  void ring() { (void)wake.try_send(boost::system::error_code{}); }
};

}  // namespace

// What a resynchronisation needs to put its rows in place: copies, since a
// resynchronisation after a reconnection may outlive the run's data loop.
struct ResyncPlace {
  RuntimeConfig config;
  RuntimeHandler handler;
  datasource::RestOptions rest;
  std::shared_ptr<AsyncLock> gate;
  std::shared_ptr<DeliveredRows> delivered;
  std::shared_ptr<CatchUp> catch_up;
  StreamTopics topics;
  // The strategy's handlers' time limit.
  std::chrono::milliseconds limit;
};

namespace {

// The service's history of a data series up to `last` (the end of a row
// handed over), oldest first: its last data_count rows closed by then, as a
// history at that time holds them (holes before it looked past). Asked as a
// gap's rows are: the data loop waits for it.
Async<Rows> series_history_up_to(const LiveStrategyParams& p, datasource::RestOptions rest, const RowRoute& route,
                                 std::int64_t last) {
  rest.request_timeout = std::min<std::chrono::nanoseconds>(rest.request_timeout, kGapFetchTimeout);
  const UtcDateTime end{std::chrono::milliseconds(last)};
  auto asks = series_history_asks({cut_at(route.stream_topic, "|Normalized")}, p.data_count, end);
  if (!asks) co_return error_of(asks);
  auto got = co_await fetch_series_history(p, *asks, p.data_count, end, rest);
  if (!got) co_return error_of(got);
  Rows rows;
  if (auto it = got->find(route.key); it != got->end()) rows = std::move(it->second);
  if (auto sorted = sort_rows_by_end_time(rows); !sorted) co_return error_of(sorted);
  keep_last_closed(rows, p.data_count, last);
  co_return rows;
}

// The service's history of each topic the strategy is further behind than
// `fetched` reaches back: the topic's last data_count rows up to the newest
// handed over.
Async<TopicMap> history_behind(const ResyncPlace& at, const TopicMap& fetched) {
  const LiveStrategyParams& p = *at.config.live_params();
  TopicMap out;
  for (const auto& [key, last] : topics_behind(fetched, *at.delivered)) {
    auto it = at.topics.by_key.find(key);
    const auto start = at.delivered->last_start(key);
    if (it == at.topics.by_key.end() || !start || *start >= last) continue;
    auto route = route_of(it->second);
    if (!route) continue;
    const std::int64_t bar = last - *start;
    lx_core::Res<Rows> rows = Rows{};
    if (route->series)
      rows = co_await series_history_up_to(p, at.rest, *route, last);
    else
      rows = co_await fetch_gap(p, at.rest, *route, last - bar * p.data_count, last, bar);
    if (!rows) co_return lx_core::fail("the history of " + key + " up to the rows handed over: " + rows.error().to_string());
    out.emplace(key, std::move(rows).value());
  }
  co_return out;
}

Async<Unit> split_resync(std::function<Async<std::vector<bool>>(std::vector<std::string>, TopicMap)> f,
                         std::vector<std::string> topics, TopicMap map, std::shared_ptr<lx_core::Res<Unit>> outcome) {
  auto r = co_await f(std::move(topics), std::move(map));
  if (!r) *outcome = error_of(r);
  co_return Unit{};
}

// Puts a resynchronisation's rows (`fetched`, of `topics`) in place of the
// strategy's data map, between rows (holding the data-map gate): aligned
// with what the strategy was handed (align_to_delivered), so that it holds
// no row twice and misses none, then (`split`) the split ring buffers
// resynchronised from that map, then `then` (a handler of the
// resynchronisation). Each of the strategy's calls is awaited up to the
// handlers' time limit: past it, it is left to run and the rows go on. The
// fetched rows newer than those handed over wait for the data loop, which
// is rung once the gate is given back.
Async<Unit> place_resync(const ResyncPlace& at, std::vector<std::string> topics, TopicMap fetched, bool split,
                         const std::function<Async<Unit>()>& then = {}) {
  const RuntimeHandler& h = at.handler;
  co_await at.gate->lock();
  {
    GateHeld held{*at.gate};
    auto history = co_await history_behind(at, fetched);
    if (!history) co_return error_of(history);
    auto own = co_await read_own_map(h.retrieve_data_map, at.limit);
    // The run ended meanwhile: its strategy takes no more rows.
    if (!own && is_run_ended(own.error())) co_return Unit{};
    if (!own)
      LX_WARN(kLogTarget, "[Runtime] The strategy's data map could not be read (" + own.error().to_string() +
                              "): the resynchronised map holds the data service's rows alone");
    TopicMap ahead;
    align_to_delivered(fetched, own ? *own : TopicMap{}, *at.delivered, &ahead, *history);
    if (h.replace_data_map) {
      auto r = h.replace_data_map(fetched);
      if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
    }
    at.catch_up->rows.add(std::move(ahead));
    // The answers tell nothing more: the new map holds no row the strategy
    // was not handed.
    if (split && h.resync_split_ringbuffer) {
      auto outcome = std::make_shared<lx_core::Res<Unit>>(Unit{});
      auto call = split_resync(h.resync_split_ringbuffer, std::move(topics), std::move(fetched), outcome);
      std::string name = "resync_split_ringbuffer";  // named: see deliver_row
      (void)co_await handler_within(std::move(name), std::move(call), at.limit);
      if (!*outcome) co_return *outcome;
    }
    if (then) {
      at.gate->handler_started();
      auto r = co_await then();
      if (!r) co_return r;
    }
  }
  at.catch_up->ring();
  co_return Unit{};
}

}  // namespace

Async<Unit> place_asked_resync(const LiveResync& live, AsyncLock* gate, const AskedResyncCalls& calls,
                               std::string topic, TopicMap fetched) {
  auto fail = [](const std::string& why) { return lx_core::fail("Failed to resync data_map: " + why); };
  // Between rows; inside the handler of one, should the handler be the one
  // asking.
  std::optional<AsyncLock::Entry> entry;
  if (gate != nullptr) entry = co_await gate->enter_asked();
  struct Leave {
    AsyncLock* gate;
    std::optional<AsyncLock::Entry> entry;
    ~Leave() {
      if (entry) gate->leave(*entry);
    }
  } leave{gate, entry};
  const auto at = live.get();
  lx_core::Res<TopicMap> own = TopicMap{};
  if (at) {
    own = co_await read_own_map(calls.retrieve_data_map, at->limit);
  } else if (calls.retrieve_data_map) {
    own = calls.retrieve_data_map();
  }
  if (!own) co_return fail(own.error().to_string());
  if (!own->contains(topic)) co_return fail("topic " + topic + " is not in the data map");
  for (auto it = fetched.begin(); it != fetched.end();) it = it->first == topic ? std::next(it) : fetched.erase(it);
  TopicMap ahead;
  if (at) {
    auto history = co_await history_behind(*at, fetched);
    if (!history) co_return fail(history.error().to_string());
    align_to_delivered(fetched, *own, *at->delivered, &ahead, *history);
  } else {
    // No data loop runs: the strategy holds what it was handed.
    DeliveredRows held(std::vector<std::string>{topic});
    (void)held.advance(*own);
    align_to_delivered(fetched, *own, held);
  }
  if (calls.replace_data_map_topic) (void)calls.replace_data_map_topic(fetched, topic);
  if (calls.replace_split_data_map_topic) (void)calls.replace_split_data_map_topic(fetched, topic);
  if (at && !ahead.empty()) {
    at->catch_up->rows.add(std::move(ahead));
    at->catch_up->ring();
  }
  co_return Unit{};
}

namespace {

Async<Unit> periodic_handler(const RuntimeHandler& h, StrategyRequestFn fn) {
  auto r = co_await detail::call_unit(h.on_periodic_resync, std::move(fn));
  if (!r) LX_INFO(kLogTarget, "Failed periodic resync " + r.error().to_string());
  co_return Unit{};
}

}  // namespace

asio::awaitable<void> periodic_resync_task(std::shared_ptr<const ResyncPlace> at, StrategyRequestFn fn,
                                           std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto& h = at->handler;
  const std::function<Async<Unit>()> then = [&h, &fn, limit = at->limit]() -> Async<Unit> {
    std::string name = "on_periodic_resync";  // named: see deliver_row
    (void)co_await handler_within(std::move(name), periodic_handler(h, fn), limit);
    co_return Unit{};
  };
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    LX_INFO(kLogTarget, "[periodic_resync] Resyncing data map!");
    auto fetched =
        co_await Runtime::retrieve_resync_data(at->config, at->config.live_params()->data_count, at->rest);
    if (!fetched) {
      LX_WARN(kLogTarget, "[periodic_resync] Skipped: " + fetched.error().to_string());
      continue;
    }
    auto placed = co_await place_resync(*at, std::move(fetched->first), std::move(fetched->second), false, then);
    if (!placed) LX_WARN(kLogTarget, "[periodic_resync] Skipped: " + placed.error().to_string());
  }
}

namespace {

// The data loop's turn to hand rows over: held by the hand-over of the
// stream's frames for one frame and by the hand-over of missed rows for one batch, so that rows
// of a topic never reach the strategy from both at once. A waiter gets the
// turn when it is given back, before the giver can take it again.
class Turn {
 public:
  explicit Turn(asio::any_io_executor ex) : ch_(std::move(ex), 1) { (void)ch_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> take() {
    if (ch_.try_receive([](boost::system::error_code) {})) co_return;
    (void)co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  void give() { (void)ch_.try_send(boost::system::error_code{}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

struct TurnHeld {
  Turn& turn;
  ~TurnHeld() { turn.give(); }
};

// The frames read from the stream, waiting for their hand-over in the order
// they came. The stream is read on while a step waits (a slow handler, a
// slow call of the strategy's), so that its connection stays: its pings
// are answered and its frames taken as they come.
class Frames {
 public:
  explicit Frames(asio::any_io_executor ex) : wake_(std::move(ex), 1) {}
  void push(datasource::DataItem item) {
    {
      std::lock_guard g(mutex_);
      items_.push_back(std::move(item));
    }
    (void)wake_.try_send(boost::system::error_code{});
  }
  asio::awaitable<datasource::DataItem> pop() {
    for (;;) {
      {
        std::lock_guard g(mutex_);
        if (!items_.empty()) {
          datasource::DataItem item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
      }
      (void)co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  std::mutex mutex_;
  std::deque<datasource::DataItem> items_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// Reads the stream for as long as the data loop runs.
Async<Unit> read_stream(datasource::PersistentStream& stream, Frames& frames) {
  for (;;) {
    auto item = co_await stream.next();
    if (item) frames.push(std::move(*item));
  }
}

// Hands each frame read over in the data loop's turn.
Async<Unit> hand_frames(Runtime& rt, Frames& frames, Turn& turn, DeliveredRows& delivered,
                        const StreamTopics& topics) {
  auto lock = rt.state()->data_map_lock;
  for (;;) {
    auto item = co_await frames.pop();
    co_await turn.take();
    TurnHeld held{turn};
    auto r = co_await handle_stream_message(rt, *lock, std::move(item.topic), std::move(item.rows), &delivered,
                                            &topics);
    if (!r) co_return r;
  }
}

// Hands over, in the data loop's turn, the rows resynchronisations fetched
// past those handed over each time one rings: with those of the other
// topics closed meanwhile, in time order across topics.
Async<Unit> catch_up_rows(Runtime& rt, CatchUp& catch_up, Turn& turn, DeliveredRows& delivered,
                          const StreamTopics& topics) {
  auto lock = rt.state()->data_map_lock;
  for (;;) {
    auto [ec] = co_await catch_up.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return lx_core::fail("the hand-over of missed rows ended: " + ec.message());
    co_await turn.take();
    TurnHeld held{turn};
    auto missed = catch_up.rows.take();
    std::erase_if(missed, [&topics](const auto& kv) { return kv.second.empty() || !topics.by_key.contains(kv.first); });
    if (missed.empty()) continue;
    LX_DEBUG(kLogTarget, "[Runtime] Handing over rows of " + std::to_string(missed.size()) +
                             " topics fetched by a resynchronisation");
    const RowRoute none;
    Rows own;
    auto r = co_await catch_up_from(rt, *lock, delivered, &topics, none, std::move(own), std::move(missed));
    if (!r) co_return r;
  }
}

}  // namespace

Async<Performance> live_data_loop(Runtime& rt, std::shared_ptr<const ResyncPlace> at) {
  LX_INFO(kLogTarget, "[Runtime] Initializing connection to websocket.");
  const LiveStrategyParams& p = *rt.config().live_params();
  auto& delivered = *at->delivered;

  datasource::ResyncHooks hooks;
  hooks.fetch = [config = rt.config(), n = p.data_count, rest = rt.options().rest]()
      -> asio::awaitable<lx_core::Res<std::pair<std::vector<std::string>, TopicMap>>> {
    auto r = co_await Runtime::retrieve_resync_data(config, n, rest);
    co_return r;
  };
  // The rows that closed while the stream was away follow the resync
  // handlers at once, before the next row of their topic.
  hooks.place = [at](std::vector<std::string> topics, TopicMap m) -> asio::awaitable<lx_core::Res<Unit>> {
    auto r = co_await place_resync(*at, std::move(topics), std::move(m), true);
    co_return r;
  };

  auto opened = co_await datasource::DataSourceClient::subscribe_persist(at->topics.subscribed, p.api_key,
                                                                         p.api_secret, std::move(hooks),
                                                                         rt.options().stream);
  if (!opened) co_return lx_core::fail(opened.error().to_string());
  std::unique_ptr<datasource::PersistentStream> stream = std::move(opened).value();
  const auto ex = co_await asio::this_coro::executor;
  Turn turn(ex);
  Frames frames(ex);
  auto ended = co_await (read_stream(*stream, frames) || hand_frames(rt, frames, turn, delivered, at->topics) ||
                         catch_up_rows(rt, *at->catch_up, turn, delivered, at->topics));
  auto r = std::visit([](auto& x) { return std::move(x); }, ended);
  if (!r) co_return error_of(r);
  co_return lx_core::fail("the live data loop ended");
}

// --------------------------------------------------------------- live start

Async<Performance> run_live(Runtime& rt, Run& run, std::optional<trader::OrderUpdateReceiver> updates) {
  const LiveStrategyParams& p = *rt.config().live_params();
  const RuntimeHandler& h = rt.handler();
  const auto& rest = rt.options().rest;
  LX_INFO(kLogTarget, "[Runtime] retrieving requested " + std::to_string(p.data_count) + " datacount data.");

  const UtcDateTime start = now_to_second();
  auto series_asks = series_history_asks(p.datasource_topics, p.data_count, start);
  // A failure here ends start() with it, its report: the records are debug
  // ones.
  if (!series_asks) {
    LX_DEBUG(kLogTarget, "Failed to hijack topics: " + series_asks.error().to_string());
    (void)co_await rt.shutdown();
    co_return error_of(series_asks);
  }
  TopicMap data;
  std::vector<std::string> topics = p.candle_topics;
  for (const auto& t : p.datasource_topics) topics.push_back(DatasourceTopicHijacker::recreate_paginateless_topic(t));
  if (!p.candle_topics.empty()) {
    std::vector<std::string> marked;
    for (const auto& t : p.candle_topics) marked.push_back(t + "|Normalized");
    auto got = co_await datasource::DataSourceClient::retrieve_historical_candles(p.api_key, p.api_secret, marked,
                                                                                  p.data_count, start, rest);
    if (!got) co_return error_of(got);
    for (auto& [k, rows] : *got) data[cut_at(k, "|")] = std::move(rows);
  }
  {
    auto got = co_await fetch_series_history(p, *series_asks, p.data_count, start, rest);
    if (!got) {
      LX_DEBUG(kLogTarget, "Failed to fetch historical data: " + got.error().to_string());
      (void)co_await rt.shutdown();
      co_return lx_core::fail(got.error().to_string());
    }
    for (auto& [k, rows] : *got) data[k] = std::move(rows);
  }
  keep_histories(data, p.data_count, start);
  LX_INFO(kLogTarget, "[Runtime] Successfully retrieved and inserted requested data with data count.");
  // A pair's price is its last close known, its history's included: priced
  // from here on, not only from the first live candle.
  for (const auto& t : p.candle_topics) {
    const auto route = route_of(t + "|Normalized");  // as the stream names it
    const auto rows = data.find(t);
    if (!route || !prices_market(*route) || rows == data.end() || rows->second.empty()) continue;
    (void)co_await rt.strategy_update(rows->second.back(), *route->exchange, route->pair);
  }
  // The stream goes on from the newest row of this history.
  auto delivered = std::make_shared<DeliveredRows>(topics);
  delivered->advance(data);
  if (h.initialize_ringbuffer) {
    auto r = co_await h.initialize_ringbuffer(topics, p.data_count, data);
    if (!r) co_return detail::ended_in_warm_up(h, r.error());
  }
  if (h.initialize_split_ringbuffer) {
    auto r = co_await h.initialize_split_ringbuffer(std::move(topics), p.data_count, std::move(data));
    if (!r) co_return detail::ended_in_warm_up(h, r.error());
  }

  auto& state = *rt.state();
  // A stop ends the engine, and with it the trader's channels, while the
  // run's own shutdown signal may still be on its way: the stop itself is
  // on this channel before any of that, so a closure it caused is told from
  // a real one here.
  std::optional<lx_core::sync::BroadcastReceiver<Unit>> stopping;
  if (state.shutdown_rx) stopping = state.shutdown_rx->rx.resubscribe();
  auto resync = std::make_shared<const ResyncPlace>(ResyncPlace{rt.config(), h, rest, state.data_map_lock, delivered,
                                                                std::make_shared<CatchUp>(), StreamTopics(p),
                                                                rt.options().limits.handler_timeout});
  // A resynchronisation the strategy asks for aligns with this run's data
  // loop while it runs.
  state.live_resync->set(resync);
  struct Unpublish {
    LiveResync& live;
    ~Unpublish() { live.set(nullptr); }
  } unpublish{*state.live_resync};
  if (p.periodic_resync)
    spawn_run_task(run.impl(),
                   periodic_resync_task(resync, rt.strategy_request_fn(), rt.options().limits.resync_period));
  auto [a_tx, a_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
  auto [b_tx, b_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
  if (updates) {
    // It goes on past a stop: what waits then reaches the strategy before
    // the run ends.
    auto drain = std::make_shared<RunDrain>();
    // An order's end leaves the unsettled file once the strategy has had it.
    drain->told = [streams = state.order_streams](const entities::UnifiedOrderUpdate& u) { streams.told(u); };
    spawn_drained_task(run.impl(), drain,
                       live_order_update_task(std::move(*updates), rt.strategy_request_fn(), h.on_order_update,
                                              std::move(a_tx), rt.config().is_live(), kLogTarget, false,
                                              state.refresh, h.on_order_updates, drain));
  }
  if (state.active_order_rx)
    spawn_run_task(run.impl(), active_order_task(state.active_order_rx->resubscribe(), h.on_active_order_interval,
                                                 rt.strategy_request_fn(), std::move(b_tx)));

  auto raced = co_await (run.wait_shutdown() || live_data_loop(rt, resync) || a_rx.recv() || b_rx.recv());
  bool stopped = false;
  if (stopping) {
    auto seen = stopping->try_recv();
    stopped = seen || seen.error().kind == lx_core::sync::RecvError::Kind::Lagged;
  }
  if (raced.index() == 0 || run.shutdown_requested() || stopped) {
    LX_INFO(kLogTarget, "Shutting down runtime...");
    co_return performance_placeholder();
  }
  if (raced.index() == 1) co_return std::move(std::get<1>(raced));
  auto& notice = raced.index() == 2 ? std::get<2>(raced) : std::get<3>(raced);
  if (!notice) co_return lx_core::fail(notice.error().to_string());
  co_return std::move(notice).value();
}

}  // namespace orvane::runtime
