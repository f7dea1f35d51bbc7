// The run itself: its start-up and background tasks, the backtest playback
// and the backtest branch of Runtime::start (its signals in run_signals.cpp,
// its end in run_end.cpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/held_row.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// --------------------------------------------------------------- Run

Run::Run(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Run::~Run() = default;

bool Run::shutdown_requested() const { return impl_->signal_a.ready(); }

asio::awaitable<void> Run::wait_shutdown() {
  auto rx = impl_->signal_a;
  (void)co_await rx.recv();
}

void Run::interrupt(int signum) { (void)impl_->interrupt_tx.send(signum); }

namespace {

// Gives the shutdown receiver's lock back when the holder ends.
struct LockToken {
  std::shared_ptr<ShutdownRx> srx;
  ~LockToken() {
    if (srx) srx->lock.unlock();
  }
};

asio::awaitable<void> interrupt_task(std::shared_ptr<ShutdownRx> srx, lx_core::sync::OneShotSender<Unit> a,
                                     lx_core::sync::OneShotSender<Unit> b, lx_core::sync::OneShotSender<Unit> c,
                                     lx_core::sync::BroadcastReceiver<int> interrupt_rx,
                                     std::shared_ptr<std::atomic<bool>> by_interrupt, std::string_view target,
                                     StrategyRequestFn request_fn) {
  co_await srx->lock.lock();
  LockToken token{srx};
  // An interrupt is a signal number on the interrupt channel (where the run
  // watches SIGINT and SIGTERM, they come on it too); the channel closing
  // (the run ending) is not one. Interrupts sent faster than this task
  // reads them (Ctrl-C pressed twice) overrun the channel: lagging behind
  // them is an interrupt as well.
  std::optional<int> signum;
  auto r = co_await (srx->rx.recv() || interrupt_rx.recv());
  if (r.index() == 1) {
    const auto& received = std::get<1>(r);
    if (received.has_value())
      signum = *received;
    else if (received.error().kind != lx_core::sync::RecvError::Kind::Closed)
      signum = SIGINT;
  }
  if (signum) {
    LX_INFO(target, received_signal_line(*signum));
    by_interrupt->store(true, std::memory_order_release);
  }
  // From here on nothing more goes out to an exchange.
  request_fn.set_run_ended(true);
  a.send(Unit{});
  b.send(Unit{});
  c.send(Unit{});
}

asio::awaitable<void> heartbeat_beats(std::chrono::milliseconds period, std::string_view target, std::string line) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    LX_INFO(target, line);
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> heartbeat_task(lx_core::sync::OneShotReceiver<Unit> c, std::chrono::milliseconds period,
                                     std::string_view target, std::string line) {
  (void)co_await (heartbeat_beats(period, target, std::move(line)) || c.recv());
  LX_INFO(target, "Shutting down heartbeat task...");
}

}  // namespace

void spawn_run_task(Run::Impl& run, asio::awaitable<void> task) {
  auto stop = run.stop_tx.subscribe();
  asio::co_spawn(
      lx_core::runtime::carrying_run(asio::make_strand(lx_core::runtime::executor())),
      [](asio::awaitable<void> t, lx_core::sync::BroadcastReceiver<Unit> s,
         std::shared_ptr<lx_core::sync::OneShotSender<Unit>> alive) -> asio::awaitable<void> {
        (void)co_await (std::move(t) || s.recv());
        (void)alive;
      }(std::move(task), std::move(stop), run.alive),
      asio::detached);
}

RunDrain::RunDrain() {
  auto [c_tx, c_rx] = lx_core::sync::oneshot<Unit>();
  cut_tx = std::move(c_tx);
  cut = std::move(c_rx);
  auto [e_tx, e_rx] = lx_core::sync::oneshot<Unit>();
  ended_tx = std::move(e_tx);
  ended = std::move(e_rx);
}

void spawn_drained_task(Run::Impl& run, std::shared_ptr<RunDrain> drain, asio::awaitable<void> task) {
  run.drain = drain;
  asio::co_spawn(
      lx_core::runtime::carrying_run(asio::make_strand(lx_core::runtime::executor())),
      [](asio::awaitable<void> t, lx_core::sync::OneShotReceiver<Unit> cut, lx_core::sync::OneShotSender<Unit> ended,
         std::shared_ptr<lx_core::sync::OneShotSender<Unit>> alive) -> asio::awaitable<void> {
        (void)co_await (std::move(t) || cut.recv());
        (void)ended.send(Unit{});
        (void)alive;
      }(std::move(task), drain->cut, std::move(drain->ended_tx), run.alive),
      asio::detached);
}

std::unique_ptr<Run> Runtime::begin_run() {
  RunSetup setup;
  setup.shutdown_rx = state_->shutdown_rx;
  setup.watch_stop_signals = state_->options.watch_stop_signals;
  setup.heartbeat_period = state_->options.limits.heartbeat_period;
  setup.start_line = "Starting " + std::string(mode_name(state_->config.mode())) + " Runtime...";
  setup.heartbeat_line = "[HEARTBEAT] Runtime is alive";
  setup.request_fn = state_->request_fn;
  setup.engine = state_->engine;
  return runtime::begin_run(std::move(setup));
}

std::unique_ptr<Run> begin_run(RunSetup setup) {
  LX_INFO(setup.target, setup.start_line);
  auto impl = std::make_unique<Run::Impl>();
  auto [a_tx, a_rx] = lx_core::sync::oneshot<Unit>();
  auto [b_tx, b_rx] = lx_core::sync::oneshot<Unit>();
  auto [c_tx, c_rx] = lx_core::sync::oneshot<Unit>();
  impl->signal_a = std::move(a_rx);
  impl->signal_b = std::move(b_rx);
  auto [stop_tx, stop_rx] = lx_core::sync::broadcast_channel<Unit>(1);
  impl->stop_tx = std::move(stop_tx);
  impl->stop_rx = std::move(stop_rx);
  // Room for a few signals sent before the interrupt task reads the first
  // (SIGTERM then Ctrl-C): the first names the stop.
  auto [int_tx, int_rx] = lx_core::sync::broadcast_channel<int>(4);
  impl->interrupt_tx = std::move(int_tx);
  impl->request_fn = std::move(setup.request_fn);
  impl->request_fn.set_run_ended(false);
  impl->engine = std::move(setup.engine);
  {
    auto [alive_tx, alive_rx] = lx_core::sync::oneshot<Unit>();
    impl->alive = std::make_shared<lx_core::sync::OneShotSender<Unit>>(std::move(alive_tx));
    impl->tasks_ended = std::move(alive_rx);
  }
  impl->interrupts = impl->interrupt_tx.subscribe();
  if (setup.watch_stop_signals) impl->signals = watch_stop_signals(impl->interrupt_tx);
  spawn_run_task(*impl, interrupt_task(std::move(setup.shutdown_rx), std::move(a_tx), std::move(b_tx),
                                       std::move(c_tx), std::move(int_rx), impl->stopped_by_interrupt, setup.target,
                                       impl->request_fn));
  // The heartbeat ends through its own signal only: the interrupt task holds
  // its sender, so the run's end (which ends that task) fires it too, and the
  // heartbeat always says goodbye.
  asio::co_spawn(lx_core::runtime::carrying_run(asio::make_strand(lx_core::runtime::executor())),
                 heartbeat_task(std::move(c_rx), setup.heartbeat_period, setup.target,
                                std::move(setup.heartbeat_line)),
                 asio::detached);
  return std::make_unique<Run>(std::move(impl));
}

// --------------------------------------------------------------- playback

class BacktestPlayback::Impl {
 public:
  // What the rows of one topic share.
  struct TopicStep {
    bool candle = false;
    std::string key;
    entities::CurrencyPair pair;
    std::optional<entities::Exchange> exchange;
    // The trader's feed of a traded candle topic (see LocalTrader::feed_of),
    // resolved as the playback is made.
    const trader::local_trader::LocalTrader::Feed* feed = nullptr;
  };
  // What every row reads comes first, in as few cache lines as can hold it.
  std::size_t pos = 0;
  // The played rows (of `data`, which never changes while played).
  std::size_t count = 0;
  const TaggedRows::Item* items = nullptr;
  const rows::RowStore* store = nullptr;
  // The step of the topic played last (rows of one topic tend to follow
  // each other).
  const TopicStep* last_step = nullptr;
  std::uint32_t last_topic = std::numeric_limits<std::uint32_t>::max();
  // The row of the current step, read in place from the stored rows.
  std::optional<rows::RowView> current;
  std::shared_ptr<rows::RowStore> holder;   // the store, for records that refer to its rows
  std::shared_ptr<EngineCell> cell;   // the engine (the run's state holds it for good)
  // The rows before this one belong to moments already in the market state.
  std::size_t moment_end = 0;
  // The moment of the row numbered moment_end, read by the scan that found
  // where the moment before it ends (none read when moment_end is count or
  // no scan reached it): that row begins the next moment.
  std::optional<std::int64_t> next_moment;
  bool next_moment_read = false;

  // By topic number of the played rows; made as the playback is (see
  // resolve_topics), but for a topic whose step cannot be made, which fails
  // the run when its row is played.
  std::vector<std::unique_ptr<TopicStep>> topic_steps;
  // The trader the topics' feeds belong to.
  const trader::local_trader::LocalTrader* fed_by = nullptr;

  // The step of the rows of topic number `topic`, made on first use; the
  // topic played last from then on.
  lx_core::Res<const TopicStep*> step_of(std::uint32_t topic);
  // Puts the moment that begins with `step`'s row into the market state.
  void enter_moment(const Step& step);
  // Every topic's step made and each traded candle topic's feed resolved,
  // before the first row: the loop then finds its way by topic number alone.
  void resolve_topics();
  // Puts a candle row of the topic `info` into the market state (the
  // engine's lock held).
  void update_market(trader::local_trader::LocalTrader& local, const TopicStep& info, const rows::RowView& row) {
    if (info.feed != nullptr && &local == fed_by)
      (void)local.update_feed(*info.feed, HeldRow(row, holder));
    else
      (void)local.update_fields(*info.exchange, HeldRow(row, holder), info.pair);
  }

  // A step of `info`'s topic, built where it is returned: a step built
  // aside and copied there is written field by field and read back whole,
  // which stalls the processor.
  static lx_core::Res<std::optional<Step>> step(const TopicStep& info, const rows::RowView* row, std::size_t index) {
    lx_core::Res<std::optional<Step>> out = std::optional<Step>(std::in_place);
    Step& s = **out;
    s.candle = info.candle;
    s.key = &info.key;
    if (info.candle) s.pair = &info.pair;
    s.exchange = info.exchange;
    s.row = row;
    s.index = index;
    return out;
  }

  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<const BacktestData> data;
  std::vector<std::string> topics;
  std::uint16_t data_count = 0;
  std::optional<trader::OrderUpdateReceiver> updates;
};

BacktestPlayback::BacktestPlayback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BacktestPlayback::~BacktestPlayback() = default;

const std::vector<std::string>& BacktestPlayback::topics() const { return impl_->topics; }
std::uint16_t BacktestPlayback::data_count() const { return impl_->data_count; }
const WarmupMap& BacktestPlayback::datacount() const { return impl_->data->datacount; }
std::size_t BacktestPlayback::size() const { return impl_->data->rows.size(); }
std::size_t BacktestPlayback::position() const { return impl_->pos; }

namespace {

// The moment of a row: when it closed ("end_time"; "start_time" without
// one), in milliseconds; none when neither reads.
std::optional<std::int64_t> moment_of(const rows::RowView& row) noexcept {
  if (const auto end = row.held_end_ms()) return end;
  if (const rows::CandleNumbers* numbers = row.candle_numbers()) return numbers->close_millis;
  if (const auto end = row.end_time()) return datasource::read_signed_time(*end);
  if (const auto start = row.start_time()) return datasource::read_signed_time(*start);
  return std::nullopt;
}

// The moment of row `id` of `store`, as moment_of tells it: a row held as
// numbers has its times in its head.
std::optional<std::int64_t> moment_at(const rows::RowStore& store, std::uint32_t id) noexcept {
  if (const rows::PackedHead* head = store.packed_head(id))
    return head->start_ms + static_cast<std::int64_t>(head->duration_ms);
  return moment_of(store.view(id));
}

}  // namespace

std::string BacktestPlayback::interrupted_text(std::string_view how) const {
  std::string text = "Backtest interrupted after " + std::to_string(position()) + " of " + std::to_string(size()) +
                     " rows";
  // Every time a backtest reports is an end time: the last row played's.
  if (const auto ms = impl_->current ? moment_of(*impl_->current) : std::nullopt) {
    namespace chr = std::chrono;
    const chr::sys_time<chr::milliseconds> at{chr::milliseconds(*ms)};
    const auto day = chr::floor<chr::days>(at);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss clock{chr::floor<chr::minutes>(at - day)};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " (up to %04d-%02u-%02u %02d:%02d UTC)", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
    text += buffer;
  }
  if (how.empty()) how = "it did not complete, and on_backtest_complete is not called";
  return text + ": " + std::string(how);
}

std::string BacktestPlayback::overrun_text(std::string_view handler, std::chrono::milliseconds limit) const {
  std::string text(handler);
  if (impl_->current) {
    // The topic as the handler was given it.
    const TaggedRows::Item item = impl_->items[impl_->pos - 1];
    if (item.topic < impl_->topic_steps.size() && impl_->topic_steps[item.topic])
      text += " of " + impl_->topic_steps[item.topic]->key;
    if (const auto ms = moment_of(*impl_->current))
      text += " (the row ending " +
              lx_core::utils::time::format_rfc3339_millis(
                  lx_core::utils::time::UtcDateTime{std::chrono::milliseconds(*ms)}) +
              ")";
  }
  return text + " overran its time limit of " + seconds_text(limit) +
         ": a backtest does not go on without its handler, so it ends here";
}

std::string BacktestPlayback::overran_note(std::string_view handler, std::chrono::milliseconds limit) {
  return std::string(handler) + " overran its time limit of " + seconds_text(limit);
}

namespace {

// The n-th "-" field of a topic (empty when it has fewer).
std::string_view field_of(std::string_view topic, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const auto dash = topic.find('-', start);
    if (dash == std::string_view::npos) return {};
    start = dash + 1;
  }
  const auto end = topic.find('-', start);
  return topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The candle topic's pair and market; none for other topics and for a
// market no backtest trades.
struct CandleOf {
  entities::CurrencyPair pair;
  entities::Exchange exchange;
};
std::optional<CandleOf> candle_of(const std::string& topic) {
  if (field_of(topic, 0) != "candles") return std::nullopt;
  auto pair = detail::candle_pair(topic);
  const auto exchange = datasource::candle_topic_exchange(field_of(topic, 3));
  if (!pair || !exchange) return std::nullopt;
  return CandleOf{std::move(*pair), *exchange};
}

// Each traded market starts with the last candle of its history: its close
// is the pair's price from the first row on (a 1h topic played beside a 5m
// series has a price before its first played candle). The candle itself
// fills nothing: every order comes after it. Of several topics of one
// market the one that closed last gives it (ties: the last in a moment's
// order, as the playback would have left it).
void seed_from_history(const WarmupMap& history, EngineCell& cell) {
  struct Last {
    std::int64_t at;
    const std::string* topic;
    CandleOf candle;
    rows::RowView row;
  };
  std::vector<Last> lasts;
  for (const auto& [topic, rows] : history) {
    if (rows.empty()) continue;
    auto candle = candle_of(topic);
    if (!candle) continue;
    std::optional<std::size_t> best;
    std::int64_t best_at = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto at = moment_of(rows.view(i));
      if (at && (!best || *at >= best_at)) {
        best = i;
        best_at = *at;
      }
    }
    if (best) lasts.push_back(Last{best_at, &topic, std::move(*candle), rows.view(*best)});
  }
  if (lasts.empty()) return;
  std::sort(lasts.begin(), lasts.end(), [](const Last& a, const Last& b) {
    return a.at != b.at ? a.at < b.at : earlier_in_moment(*a.topic, *b.topic);
  });
  std::lock_guard lock(cell.mutex);
  if (cell.local == nullptr) return;
  for (const Last& last : lasts) {
    const auto& store = history.at(*last.topic).store();
    (void)cell.local->update_fields(last.candle.exchange, HeldRow(last.row, store), last.candle.pair);
  }
}

}  // namespace

