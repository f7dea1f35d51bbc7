// The kept-orders store as its callers meet it: the orders held in memory,
// each change noted for the writer, the one store per keys file, and the
// store's close.

#include "orvane/trader/kept_orders/kept_orders.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/describe/enum_table.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/fork.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders_disk.hpp"
#include "orvane/trader/kept_orders/kept_orders_sys.hpp"
#include "orvane/trader/kept_orders/kept_orders_vfs.hpp"
#include "orvane/trader/kept_orders/kept_orders_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace kept_orders_shared;
namespace entities = lx_core::domain::exchanges::entities;
namespace files = lx_core::utils::files;

std::string kept_orders_shared::new_id() {
  std::random_device device;
  std::uniform_int_distribution<std::uint64_t> any;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(any(device)));
  return text;
}

namespace {

std::string order_text(const KeptOrder& o) {
  return "Order " + shown_id(o.client_order_id) + " on " + std::string(lx_core::serde::enum_text(o.exchange));
}

// The earlier file beside a database named `<keys file>.unsettled.db`.
std::string legacy_beside(const std::string& db) {
  constexpr std::string_view kSuffix = ".db";
  if (db.size() <= kSuffix.size() || db.compare(db.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return {};
  return db.substr(0, db.size() - kSuffix.size()) + ".json";
}

}  // namespace

EntryFit entry_fit(const KeptOrder& order) {
  const auto fits = [](std::string_view text, bool may_be_empty) -> std::string {
    if (text.empty()) return may_be_empty ? std::string() : "is empty";
    if (text.size() > kMaxKeptText)
      return "is " + std::to_string(text.size()) + " bytes long, more than the " + std::to_string(kMaxKeptText) +
             " an entry holds";
    if (lx_core::fmt::lossy_utf8(text) != text) return "is not UTF-8 text";
    return {};
  };
  EntryFit out;
  if (auto why = fits(order.exchange_order_id, true); !why.empty()) out.exchange_id = "its exchange order id " + why;
  if (auto why = fits(order.client_order_id, false); !why.empty()) {
    out.rest = "its client order id " + why;
  } else {
    const std::string pair = order.symbol.to_string();
    if (auto pair_why = fits(pair, false); !pair_why.empty()) {
      out.rest = "its pair " + pair_why;
    } else {
      const auto back = entities::CurrencyPair::from_text(pair);
      if (!back || !(*back == order.symbol)) out.rest = "its pair " + pair + " does not read back";
    }
  }
  return out;
}

lx_core::Res<std::vector<KeptOrder>> read_kept_orders(const std::string& path, const std::string& vfs) {
  // A look, not a write: a moment's wait at most for another's lock.
  KeptOrdersDb db(path, {vfs, std::chrono::milliseconds{100}});
  bool missing = false;
  if (auto st = db.open(false, &missing); !st.ok()) {
    if (missing) return std::vector<KeptOrder>{};
    return lx_core::fail(path + ": " + st.what);
  }
  std::vector<KeptOrder> rows;
  std::vector<std::string> skipped;
  if (auto st = db.read_all(rows, skipped); !st.ok()) return lx_core::fail(path + ": " + st.what);
  return rows;
}

KeptOrders::Fitted KeptOrders::fit_entry(KeptOrder& order) const {
  const EntryFit fit = entry_fit(order);
  if (!fit.rest.empty())
    return {false, order_text(order) + " cannot be kept in " + file_ + " (" + fit.rest +
                       "): this process asks for it, a later one does not"};
  if (fit.exchange_id.empty()) return {true, {}};
  order.exchange_order_id.clear();
  return {true, order_text(order) + " is kept in " + file_ + " without its exchange order id (" + fit.exchange_id +
                    "); a later run asks for it by its client order id"};
}

Stores& kept_orders_shared::stores() {
  static Stores* const made = [] {
    auto* all = new Stores;
    meet_forks();
    return all;
  }();
  struct CloseAtExit {
    ~CloseAtExit() { made->close_all(); }
  };
  static CloseAtExit closer;
  return *made;
}

void KeptOrders::close_all() { stores().close_all(); }

void KeptOrders::bound_sqlite_calls() { kept_orders_sys::install(); }

namespace {
// The keys file at `keys_path` as the stores know it: absolute, normal.
std::string keys_file_of(const std::string& keys_path) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(keys_path, ec);
  if (ec) path = keys_path;
  return path.lexically_normal().string();
}
}  // namespace

bool KeptOrders::let_go_unused(const std::string& keys_path) {
  Stores& stores = kept_orders_shared::stores();
  const std::string file = keys_file_of(keys_path) + ".unsettled.db";
  std::shared_ptr<KeptOrders> store;
  {
    std::lock_guard g(stores.mu);
    const auto it = stores.by_file.find(file);
    if (it == stores.by_file.end()) return true;
    if (it->second.use_count() > 1) return false;
    {
      std::lock_guard s(it->second->mu_);
      if (!it->second->pending_.empty() || !it->second->cause_.empty() || !it->second->adopts_.empty()) return false;
    }
    store = std::move(it->second);
    stores.by_file.erase(it);
    // An expired pointer still holds its store's memory: the ones closed
    // since the last let go are dropped.
    std::erase_if(stores.closing, [](const auto& weak) { return weak.expired(); });
    stores.closing.push_back(store);
    stores.join_closed_locked();
    // Closed on a thread of its own: the caller never waits on the disk.
    auto done = std::make_shared<Stores::Done>();
    stores.closers.push_back({std::thread([store = std::move(store), done]() mutable {
                                store->close();
                                store.reset();
                                done->mark();
                              }),
                              done});
  }
  return true;
}

void KeptOrders::let_go_when_unused(std::string keys_path) {
  if (let_go_unused(keys_path)) return;
  namespace asio = boost::asio;
  auto tries = [](std::string path) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // 10 s in all: a store still held past that is another run's.
    for (int i = 0; i < 100; ++i) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
      if (let_go_unused(path)) co_return;
    }
  };
  asio::co_spawn(lx_core::runtime::executor(), tries(std::move(keys_path)), asio::detached);
}

