#include "orvane/trader/unsettled_orders.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/enum_table.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::trader::exchange_trader {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
namespace json = boost::json;

constexpr const char* kTarget = "orvane::trader::exchange_trader";
// The longest id or pair text an entry may hold.
constexpr std::size_t kMaxText = 256;

lx_core::Error bad(std::size_t entry, const std::string& what) {
  return lx_core::Error("entry " + std::to_string(entry + 1) + ": " + what);
}

lx_core::Res<std::string> text_of(const json::object& o, std::string_view key, std::size_t entry, bool may_be_empty) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a text"));
  const auto& s = v->get_string();
  if (s.size() > kMaxText) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is too long"));
  if (!may_be_empty && s.empty()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is empty"));
  return std::string(s);
}

lx_core::Res<double> quantity_of(const json::value* v, std::string_view key, std::size_t entry) {
  if (v == nullptr || !v->is_number()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a number"));
  const double q = v->to_number<double>();
  if (!std::isfinite(q) || q < 0.0)
    return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a finite quantity"));
  return q;
}

lx_core::Res<UnsettledOrder> entry_of(const json::value& v, std::size_t i) {
  if (!v.is_object()) return lx_core::err(bad(i, "not an object"));
  const auto& o = v.get_object();
  UnsettledOrder out;
  LX_TRY(auto market, text_of(o, "market", i, false));
  const auto exchange = lx_core::serde::enum_parse<entities::Exchange>(market);
  if (!exchange) return lx_core::err(bad(i, "unknown market"));
  out.exchange = *exchange;
  LX_TRY(auto pair, text_of(o, "pair", i, false));
  auto symbol = entities::CurrencyPair::from_text(pair);
  if (!symbol) return lx_core::err(bad(i, "the pair does not read"));
  out.symbol = std::move(symbol).value();
  LX_TRY(out.client_order_id, text_of(o, "client_order_id", i, false));
  LX_TRY(out.exchange_order_id, text_of(o, "exchange_order_id", i, true));
  LX_TRY(out.size, quantity_of(o.if_contains("size"), "size", i));
  if (const auto* f = o.if_contains("end_filled"); f != nullptr && !f->is_null()) {
    LX_TRY(auto filled, quantity_of(f, "end_filled", i));
    out.end_filled = filled;
  }
  return out;
}

}  // namespace

lx_core::Res<std::vector<UnsettledOrder>> parse_unsettled(std::string_view text) {
  if (text.size() > kMaxUnsettledBytes) return lx_core::fail("the file is larger than it can be");
  std::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return lx_core::fail("not JSON: " + ec.message());
  if (!root.is_array()) return lx_core::fail("not a list");
  const auto& list = root.get_array();
  if (list.size() > kMaxUnsettled) return lx_core::fail("more than " + std::to_string(kMaxUnsettled) + " orders");
  std::vector<UnsettledOrder> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    LX_TRY(auto order, entry_of(list[i], i));
    out.push_back(std::move(order));
  }
  return out;
}

std::string unsettled_text(const std::vector<UnsettledOrder>& orders) {
  json::array list;
  list.reserve(orders.size());
  for (const auto& o : orders) {
    json::object e;
    e["market"] = lx_core::serde::enum_text(o.exchange);
    e["pair"] = o.symbol.to_string();
    e["client_order_id"] = o.client_order_id;
    e["exchange_order_id"] = o.exchange_order_id;
    e["size"] = o.size;
    if (o.end_filled)
      e["end_filled"] = *o.end_filled;
    else
      e["end_filled"] = nullptr;
    list.push_back(std::move(e));
  }
  return json::serialize(list);
}

std::error_code read_unsettled_file(const std::string& file, std::optional<std::string>& text) {
  text.reset();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::error_code{} : std::error_code(errno, std::generic_category());
  std::string read;
  char chunk[16384];
  while (read.size() <= kMaxUnsettledBytes) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    read.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (read.size() > kMaxUnsettledBytes + 1) read.resize(kMaxUnsettledBytes + 1);
  text = std::move(read);
  return {};
}