lx_core::Res<const BacktestPlayback::Impl::TopicStep*> BacktestPlayback::Impl::step_of(std::uint32_t topic_number) {
  const TaggedRows& rows = data->rows;
  if (topic_steps.size() <= topic_number) topic_steps.resize(rows.topics().size());
  if (!topic_steps[topic_number]) {
    const std::string& topic = rows.topics()[topic_number];
    auto made = std::make_unique<TopicStep>();
    if (field_of(topic, 0) == "candles") {
      auto pair = detail::candle_pair(topic);
      if (!pair) return lx_core::fail("Invalid candle topic in backtest data: " + topic);
      made->candle = true;
      made->key = topic;
      made->pair = std::move(*pair);
      made->exchange = datasource::candle_topic_exchange(field_of(topic, 3));
    } else {
      made->key = datasource::DatasourceTopicHijacker::recreate_paginateless_topic(topic);
    }
    topic_steps[topic_number] = std::move(made);
  }
  last_topic = topic_number;
  last_step = topic_steps[topic_number].get();
  return last_step;
}

lx_core::Res<std::optional<BacktestPlayback::Step>> BacktestPlayback::next() {
  Impl& p = *impl_;
  if (p.pos >= p.count) return std::optional<Step>{};
  const std::size_t index = p.pos++;
  const TaggedRows::Item item = p.items[index];
  const Impl::TopicStep* info = p.last_step;
  if (item.topic != p.last_topic) {
    auto made = p.step_of(item.topic);
    if (!made) return lx_core::err(std::move(made).error());
    info = *made;
  }
  p.current.emplace(p.store->view(item.row));
  return Impl::step(*info, &*p.current, index);
}

