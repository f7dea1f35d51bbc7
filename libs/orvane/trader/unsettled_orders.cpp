#include "orvane/trader/unsettled_orders.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <random>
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

// An owner id names a file beside the unsettled file: 1 to 32 lower-case
// hexadecimal digits, nothing else.
bool owner_id_reads(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
  if (const auto* w = o.if_contains("owner"); w != nullptr && !w->is_null()) {
    if (!w->is_string() || !owner_id_reads(std::string_view(w->get_string().data(), w->get_string().size())))
      return lx_core::err(bad(i, "\"owner\" is not an owner id"));
    out.owner = std::string(w->get_string());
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
    if (!o.owner.empty()) e["owner"] = o.owner;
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
// How long the writer, woken by a change, waits for the rest of its burst:
// the changes of that span cost one write (the file is written whole).
constexpr std::chrono::milliseconds kGather{50};
// While changes keep coming, the writer rests this many times as long as its
// last pass took (kGather at the least) before the next: a file of thousands
// of open orders costs it a bounded share of a core, never the run's calls.
constexpr int kRestPerPass = 20;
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

}  // namespace

std::optional<UnsettledOrders::FileStamp> UnsettledOrders::stamp_of(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// A new owner id: 16 random hexadecimal digits.
std::string new_owner_id() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(16, '0');
  for (auto& c : id) c = "0123456789abcdef"[digit(device)];
  return id;
}

std::string owner_path(const std::string& file, const std::string& owner) { return file + ".owner-" + owner; }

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

UnsettledOrders::UnsettledOrders(std::string file, UnsettledFileIo io)
    : file_(std::move(file)), io_(std::move(io)), owner_id_(new_owner_id()) {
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
  // The process's entries left in the file are anyone's from now on.
  if (auto held = std::static_pointer_cast<FileLock>(std::exchange(owner_lock_, nullptr))) held->remove();
}

void UnsettledOrders::record(Change::Kind kind, const UnsettledOrder& order) {
  const std::uint64_t seq = ++seq_;
  const auto [it, added] = pending_.try_emplace(Key{order.exchange, order.client_order_id}, Change{kind, order, seq, seq});
  Change& c = it->second;
  if (!added) {
    // An end told of an order put and not written yet goes with the put,
    // its owner's.
    const bool amends_put = kind == Change::Amend && c.kind == Change::Put;
    UnsettledOrder changed = order;
    if (amends_put) changed.owner = c.order.owner;
    c = Change{amends_put ? Change::Put : kind, std::move(changed), seq, amends_put ? c.since : seq};
  }
  // A closed store keeps its changes in memory only. A writer gathering or
  // writing takes this change with its next pass: only an idle one is woken.
  if (!writer_.joinable() && !closing_) writer_ = std::thread([this] { write_loop(); });
  if (std::exchange(writer_idle_, false)) wake_.notify_one();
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
  // The file as this store last wrote it, where no one has written it
  // since, is not read again.
  std::optional<std::string> text;
  std::vector<UnsettledOrder> orders;
  const std::optional<FileStamp> found = stamp_of(file_);
  const bool as_written = written_ && found && *found == written_->stamp;
  if (as_written) {
    orders = std::move(written_->orders);
  } else if (const auto ec = io_.read(file_, text)) {
    tell_fault("Cannot read " + file_ + " (" + ec.message() + ")" + kept_meanwhile,
               file_ + " reads again and is up to date");
    return Pass::Later;
  }
  written_.reset();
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
      orders = held_by_age_locked();
      changed = true;
    }
  }
  // Entries this store's going runs follow carry its id once its lock is
  // held; while the lock file cannot be had (a fault of the system) they
  // are written without it, as anyone's, rather than not at all.
  bool owned = false;
  if (std::any_of(changes.begin(), changes.end(), [&](const Change& c) { return c.order.owner == owner_id_; })) {
    const Pass own = hold_owner_lock();
    if (own == Pass::Busy) return Pass::Busy;
    owned = own == Pass::Written;
  }
  // An entry another process's going run follows is left as it is.
  std::map<std::string, bool> lives;
  const auto foreign = [&](const UnsettledOrder& o) {
    if (o.owner.empty() || o.owner == owner_id_) return false;
    const auto [it, added] = lives.try_emplace(o.owner, false);
    if (added) it->second = owner_lives(o.owner);
    return it->second;
  };
  // Each order's place in `orders`; one taken out is left empty until all
  // changes are made.
  std::map<Key, std::size_t> place;
  for (std::size_t i = 0; i < orders.size(); ++i) place.emplace(Key{orders[i].exchange, orders[i].client_order_id}, i);
  std::vector<bool> removed(orders.size(), false);
  for (const auto& c : changes) {
    const Key key{c.order.exchange, c.order.client_order_id};
    const auto at = place.find(key);
    UnsettledOrder* const held = at == place.end() ? nullptr : &orders[at->second];
    if (held != nullptr && foreign(*held)) continue;
    switch (c.kind) {
      case Change::Put: {
        UnsettledOrder order = c.order;
        if (!owned) order.owner.clear();
        // An order kept again keeps its place (the oldest go first).
        if (held == nullptr) {
          place.emplace(key, orders.size());
          orders.push_back(std::move(order));
          removed.push_back(false);
          changed = true;
        } else if (!(*held == order)) {
          *held = std::move(order);
          changed = true;
        }
        break;
      }
      case Change::Amend:
        // An order another process settled meanwhile stays settled.
        if (held != nullptr && held->end_filled != c.order.end_filled) {
          held->end_filled = c.order.end_filled;
          changed = true;
        }
        break;
      case Change::Remove:
        if (held != nullptr) {
          removed[at->second] = true;
          place.erase(at);
          changed = true;
        }
        break;
    }
  }
  if (std::find(removed.begin(), removed.end(), true) != removed.end()) {
    std::size_t i = 0;
    std::erase_if(orders, [&](const UnsettledOrder&) { return removed[i++]; });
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
  if (!orders.empty()) {
    const std::optional<FileStamp> now = changed ? stamp_of(file_) : found;
    if (now) written_ = Written{*now, std::move(orders)};
  }
  if (!swept_ || (changed && orders.empty())) sweep_owners();
  return Pass::Written;
}