// Into a temporary file only its owner may read, then renamed over the
// file. The temporary file is the lock holder's alone.
std::error_code write_unsettled_file(const std::string& file, const std::string& text) {
  const std::string temp = file + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = {errno, std::generic_category()};
  for (std::size_t done = 0; !ec && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ec = n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (!ec) std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return ec;
}

namespace {

using Clock = std::chrono::steady_clock;
// The waits between tries while the file cannot be brought up to date.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLastRetry{1000};
// How long a closing store goes on trying while another process holds the lock.
constexpr std::chrono::seconds kCloseWait{5};

// An exclusive lock on a lock file beside the unsettled file, held for one
// read-merge-write: processes on one keys file (and separate stores in one
// process) take turns. It is only tried, never waited for. The lock file
// may be removed while held (once the unsettled file is gone), so a lock
// taken on a file that is no longer at the path is let go and tried again
// on the one there now.
class FileLock {
 public:
  explicit FileLock(std::string path) : path_(std::move(path)) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        error_ = {errno, std::generic_category()};
        return;
      }
      int locked;
      do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) {
        const int why = errno;
        ::close(fd);
        if (why == EWOULDBLOCK) {
          busy_ = true;
        } else {
          error_ = {why, std::generic_category()};
        }
        return;
      }
      struct stat held {}, there {};
      if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
          held.st_ino == there.st_ino) {
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    busy_ = true;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Another holds it.
  bool busy() const { return busy_; }
  // Why the lock file could not be opened or locked.
  const std::error_code& error() const { return error_; }
  // Removes the lock file while the lock is held: the next one to lock makes
  // a new one.
  void remove() {
    if (fd_ >= 0) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool busy_ = false;
  std::error_code error_;
};

// Where content that does not read is set aside: the first of `.damaged`,
// `.damaged.2`, ... not taken (the lock is held, so no other store picks
// the same one).
std::string aside_name(const std::string& file) {
  for (int n = 1;; ++n) {
    std::string name = file + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
    if (n >= 10000) return {};
  }
}

bool same(const UnsettledOrder& a, const UnsettledOrder& b) {
  return a.exchange == b.exchange && a.client_order_id == b.client_order_id;
}

// Keeps `order` among `orders` in place of the one of its market and id, as
// the newest.
void put(std::vector<UnsettledOrder>& orders, const UnsettledOrder& order) {
  std::erase_if(orders, [&](const UnsettledOrder& o) { return same(o, order); });
  orders.push_back(order);
}

// The file's text for `orders`, the oldest dropped (with a warning) while
// there are more than the file holds or the text is larger than is read.
std::string fitted_text(std::vector<UnsettledOrder>& orders, const std::string& file) {
  std::size_t dropped = 0;
  if (orders.size() > kMaxUnsettled) {
    dropped = orders.size() - kMaxUnsettled;
    orders.erase(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  std::string text = unsettled_text(orders);
  while (text.size() > kMaxUnsettledBytes && !orders.empty()) {
    const std::size_t cut = std::max<std::size_t>(1, orders.size() / 16);
    orders.erase(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(cut));
    dropped += cut;
    text = unsettled_text(orders);
  }
  if (dropped > 0)
    LX_WARN(kTarget, file + " holds too many orders: the " + std::to_string(dropped) +
                         " oldest are no longer asked for by a later run");
  return text;
}

bool running(const std::weak_ptr<const std::atomic<bool>>& owner) {
  const auto stopped = owner.lock();
  return stopped && !stopped->load();
}

}  // namespace

std::shared_ptr<UnsettledOrders> UnsettledOrders::beside(const std::string& keys_path) {
  // Traders may outlive the process's exit (a Python object never freed):
  // the stores are closed as it exits whoever still holds them, so that
  // what they have not written yet reaches the file.
  struct Stores {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<UnsettledOrders>> by_file;
    ~Stores() {
      for (auto& [_, store] : by_file) store->close();
    }
  };
  static Stores stores;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(keys_path, ec);
  if (ec) path = keys_path;
  const std::string file = path.lexically_normal().string() + ".unsettled.json";
  std::lock_guard g(stores.mu);
  auto& store = stores.by_file[file];
  if (!store) store = std::make_shared<UnsettledOrders>(file);
  return store;
}

UnsettledOrders::UnsettledOrders(std::string file, UnsettledFileIo io) : file_(std::move(file)), io_(std::move(io)) {
  if (!io_.read) io_.read = read_unsettled_file;
  if (!io_.write) io_.write = write_unsettled_file;
}

void UnsettledOrders::close() {
  std::thread writer;
  {
    std::lock_guard g(mu_);
    closing_ = true;
    writer = std::move(writer_);
  }
  wake_.notify_all();
  if (writer.joinable()) writer.join();
}

void UnsettledOrders::record(Change::Kind kind, const UnsettledOrder& order) {
  const std::uint64_t seq = ++seq_;
  const auto [it, added] = pending_.try_emplace(Key{order.exchange, order.client_order_id}, Change{kind, order, seq, seq});
  Change& c = it->second;
  if (!added) {
    // An end told of an order put and not written yet goes with the put.
    const bool amends_put = kind == Change::Amend && c.kind == Change::Put;
    c = Change{amends_put ? Change::Put : kind, order, seq, amends_put ? c.since : seq};
  }
  // A closed store keeps its changes in memory only.
  if (!writer_.joinable() && !closing_) writer_ = std::thread([this] { write_loop(); });
  wake_.notify_one();
}

void UnsettledOrders::tell_fault(std::string fault, std::string ended) {
  if (fault == fault_told_) {
    LX_DEBUG(kTarget, fault);
    return;
  }
  LX_WARN(kTarget, fault);
  fault_told_ = std::move(fault);
  fault_ended_ = std::move(ended);
}

void UnsettledOrders::clear_fault() {
  if (!fault_told_) return;
  LX_WARN(kTarget, fault_ended_);
  fault_told_.reset();
}

UnsettledOrders::Pass UnsettledOrders::write_pass(const std::vector<Change>& changes) {
  const std::string lock_path = file_ + ".lock";
  FileLock lock(lock_path);
  if (lock.busy()) {
    const auto now = Clock::now();
    if (!busy_since_) busy_since_ = now;
    if (now - *busy_since_ >= io_.lock_warn_after)
      tell_fault("The lock file " + lock_path + " has been held by another process for more than " +
                     lx_core::utils::time::seconds_text(io_.lock_warn_after) + ": the orders whose end is not confirmed are kept in " +
                     "memory and written to " + file_ + " once it is let go",
                 "The lock file " + lock_path + " is free again: " + file_ + " is up to date");
    return Pass::Busy;
  }
  busy_since_.reset();
  const std::string kept_meanwhile =
      ": the orders whose end is not confirmed are kept in memory (asked for by the next run of this process) and "
      "written once it can be";
  if (!lock.held()) {
    tell_fault("Cannot open the lock file " + lock_path + " (" + lock.error().message() + ")" + kept_meanwhile,
               "The lock file " + lock_path + " opens again: " + file_ + " is up to date");
    return Pass::Later;
  }
  std::optional<std::string> text;
  if (const auto ec = io_.read(file_, text)) {
    tell_fault("Cannot read " + file_ + " (" + ec.message() + ")" + kept_meanwhile,
               file_ + " reads again and is up to date");
    return Pass::Later;
  }
  std::vector<UnsettledOrder> orders;
  bool changed = false;
  if (text) {
    auto parsed = parse_unsettled(*text);
    if (parsed) {
      orders = std::move(parsed).value();
    } else {
      // What does not read is set aside rather than written over, and the
      // new file holds what this process knows.
      const std::string aside = aside_name(file_);
      std::error_code ec = aside.empty() ? std::make_error_code(std::errc::file_exists) : std::error_code{};
      if (!ec) std::filesystem::rename(file_, aside, ec);
      if (ec) {
        tell_fault("The orders to ask for after a run, in " + file_ + ", do not read (" +
                       parsed.error().to_string() + ") and cannot be set aside (" + ec.message() + ")" +
                       kept_meanwhile,
                   file_ + " is set aside and written anew");
        return Pass::Later;
      }
      LX_WARN(kTarget, "The orders to ask for after a run, in " + file_ + ", do not read (" +
                           parsed.error().to_string() + "); the file is set aside as " + aside +
                           " and holds this process's orders from now on");
      std::lock_guard g(mu_);
      for (const auto& h : held_) orders.push_back(h.order);
      changed = true;
    }
  }
  for (const auto& c : changes) {
    const auto at = std::find_if(orders.begin(), orders.end(), [&](const UnsettledOrder& o) { return same(o, c.order); });
    switch (c.kind) {
      case Change::Put:
        if (at == orders.end() || !(*at == c.order)) {
          put(orders, c.order);
          changed = true;
        }
        break;
      case Change::Amend:
        // An order another process settled meanwhile stays settled.
        if (at != orders.end() && at->end_filled != c.order.end_filled) {
          at->end_filled = c.order.end_filled;
          changed = true;
        }
        break;
      case Change::Remove:
        if (at != orders.end()) {
          orders.erase(at);
          changed = true;
        }
        break;
    }
  }
  std::error_code ec;
  if (changed && orders.empty()) {
    std::filesystem::remove(file_, ec);
    if (!ec) lock.remove();
  } else if (changed) {
    ec = io_.write(file_, fitted_text(orders, file_));
  }
  if (ec) {
    tell_fault("Cannot write " + file_ + " (" + ec.message() + ")" + kept_meanwhile, file_ + " is written again");
    return Pass::Later;
  }
  clear_fault();
  return Pass::Written;
}

void UnsettledOrders::write_loop() {
  std::unique_lock lk(mu_);
  auto delay = kFirstRetry;
  std::optional<Clock::time_point> give_up;
  for (;;) {
    if (pending_.empty()) {
      written_.notify_all();
      if (closing_) return;
      wake_.wait(lk, [&] { return closing_ || !pending_.empty(); });
      continue;
    }
    std::vector<Change> changes;
    changes.reserve(pending_.size());
    for (const auto& [_, c] : pending_) changes.push_back(c);
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.since < b.since; });
    const bool closing = closing_;
    lk.unlock();
    const Pass pass = write_pass(changes);
    lk.lock();
    if (pass == Pass::Written) {
      ++passes_written_;
      // What changed again meanwhile goes with the next pass.
      for (const auto& c : changes) {
        const auto it = pending_.find(Key{c.order.exchange, c.order.client_order_id});
        if (it != pending_.end() && it->second.seq == c.seq) pending_.erase(it);
      }
      delay = kFirstRetry;
      continue;
    }
    if (closing) {
      // A store closing waits a little for another process's lock, not for
      // a fault of the system.
      if (!give_up) give_up = Clock::now() + kCloseWait;
      if (pass != Pass::Busy || Clock::now() >= *give_up) {
        const std::size_t lost = pending_.size();
        pending_.clear();
        written_.notify_all();
        lk.unlock();
        LX_WARN(kTarget, std::to_string(lost) + " change(s) of the orders whose end is not confirmed could not " +
                             "be written to " + file_ + " before the store closed");
        return;
      }
    }
    wake_.wait_for(lk, delay, [&] { return closing_ && !closing; });
    delay = std::min(delay * 2, kLastRetry);
  }
}