std::uint32_t BacktestPlayback::topic() const noexcept { return impl_->last_topic; }

void BacktestPlayback::market_update(const Step& step) {
  // A later row of a moment already in.
  if (step.index < impl_->moment_end) return;
  impl_->enter_moment(step);
}

void BacktestPlayback::Impl::enter_moment(const Step& step) {
  // The rows are in play order (ascending close): the moment's rows follow
  // this one.
  // Rows of a moment usually come one at a time: the scan below read this
  // row's moment already.
  const bool read = next_moment_read && step.index == moment_end && step.row != nullptr;
  const auto at = read ? next_moment : step.row != nullptr ? moment_of(*step.row) : std::nullopt;
  std::size_t end = step.index + 1;
  next_moment_read = false;
  if (at) {
    for (; end < count; ++end) {
      const auto next = moment_at(*store, items[end].row);
      if (next != at) {
        next_moment = next;
        next_moment_read = true;
        break;
      }
    }
  }
  moment_end = end;
  EngineCell& engine = *cell;
  std::lock_guard lock(engine.mutex);
  if (engine.local == nullptr) return;
  if (at) engine.local->set_clock(lx_core::utils::time::UtcDateTime{std::chrono::milliseconds(*at)});
  if (step.candle && step.exchange && step.row != nullptr && step.pair != nullptr) {
    // The step is of the topic played last.
    if (last_step != nullptr && &last_step->key == step.key)
      update_market(*engine.local, *last_step, *step.row);
    else
      (void)engine.local->update_fields(*step.exchange, HeldRow(*step.row, holder), *step.pair);
    LX_DEBUG(kLogTarget, "[Runtime] Received candle changes. Updated market state");
  }
  for (std::size_t i = step.index + 1; i < end; ++i) {
    const TaggedRows::Item item = items[i];
    // A topic whose step cannot be made fails the run when its row is played.
    const TopicStep* info = item.topic < topic_steps.size() ? topic_steps[item.topic].get() : nullptr;
    if (info == nullptr || !info->candle || !info->exchange) continue;
    update_market(*engine.local, *info, store->view(item.row));
  }
}