std::shared_ptr<KeptOrders> KeptOrders::beside(const std::string& keys_path, KeptOrdersOptions options) {
  Stores& stores = kept_orders_shared::stores();
  const std::string keys = keys_file_of(keys_path);
  // Told at each connect (a trader is made for each): the disk may change
  // between them, and a run on it is no less at risk for the last telling.
  if (const auto shared = kept_orders_disk::shared_disk_warning(keys)) LX_WARN(kTarget, *shared);
  const std::string file = keys + ".unsettled.db";
  std::lock_guard g(stores.mu);
  auto& store = stores.by_file[file];
  if (!store) {
    if (options.legacy_file.empty()) options.legacy_file = keys + ".unsettled.json";
    store = std::make_shared<KeptOrders>(file, std::move(options));
  }
  return store;
}

KeptOrders::KeptOrders(std::string path, KeptOrdersOptions options)
    : file_(std::move(path)), options_(std::move(options)), owner_id_(new_id()) {
  if (options_.legacy_file.empty()) options_.legacy_file = legacy_beside(file_);
}

KeptOrders::~KeptOrders() {
  close();
  // A writer left to a slow disk by close() still uses this store.
  std::unique_lock lk(mu_);
  written_cv_.wait(lk, [&] { return writer_done_ || !writer_started_; });
}

void KeptOrders::warn(const std::string& line) const {
  if (!silent_.load()) out_of_sqlite([&] { LX_WARN(kTarget, line); });
}

void KeptOrders::start_writer_locked() {
  // One that stepped aside for a fork is made again at its next use once the
  // fork is made (what is kept meanwhile waits for it).
  if (away_locked()) {
    if (!lx_core::runtime::fork_under_way()) come_back_locked();
    return;
  }
  if (writer_started_ || closing_) return;
  writer_started_ = true;
  // Its lines are of the run that began it, after a fork too.
  writer_run_ = lx_core::log::current_run();
  // First used while a fork steps aside: made at the come-back.
  if (lx_core::runtime::fork_under_way()) {
    writer_away_ = true;
    return;
  }
  spawn_writer_locked();
}

void KeptOrders::spawn_writer_locked() {
  writer_done_ = false;
  writer_ = std::thread([this, run = writer_run_]() mutable {
    const lx_core::log::RunScope scope(std::move(run));
    // Its own name, not that of the thread that started it (the REST I/O
    // thread, often), so that a look at the process tells it apart.
    pthread_setname_np(pthread_self(), "orvane-kept");
    write_loop();
  });
}