bool UnsettledOrders::flush(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  return written_.wait_for(lk, within, [&] { return pending_.empty(); });
}

std::vector<UnsettledOrder> UnsettledOrders::adopt(const Owner& owner) {
  // The file is replaced whole by a rename: it reads without the file's
  // lock, and without the store's mutex, which the callers of keep and
  // settle take. What the writer has written and what it still holds as
  // changes are seen together where no pass of the writer ended between
  // the read and the look at the changes (a pass removes what it wrote from
  // them); else the file is read again, the last time under the mutex.
  std::optional<std::string> text;
  std::error_code ec;
  std::unique_lock g(mu_);
  for (int tries = 0;; ++tries) {
    if (tries == 3) {
      text.reset();
      ec = io_.read(file_, text);
      break;
    }
    const std::uint64_t passes = passes_written_;
    g.unlock();
    text.reset();
    ec = io_.read(file_, text);
    g.lock();
    if (passes_written_ == passes) break;
  }
  lx_core::Res<std::vector<UnsettledOrder>> read = std::vector<UnsettledOrder>{};
  if (ec) {
    read = lx_core::fail(ec.message());
  } else if (text) {
    read = parse_unsettled(*text);
  }
  if (!read) {
    const std::string why = read.error().to_string();
    if (why != damage_told_)
      LX_WARN(kTarget, ec ? "Cannot read " + file_ + " (" + why +
                                "): the orders an earlier run left in it are not asked for by this trader"
                          : "The orders to ask for after the last run, in " + file_ + ", do not read (" + why +
                                "); they are not asked for");
    damage_told_ = why;
  } else {
    damage_told_.clear();
  }
  const auto held_at = [&](const Key& key) {
    return std::find_if(held_.begin(), held_.end(), [&](const Held& h) {
      return h.order.exchange == key.first && h.order.client_order_id == key.second;
    });
  };
  std::vector<UnsettledOrder> out;
  std::set<Key> in_file;
  if (read) {
    for (auto& o : *read) {
      Key key{o.exchange, o.client_order_id};
      const auto change = pending_.find(key);
      // Settled here, and not written yet.
      if (change != pending_.end() && change->second.kind == Change::Remove) continue;
      in_file.insert(key);
      const auto it = held_at(key);
      if (it != held_.end() && running(it->owner)) continue;
      // What this process changed and has not written yet is the newer.
      if (it != held_.end() && change != pending_.end()) o = it->order;
      if (it != held_.end()) held_.erase(it);
      held_.push_back({o, owner});
      out.push_back(std::move(o));
    }
  }
  // Orders held here that the file lacks: settled by another process since,
  // unless this process kept them and has not written them yet, or the file
  // could not be read (then this process's record is all there is).
  std::erase_if(held_, [&](Held& h) {
    const Key key{h.order.exchange, h.order.client_order_id};
    if (in_file.contains(key) || running(h.owner)) return false;
    const auto change = pending_.find(key);
    if (read && (change == pending_.end() || change->second.kind != Change::Put)) return true;
    h.owner = owner;
    out.push_back(h.order);
    return false;
  });
  return out;
}