void BacktestPlayback::Impl::resolve_topics() {
  const std::size_t n = data->rows.topics().size();
  for (std::uint32_t t = 0; t < n; ++t) (void)step_of(t);
  last_step = nullptr;
  last_topic = std::numeric_limits<std::uint32_t>::max();
  std::lock_guard lock(cell->mutex);
  if (cell->local == nullptr) return;
  fed_by = cell->local;
  for (auto& info : topic_steps) {
    if (!info || !info->candle || !info->exchange) continue;
    if (auto feed = cell->local->feed_of(*info->exchange, info->pair)) info->feed = *feed;
  }
}

lx_core::Result<std::optional<entities::UnifiedOrderUpdate>, std::string> BacktestPlayback::next_order_update() {
  if (!impl_->updates) return std::optional<entities::UnifiedOrderUpdate>{};
  auto r = impl_->updates->try_recv();
  // Moved straight into the answer's optional.
  if (r) return std::move(r).value();
  if (r.error().kind == trader::RecvError::Kind::Empty) return std::optional<entities::UnifiedOrderUpdate>{};
  // The trader's updates are never dropped (its channel grows with them):
  // only a trader gone before the playback's end stops them.
  if (r.error().kind == trader::RecvError::Kind::Closed)
    return lx_core::err(std::string("The backtest's trader has shut down before the playback's end: no further "
                                    "order update can reach on_order_update"));
  return lx_core::err("The backtest lost " + std::to_string(r.error().skipped) +
                      " order updates before on_order_update was called with them");
}