void KeptOrders::close() {
  std::unique_lock lk(mu_);
  // A writer that stepped aside for a fork comes back to end as it would
  // have: what is left written, the WAL given back.
  if (away_locked() && !closing_) come_back_locked();
  if (std::exchange(closing_, true) || !writer_.joinable()) {
    silent_ = true;
    return;
  }
  wake_.notify_all();
  // A moment only after a stop's wait ran out (the exit then takes no more
  // than a second with the look at what the database lacks).
  const auto within = hurried_ ? std::chrono::milliseconds(kHurriedClose) + std::chrono::milliseconds(100)
                               : std::chrono::milliseconds(kCloseWait) + std::chrono::milliseconds(1000);
  const bool done = written_cv_.wait_for(lk, within, [&] { return writer_done_; });
  std::thread writer = std::move(writer_);
  if (done) {
    lk.unlock();
    writer.join();
  } else {
    // Stuck in a call to the database (a flush, a write, a lock): what the
    // database lacks is told now, and the call is left to the process's end.
    const std::map<Key, Change> pending = pending_;
    const bool tell = !std::exchange(end_told_, true);
    lk.unlock();
    writer.detach();
    if (tell) {
      // The call under way, whatever its age: a slow disk's calls may each
      // be young, yet one of them holds the close.
      std::string stuck;
      if (const auto call = watch_.current()) {
        stuck = "the store's " + call->call + " of " + call->file + " has not come back for " +
                lx_core::utils::time::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(call->in_it));
      } else if (const long long since = call_since_ns_.load(); since != 0) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        stuck = "the store's call to " + file_ + " has not come back for " +
                lx_core::utils::time::seconds_text(std::chrono::milliseconds((now - since) / 1'000'000));
      }
      std::string cause = holding_cause();
      if (cause.empty()) cause = "its commit is still on its way to the disk";
      if (const std::string lost = lacking(pending, cause + ", left to the process's end", true); !lost.empty())
        warn("As the process ends, " + lost);
      else
        warn("As the process ends, " +
             (stuck.empty() ? "the store's last call to " + file_ + " has not come back" : stuck) +
             ", and the store's close has waited " + lx_core::utils::time::seconds_text(within) +
             " for it: it is left to the process's end (" + file_ + " lacks none of the orders and ends of this process)");
    }
  }
  silent_ = true;
  // The process's rows left in the database are anyone's from now on.
  if (done)
    if (auto held = std::static_pointer_cast<files::PathLock>(std::exchange(owner_lock_, nullptr))) held->remove();
}

bool KeptOrders::flush(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  if (away_locked() && !closing_) come_back_locked();
  ++flushing_;
  wake_.notify_all();
  const bool done = written_cv_.wait_for(lk, within, [&] { return pending_.empty(); });
  --flushing_;
  // A stop has had its wait: the process's exit after it waits a moment
  // only, whatever the disk does meanwhile.
  hurried_ = true;
  return done;
}

std::string KeptOrders::tag_for(const std::weak_ptr<const std::atomic<bool>>& owner) const {
  return running(owner) ? owner_id_ : std::string();
}

void KeptOrders::record(Change::Kind kind, const KeptOrder& order) {
  if (silent_.load()) {
    // The store is closed: nothing more is written, and what the next run
    // then tells again is named (tell_late).
    const std::string id = shown_id(order.client_order_id) + " on " + std::string(lx_core::serde::enum_text(order.exchange));
    if (kind == Change::Remove && reached_disk_.contains(Key{order.exchange, order.client_order_id}))
      late_.push_back("the settling of " + id + " (a later run tells its end again)");
    else if (kind == Change::Put)
      late_.push_back("the keeping of " + id + " (a later process does not know of it)");
    else if (kind == Change::Update && order.end_filled)
      late_.push_back("the end told of " + id + " (a later run may tell it again)");
  }
  const std::uint64_t seq = ++seq_;
  const auto [it, added] =
      pending_.try_emplace(Key{order.exchange, order.client_order_id}, Change{kind, order, seq, seq});
  Change& c = it->second;
  if (!added) {
    // An update of an order put and not committed yet goes with the put.
    const bool with_put = kind == Change::Update && c.kind == Change::Put;
    c = Change{with_put ? Change::Put : kind, order, seq, with_put ? c.since : seq};
  }
  // A writer gathering or writing takes this change with its next pass:
  // only an idle one is woken.
  start_writer_locked();
  if (std::exchange(writer_idle_, false)) wake_.notify_one();
}