UnsettledOrders::Pass UnsettledOrders::hold_owner_lock() {
  if (owner_lock_) return Pass::Written;
  auto lock = std::make_shared<FileLock>(owner_path(file_, owner_id_));
  if (lock->held()) {
    owner_lock_ = std::move(lock);
    return Pass::Written;
  }
  return lock->busy() ? Pass::Busy : Pass::Later;
}

bool UnsettledOrders::owner_lives(const std::string& owner) const {
  const std::string path = owner_path(file_, owner);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // No owner file: its process has ended. One that cannot be opened is
  // taken as held: nothing is taken from a process that may live.
  if (fd < 0) return errno != ENOENT;
  int locked;
  do {
    locked = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  ::close(fd);
  return locked != 0;
}

void UnsettledOrders::sweep_owners() {
  swept_ = true;
  const std::filesystem::path path(file_);
  const std::string prefix = path.filename().string() + ".owner-";
  std::error_code ec;
  std::vector<std::string> ended;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string id = name.substr(prefix.size());
    if (id != owner_id_ && owner_id_reads(id)) ended.push_back(it->path().string());
  }
  for (const auto& file : ended) {
    FileLock lock(file);
    if (lock.held()) lock.remove();
  }
}

void UnsettledOrders::write_loop() {
  std::unique_lock lk(mu_);
  auto delay = kFirstRetry;
  std::optional<Clock::time_point> give_up;
  for (;;) {
    if (pending_.empty()) {
      written_cv_.notify_all();
      if (closing_) return;
      writer_idle_ = true;
      wake_.wait(lk, [&] { return closing_ || !pending_.empty(); });
      writer_idle_ = false;
      // The rest of a burst joins this change in one write, unless someone
      // waits for it (a stop).
      if (!closing_) wake_.wait_for(lk, kGather, [&] { return closing_ || flushing_ > 0; });
      continue;
    }
    std::vector<Change> changes;
    changes.reserve(pending_.size());
    for (const auto& [_, c] : pending_) changes.push_back(c);
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.since < b.since; });
    const bool closing = closing_;
    lk.unlock();
    const auto began = Clock::now();
    const Pass pass = write_pass(changes);
    const auto rest = std::max<Clock::duration>(kGather, kRestPerPass * (Clock::now() - began));
    lk.lock();
    if (pass == Pass::Written) {
      ++passes_written_;
      // What changed again meanwhile goes with the next pass.
      for (const auto& c : changes) {
        const auto it = pending_.find(Key{c.order.exchange, c.order.client_order_id});
        if (it != pending_.end() && it->second.seq == c.seq) pending_.erase(it);
      }
      delay = kFirstRetry;
      // What came meanwhile waits for the rest of its burst as well: one
      // pass per `rest` at the most while changes keep coming.
      if (!pending_.empty() && !closing_) wake_.wait_for(lk, rest, [&] { return closing_ || flushing_ > 0; });
      continue;
    }
    if (closing) {
      // A store closing waits a little for another process's lock, not for
      // a fault of the system.
      if (!give_up) give_up = Clock::now() + kCloseWait;
      if (pass != Pass::Busy || Clock::now() >= *give_up) {
        const std::size_t lost = pending_.size();
        pending_.clear();
        written_cv_.notify_all();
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
  ++flushing_;
  wake_.notify_all();
  const bool done = written_cv_.wait_for(lk, within, [&] { return pending_.empty(); });
  --flushing_;
  return done;
}

std::vector<UnsettledOrder> UnsettledOrders::adopt(const Owner& owner) {
  // The file is replaced whole by a rename: it reads without the file's
  // lock, and without the store's mutex, which the callers of keep and
  // settle take. What the writer has written and what it still holds as
  // changes are seen together where no pass of the writer ended between
  // the read and the look at the changes (a pass removes what it wrote from
  // them); else the file is read again, the last time under the mutex.
  // Whether the owners the entries name live is asked with the read.
  std::optional<std::string> text;
  std::error_code ec;
  lx_core::Res<std::vector<UnsettledOrder>> read = std::vector<UnsettledOrder>{};
  std::set<std::string> living;  // other stores' ids whose lock is held
  const auto load = [&] {
    text.reset();
    living.clear();
    ec = io_.read(file_, text);
    read = std::vector<UnsettledOrder>{};
    if (ec) {
      read = lx_core::fail(ec.message());
    } else if (text) {
      read = parse_unsettled(*text);
    }
    if (!read) return;
    for (const auto& o : *read)
      if (!o.owner.empty() && o.owner != owner_id_ && !living.contains(o.owner) && owner_lives(o.owner))
        living.insert(o.owner);
  };
  std::unique_lock g(mu_);
  for (int tries = 0;; ++tries) {
    if (tries == 3) {
      load();
      break;
    }
    const std::uint64_t passes = passes_written_;
    g.unlock();
    load();
    g.lock();
    if (passes_written_ == passes) break;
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
  const std::string tag = running(owner) ? owner_id_ : std::string();
  std::vector<UnsettledOrder> out;
  std::set<Key> in_file;
  const auto take = [&](UnsettledOrder o, const std::string& written_owner) {
    const Key key{o.exchange, o.client_order_id};
    o.owner.clear();
    if (written_owner != tag) {
      UnsettledOrder tagged = o;
      tagged.owner = tag;
      record(Change::Put, tagged);
    }
    held_[key] = Held{o, owner, ++held_seq_};
    out.push_back(std::move(o));
  };
  if (read) {
    for (auto& o : *read) {
      Key key{o.exchange, o.client_order_id};
      const auto change = pending_.find(key);
      // Settled here, and not written yet.
      if (change != pending_.end() && change->second.kind == Change::Remove) continue;
      in_file.insert(key);
      // Another process's going run follows it.
      if (living.contains(o.owner)) continue;
      const auto it = held_.find(key);
      if (it != held_.end() && running(it->second.owner)) continue;
      // What this process changed and has not written yet is the newer.
      const std::string written_owner = o.owner;
      if (it != held_.end() && change != pending_.end()) o = it->second.order;
      take(std::move(o), written_owner);
    }
  }
  // Orders held here that the file lacks: settled by another process since,
  // unless this process kept them and has not written them yet, or the file
  // could not be read (then this process's record is all there is).
  for (auto it = held_.begin(); it != held_.end();) {
    const Key& key = it->first;
    if (in_file.contains(key) || running(it->second.owner)) {
      ++it;
      continue;
    }
    const auto change = pending_.find(key);
    if (read && (change == pending_.end() || change->second.kind != Change::Put)) {
      it = held_.erase(it);
      continue;
    }
    const std::string written_owner = change != pending_.end() ? change->second.order.owner : std::string();
    UnsettledOrder o = it->second.order;
    ++it;
    take(std::move(o), written_owner);
  }
  return out;
}

void UnsettledOrders::keep_locked(const Owner& owner, UnsettledOrder order) {
  order.owner.clear();
  UnsettledOrder tagged = order;
  if (running(owner)) tagged.owner = owner_id_;
  record(Change::Put, tagged);
  Key key{order.exchange, order.client_order_id};
  held_[std::move(key)] = Held{std::move(order), owner, ++held_seq_};
  if (held_.size() > kMaxUnsettled)
    held_.erase(std::min_element(held_.begin(), held_.end(),
                                 [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
}

void UnsettledOrders::keep(const Owner& owner, UnsettledOrder order) {
  std::lock_guard g(mu_);
  keep_locked(owner, std::move(order));
}

bool UnsettledOrders::keep_new(const Owner& owner, UnsettledOrder order) {
  std::lock_guard g(mu_);
  if (held_.contains(Key{order.exchange, order.client_order_id})) return false;
  keep_locked(owner, std::move(order));
  return true;
}

void UnsettledOrders::keep_all(const Owner& owner, std::vector<UnsettledOrder> orders) {
  if (orders.empty()) return;
  std::lock_guard g(mu_);
  for (auto& o : orders) keep_locked(owner, std::move(o));
}

void UnsettledOrders::mark_run(const Owner& owner) {
  std::lock_guard g(mu_);
  const std::string tag = running(owner) ? owner_id_ : std::string();
  for (const auto& [_, h] : held_) {
    if (h.owner.lock() != owner) continue;
    UnsettledOrder tagged = h.order;
    tagged.owner = tag;
    record(Change::Put, tagged);
  }
}

void UnsettledOrders::told_end(entities::Exchange exchange, const std::string& client_order_id, double filled) {
  std::lock_guard g(mu_);
  const auto it = held_.find(Key{exchange, client_order_id});
  if (it == held_.end()) return;
  it->second.order.end_filled = filled;
  record(Change::Amend, it->second.order);
}

void UnsettledOrders::settle_locked(HeldMap::iterator it) {
  if (it == held_.end()) return;
  const UnsettledOrder order = std::move(it->second.order);
  held_.erase(it);
  record(Change::Remove, order);
}

void UnsettledOrders::settle(entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  settle_locked(held_.find(Key{exchange, client_order_id}));
}

void UnsettledOrders::settle_told(entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  const auto it = held_.find(Key{exchange, client_order_id});
  if (it != held_.end() && it->second.order.end_filled) settle_locked(it);
}

bool UnsettledOrders::holds(entities::Exchange exchange, const std::string& client_order_id) const {
  std::lock_guard g(mu_);
  return held_.contains(Key{exchange, client_order_id});
}

std::vector<UnsettledOrder> UnsettledOrders::list() const {
  std::lock_guard g(mu_);
  return held_by_age_locked();
}

std::vector<UnsettledOrder> UnsettledOrders::held_by_age_locked() const {
  std::vector<const Held*> by_age;
  by_age.reserve(held_.size());
  for (const auto& [_, h] : held_) by_age.push_back(&h);
  std::sort(by_age.begin(), by_age.end(), [](const Held* a, const Held* b) { return a->seq < b->seq; });
  std::vector<UnsettledOrder> out;
  out.reserve(by_age.size());
  for (const Held* h : by_age) out.push_back(h->order);
  return out;
}

}  // namespace orvane::trader::exchange_trader