bool BacktestPlayback::order_update_waiting() const { return impl_->updates && !impl_->updates->idle(); }

lx_core::Res<Performance> BacktestPlayback::write_backtest_result() {
  auto answer = impl_->state->request_fn.try_now(
      StrategyRequest(strategy::request::WriteBacktestResult{new_request_id()}));
  if (!answer) return lx_core::fail("The strategy engine has shut down");
  if (!*answer) return lx_core::Err<lx_core::Error>{answer->error()};
  auto* reply = std::get_if<strategy::WriteBacktestResultReply>(&answer->value());
  if (reply == nullptr) return lx_core::fail("Unexpected answer to WriteBacktestResult");
  if (!reply->outcome) return lx_core::fail(reply->outcome.error());
  return std::move(reply->outcome).value();
}

lx_core::Res<std::unique_ptr<BacktestPlayback>> Runtime::prepare_backtest(std::shared_ptr<const BacktestData> data) {
  const auto* params = state_->config.backtest_params();
  if (params == nullptr)
    return lx_core::fail("This runtime was created for mode " + std::string(mode_name(state_->config.mode())) +
                         ", not for a backtest: it has no backtest to play");
  if (!data) return lx_core::fail("Attempted to start backtest without requested data");
  auto answer = state_->request_fn.try_now(
      StrategyRequest(strategy::request::InitializeSymbolInfo{new_request_id(), data->symbol_info}));
  if (!answer) return lx_core::fail("The strategy engine has shut down");
  if (!*answer) return lx_core::Err<lx_core::Error>{answer->error()};
  auto impl = std::make_unique<BacktestPlayback::Impl>();
  impl->state = state_;
  impl->data = std::move(data);
  impl->items = impl->data->rows.items().data();
  impl->count = impl->data->rows.items().size();
  impl->store = impl->data->rows.store().get();
  impl->holder = impl->data->rows.store();
  impl->cell = state_->engine;
  impl->data_count = params->data_count;
  impl->topics.reserve(impl->data->datacount.size());
  for (const auto& [topic, rows] : impl->data->datacount) impl->topics.push_back(topic);
  // In one order whatever the lists' (or the map's).
  impl->topics = in_moment_order(std::move(impl->topics));
  if (state_->order_update_rx) impl->updates = state_->order_update_rx->resubscribe();
  seed_from_history(impl->data->datacount, *impl->cell);
  impl->resolve_topics();
  return std::make_unique<BacktestPlayback>(std::move(impl));
}