void UnsettledOrders::keep(const Owner& owner, UnsettledOrder order) {
  std::vector<UnsettledOrder> one;
  one.push_back(std::move(order));
  keep_all(owner, std::move(one));
}

void UnsettledOrders::keep_all(const Owner& owner, std::vector<UnsettledOrder> orders) {
  if (orders.empty()) return;
  std::lock_guard g(mu_);
  std::set<Key> keys;
  for (const auto& o : orders) keys.emplace(o.exchange, o.client_order_id);
  std::erase_if(held_, [&](const Held& h) { return keys.contains(Key{h.order.exchange, h.order.client_order_id}); });
  for (auto& o : orders) {
    record(Change::Put, o);
    held_.push_back({std::move(o), owner});
  }
  if (held_.size() > kMaxUnsettled)
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_.size() - kMaxUnsettled));
}

void UnsettledOrders::told_end_locked(Held& held, double filled) {
  held.order.end_filled = filled;
  record(Change::Amend, held.order);
}

void UnsettledOrders::told_end(entities::Exchange exchange, const std::string& client_order_id, double filled) {
  std::lock_guard g(mu_);
  for (auto& h : held_)
    if (h.order.exchange == exchange && h.order.client_order_id == client_order_id) told_end_locked(h, filled);
}

std::vector<UnsettledOrders::Held>::iterator UnsettledOrders::held_locked(const Key& key) {
  return std::find_if(held_.begin(), held_.end(), [&](const Held& h) {
    return h.order.exchange == key.first && h.order.client_order_id == key.second;
  });
}

void UnsettledOrders::settle_locked(const Key& key) { settle_locked(held_locked(key)); }

void UnsettledOrders::settle_locked(std::vector<Held>::iterator it) {
  if (it == held_.end()) return;
  const UnsettledOrder order = it->order;
  held_.erase(it);
  record(Change::Remove, order);
}

void UnsettledOrders::settle(entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  settle_locked(Key{exchange, client_order_id});
}

void UnsettledOrders::let_go(const Owner& owner, entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  const auto it = held_locked(Key{exchange, client_order_id});
  if (it != held_.end() && it->owner.lock() == owner) settle_locked(it);
}

std::vector<UnsettledOrder> UnsettledOrders::list() const {
  std::lock_guard g(mu_);
  std::vector<UnsettledOrder> out;
  for (const auto& h : held_) out.push_back(h.order);
  return out;
}

}  // namespace orvane::trader::exchange_trader