bool KeptOrders::keep_locked(const Owner& owner, KeptOrder order, const Fitted& fitted) {
  order.owner.clear();
  if (fitted.writable) {
    KeptOrder tagged = order;
    tagged.owner = tag_for(owner);
    record(Change::Put, tagged);
  }
  Key key{order.exchange, order.client_order_id};
  // What does not fit in its row is told once per order: as it is kept
  // first, or as its exchange order id comes.
  const auto it = held_.find(key);
  const bool told_before = it != held_.end() && it->second.fit_told;
  const bool tell = !fitted.warning.empty() && !told_before;
  held_[std::move(key)] = Held{std::move(order), owner, ++held_seq_, fitted.writable, told_before || tell};
  if (held_.size() > kMaxKeptOrders)
    held_.erase(std::min_element(held_.begin(), held_.end(),
                                 [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
  return tell;
}

void KeptOrders::keep(const Owner& owner, KeptOrder order) {
  const Fitted fitted = fit_entry(order);
  bool tell;
  {
    std::lock_guard g(mu_);
    tell = keep_locked(owner, std::move(order), fitted);
  }
  if (tell) warn(fitted.warning);
  tell_late();
}

bool KeptOrders::keep_new(const Owner& owner, KeptOrder order) {
  const Fitted fitted = fit_entry(order);
  bool tell;
  {
    std::lock_guard g(mu_);
    if (held_.contains(Key{order.exchange, order.client_order_id})) return false;
    tell = keep_locked(owner, std::move(order), fitted);
  }
  if (tell) warn(fitted.warning);
  return true;
}

void KeptOrders::keep_all(const Owner& owner, std::vector<KeptOrder> orders) {
  if (orders.empty()) return;
  std::vector<Fitted> fitted;
  fitted.reserve(orders.size());
  for (auto& o : orders) fitted.push_back(fit_entry(o));
  std::vector<const std::string*> tell;
  {
    std::lock_guard g(mu_);
    for (std::size_t i = 0; i < orders.size(); ++i)
      if (keep_locked(owner, std::move(orders[i]), fitted[i])) tell.push_back(&fitted[i].warning);
  }
  for (const std::string* line : tell) warn(*line);
  tell_late();
}

void KeptOrders::placed(entities::Exchange exchange, const std::string& client_order_id,
                             const std::string& exchange_order_id) {
  // Only an exchange order id too long for a row changes anything here (a
  // later run asks for a kept order by its client order id): it is told
  // now, not first as the run stops.
  const bool plain = std::none_of(exchange_order_id.begin(), exchange_order_id.end(),
                                  [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
  if (exchange_order_id.size() <= kMaxKeptText &&
      (plain || lx_core::fmt::lossy_utf8(exchange_order_id) == exchange_order_id))
    return;
  std::string warning;
  {
    std::lock_guard g(mu_);
    const auto it = held_.find(Key{exchange, client_order_id});
    if (it == held_.end() || !it->second.writable || it->second.fit_told) return;
    KeptOrder order = it->second.order;
    order.exchange_order_id = exchange_order_id;
    warning = fit_entry(order).warning;
    it->second.fit_told = !warning.empty();
  }
  if (!warning.empty()) warn(warning);
}

std::size_t KeptOrders::mark_run(const Owner& owner) {
  std::lock_guard g(mu_);
  const std::string tag = tag_for(owner);
  std::size_t n = 0;
  for (const auto& [_, h] : held_) {
    if (h.owner.lock() != owner) continue;
    ++n;
    if (!h.writable) continue;
    KeptOrder tagged = h.order;
    tagged.owner = tag;
    record(Change::Update, tagged);
  }
  return n;
}

void KeptOrders::told_end(entities::Exchange exchange, const std::string& client_order_id, double filled) {
  {
    std::lock_guard g(mu_);
    const auto it = held_.find(Key{exchange, client_order_id});
    if (it == held_.end()) return;
    it->second.order.end_filled = filled;
    if (!it->second.writable) return;
    KeptOrder tagged = it->second.order;
    tagged.owner = tag_for(it->second.owner);
    record(Change::Update, tagged);
  }
  tell_late();
}

void KeptOrders::tell_late() {
  std::vector<std::string> late;
  {
    std::lock_guard g(mu_);
    if (late_.empty()) return;
    late.swap(late_);
  }
  for (const auto& what : late)
    LX_WARN(kTarget, "After the store of " + file_ + " closed (the process ending), " + what +
                         " could not be written to it");
}

void KeptOrders::settle_locked(HeldMap::iterator it) {
  if (it == held_.end()) return;
  const KeptOrder order = std::move(it->second.order);
  const bool writable = it->second.writable;
  held_.erase(it);
  if (writable) record(Change::Remove, order);
}

void KeptOrders::settle(entities::Exchange exchange, const std::string& client_order_id) {
  {
    std::lock_guard g(mu_);
    settle_locked(held_.find(Key{exchange, client_order_id}));
  }
  tell_late();
}

void KeptOrders::settle_told(entities::Exchange exchange, const std::string& client_order_id) {
  {
    std::lock_guard g(mu_);
    const auto it = held_.find(Key{exchange, client_order_id});
    if (it != held_.end() && it->second.order.end_filled) settle_locked(it);
  }
  tell_late();
}

bool KeptOrders::holds(entities::Exchange exchange, const std::string& client_order_id) const {
  std::lock_guard g(mu_);
  return held_.contains(Key{exchange, client_order_id});
}

std::vector<KeptOrder> KeptOrders::list() const {
  std::lock_guard g(mu_);
  return held_by_age_locked();
}

std::vector<KeptOrder> KeptOrders::held_by_age_locked() const {
  std::vector<const Held*> by_age;
  by_age.reserve(held_.size());
  for (const auto& [_, h] : held_) by_age.push_back(&h);
  std::sort(by_age.begin(), by_age.end(), [](const Held* a, const Held* b) { return a->seq < b->seq; });
  std::vector<KeptOrder> out;
  out.reserve(by_age.size());
  for (const Held* h : by_age) out.push_back(h->order);
  return out;
}

}  // namespace orvane::trader::exchange_trader