// --------------------------------------------------------------- the C++ driver

namespace {

// How the playback ended.
struct PlaybackEnd {
  lx_core::Res<Performance> result = Performance{};
  bool stopped = false;  // the shutdown signal was seen
  // The handler of the last row played overran its time limit: the note a
  // stop that came meanwhile adds to its warning.
  std::optional<std::string> overran;
};

// on_shutdown comes once the run is over for the strategy: its trader
// calls there fail at once, as a kept trader's do, rather than place an
// order that no update and no result would ever tell.
void tell_shutdown(const Runtime& rt, const RuntimeHandler& h) {
  rt.strategy_request_fn().set_run_ended(true);
  if (h.on_shutdown) (void)h.on_shutdown();
}

// A backtest that ended in its warm-up tells on_shutdown the same way.
lx_core::Err<lx_core::Error> ended_in_warm_up(const Runtime& rt, const RuntimeHandler& h,
                                              const lx_core::Error& error) {
  rt.strategy_request_fn().set_run_ended(true);
  return detail::ended_in_warm_up(h, error);
}

PlaybackEnd error_end(lx_core::Error e) {
  PlaybackEnd end;
  end.result = lx_core::Err<lx_core::Error>{std::move(e)};
  return end;
}

PlaybackEnd stopped_end() {
  PlaybackEnd end;
  end.stopped = true;
  return end;
}

// Hands every waiting order update to on_order_update; the error that ends
// the run when forwarding fails.
asio::awaitable<std::optional<lx_core::Error>> forward_order_updates(BacktestPlayback& pb, const RuntimeHandler& h,
                                                                     const StrategyRequestFn& fn) {
  for (;;) {
    auto next = pb.next_order_update();
    if (!next) co_return lx_core::Error(next.error());
    if (!next->has_value()) co_return std::nullopt;
    if (!h.on_order_update) continue;
    auto r = co_await h.on_order_update(fn, std::move(**next));
    if (!r) {
      LX_ERROR(kLogTarget, "Failed to forward order update to Python: " + r.error().to_string());
      co_return lx_core::Error("The strategy's on_order_update failed: " + r.error().to_string());
    }
  }
}

// `completing` is set once on_backtest_complete is called.
asio::awaitable<PlaybackEnd> play(BacktestPlayback& pb, Run& run, const std::atomic<bool>& stop,
                                  const RuntimeHandler& h, StrategyRequestFn fn, std::chrono::milliseconds limit,
                                  bool& completing) {
  for (;;) {
    if (run.shutdown_requested() || stop.load(std::memory_order_relaxed)) co_return stopped_end();
    auto step = pb.next();
    if (!step) co_return error_end(step.error());
    if (!step->has_value()) break;
    auto& s = **step;
    // Braced temporaries stay out of co_await expressions (GCC 12).
    datasource::Rows rows(1, s.row->to_row());
    auto r1 = co_await detail::call_unit(h.update_ringbuffer, *s.key, rows);
    if (!r1) co_return error_end(r1.error());
    if (h.update_split_ringbuffer) {
      auto r2 = co_await h.update_split_ringbuffer(*s.key, rows);
      if (!r2) co_return error_end(r2.error());
    }
    bool finished = true;
    // Every row of this moment is in the market state, and what it filled
    // is told, before the handler.
    pb.market_update(s);
    if (auto e = co_await forward_order_updates(pb, h, fn)) co_return error_end(std::move(*e));
    if (s.candle) {
      if (h.on_candle_closed) finished = co_await detail::within(h.on_candle_closed(fn, *s.key, *s.pair), limit);
    } else if (h.on_datasource_interval) {
      finished = co_await detail::within(h.on_datasource_interval(fn, *s.key, std::move(rows)), limit);
    }
    // A backtest never goes on without its handler: what the handler did
    // later would land on whichever row the machine's speed made it meet.
    // What it had placed is told before the run ends.
    if (!finished) {
      (void)co_await forward_order_updates(pb, h, fn);
      const char* handler = s.candle ? "on_candle_closed" : "on_datasource_interval";
      PlaybackEnd end = error_end(lx_core::Error(pb.overrun_text(handler, limit)));
      end.overran = BacktestPlayback::overran_note(handler, limit);
      co_return end;
    }
    if (auto e = co_await forward_order_updates(pb, h, fn)) co_return error_end(std::move(*e));
  }
  completing = true;
  auto done = co_await detail::call_unit(h.on_backtest_complete, fn);
  if (!done) co_return error_end(done.error());
  if (auto e = co_await forward_order_updates(pb, h, fn)) co_return error_end(std::move(*e));
  PlaybackEnd end;
  end.result = pb.write_backtest_result();
  co_return end;
}

}  // namespace

Async<Performance> run_backtest(Runtime& rt, Run& run, std::shared_ptr<const BacktestData> data) {
  const RuntimeHandler& h = rt.handler();
  auto prepared = rt.prepare_backtest(std::move(data));
  if (!prepared) co_return ended_in_warm_up(rt, h, prepared.error());
  std::unique_ptr<BacktestPlayback> pb = std::move(prepared).value();
  if (h.initialize_ringbuffer) {
    auto r = co_await h.initialize_ringbuffer(pb->topics(), pb->data_count(), to_topic_map(pb->datacount()));
    if (!r) co_return ended_in_warm_up(rt, h, r.error());
  }
  if (h.initialize_split_ringbuffer) {
    auto r = co_await h.initialize_split_ringbuffer(pb->topics(), pb->data_count(), to_topic_map(pb->datacount()));
    if (!r) co_return ended_in_warm_up(rt, h, r.error());
  }
  PlaybackEnd end;
  bool completing = false;
  if (run.shutdown_requested()) {
    end.stopped = true;
  } else {
    auto raced = co_await (run.wait_shutdown() || play(*pb, run, rt.state()->playback_stopped, h,
                                                       rt.strategy_request_fn(), rt.options().limits.handler_timeout,
                                                       completing));
    if (raced.index() == 0)
      end.stopped = true;
    else
      end = std::move(std::get<1>(raced));
  }
  // A playback stopped from outside ends stopped, also when the handler call
  // under way failed for the stop (its gate closed before the shutdown
  // request came through) or overran its time limit: a stop that came while
  // the row was played wins over the limit.
  if (end.stopped || run.shutdown_requested() || rt.state()->playback_stopped.load(std::memory_order_relaxed)) {
    // A playback that played every row was stopped in on_backtest_complete:
    // ended there by a second Ctrl-C, or once it had run to its end.
    std::string warning = pb->interrupted_text(!completing   ? std::string_view{}
                                               : end.stopped ? "on_backtest_complete was interrupted"
                                                             : "it was interrupted in on_backtest_complete, which "
                                                               "ran to its end");
    if (end.overran) warning += "; " + *end.overran;
    LX_WARN(kLogTarget, warning);
    // Stopped before its next row (Ctrl-C): what the rows played made is
    // told, then on_shutdown.
    if (rt.state()->playback_stopped.load(std::memory_order_relaxed)) {
      (void)co_await forward_order_updates(*pb, h, rt.strategy_request_fn());
      (void)co_await rt.shutdown();
      tell_shutdown(rt, h);
    }
    LX_INFO(kLogTarget, "Shutting down runtime...");
    co_return performance_placeholder();
  }
  (void)co_await rt.shutdown();
  tell_shutdown(rt, h);
  if (rt.state()->playback_stopped.load(std::memory_order_relaxed)) {
    LX_WARN(kLogTarget, pb->interrupted_text("it was interrupted in on_shutdown"));
    LX_INFO(kLogTarget, "Shutting down runtime...");
  }
  co_return std::move(end.result);
}

std::shared_ptr<Runtime> Runtime::run_view() const { return std::shared_ptr<Runtime>(new Runtime(state_, false)); }

Async<Performance> Runtime::start(std::shared_ptr<const BacktestData> data) {
  // No member of this object is used once the run has begun: the run holds
  // a view of the state.
  return run_held(run_view(), [data = std::move(data)](Runtime& rt, Run& run) { return rt.start_here(run, data); });
}

Async<Performance> Runtime::start(std::optional<std::string> datacount, std::optional<std::string> backtest,
                                  std::optional<std::string> symbol_info) {
  if (state_->config.mode() != RuntimeMode::Backtest) return start(std::shared_ptr<const BacktestData>());
  return run_held(run_view(), [datacount = std::move(datacount), backtest = std::move(backtest),
                               symbol_info = std::move(symbol_info)](Runtime& rt, Run& run) {
    return rt.start_from_texts(run, datacount, backtest, symbol_info);
  });
}

Async<Performance> Runtime::run_held(std::shared_ptr<Runtime> rt, std::function<Async<Performance>(Runtime&, Run&)> body) {
  RuntimeState& state = *rt->state_;
  {
    std::lock_guard lock(state.runs_mutex);
    if (state.let_go) co_return lx_core::fail("The runtime was destroyed before its run began");
    ++state.runs;
  }
  struct Registered {
    RuntimeState& state;
    ~Registered() {
      std::lock_guard lock(state.runs_mutex);
      --state.runs;
    }
  } registered{state};
  std::function<Async<Performance>(Run&)> with_view = [rt, body = std::move(body)](Run& going) {
    return body(*rt, going);
  };
  std::unique_ptr<Run> run = rt->begin_run();
  struct Interruptible {
    RuntimeState& state;
    Interruptible(RuntimeState& s, const lx_core::sync::BroadcastSender<int>& tx) : state(s) {
      std::lock_guard lock(state.runs_mutex);
      state.run_interrupt = tx;
    }
    ~Interruptible() {
      std::lock_guard lock(state.runs_mutex);
      state.run_interrupt.reset();
    }
  } interruptible{state, run->impl().interrupt_tx};
  auto whole = run_to_end(std::move(run), state.order_streams, std::move(with_view), kLogTarget);
  auto r = co_await std::move(whole);
  co_return r;
}

Async<Performance> Runtime::start_here(Run& run, std::shared_ptr<const BacktestData> data) {
  // A live run listens to order events before on_init, so that events of
  // orders placed from on_init on reach the engine and on_order_update.
  std::optional<trader::OrderUpdateReceiver> updates;
  if (state_->config.mode() != RuntimeMode::Backtest && state_->order_update_rx) {
    // The receiver connect() made has read every update since the streams
    // subscribed: the run takes it, and what came before start() reaches
    // the strategy first, in order. The one left is kept only to subscribe.
    state_->pre_start->taken();
    updates = std::move(*state_->order_update_rx);
    state_->order_update_rx = updates->resubscribe();
    state_->order_update_rx->only_subscribes();
    // The streams wait for this run rather than lose an update to it.
    updates->pace_senders();
  }
  auto init = co_await detail::call_unit(state_->handler.on_init, state_->request_fn);
  if (!init && state_->config.mode() == RuntimeMode::Backtest)
    co_return ended_in_warm_up(*this, state_->handler, init.error());
  if (!init) co_return detail::ended_in_warm_up(state_->handler, init.error());
  if (state_->config.mode() == RuntimeMode::Backtest) {
    auto r = co_await run_backtest(*this, run, std::move(data));
    co_return r;
  }
  auto r = co_await run_live(*this, run, std::move(updates));
  co_return r;
}

Async<Performance> Runtime::start_from_texts(Run& run, std::optional<std::string> datacount,
                                             std::optional<std::string> backtest,
                                             std::optional<std::string> symbol_info) {
  // on_init comes first even when the texts are missing or unreadable.
  auto init = co_await detail::call_unit(state_->handler.on_init, state_->request_fn);
  if (!init) co_return ended_in_warm_up(*this, state_->handler, init.error());
  auto data = read_backtest_texts(datacount, backtest, symbol_info);
  if (!data) co_return ended_in_warm_up(*this, state_->handler, data.error());
  auto shared = std::make_shared<const BacktestData>(std::move(data).value());
  auto r = co_await run_backtest(*this, run, std::move(shared));
  co_return r;
}

}  // namespace orvane::runtime
