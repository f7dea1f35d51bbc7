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

namespace {

// An exclusive lock on a lock file beside the unsettled file, held for one
// read-merge-write: processes on one keys file (and separate stores in one
// process) take turns. The lock file may be removed while held (once the
// unsettled file is gone), so a lock taken on a file that is no longer at
// the path is let go and taken again on the one there now.
class FileLock {
 public:
  explicit FileLock(std::string path) : path_(std::move(path)) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return;
      int locked;
      do {
        locked = ::flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      struct stat held {}, there {};
      if (locked == 0 && ::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &there) == 0 &&
          held.st_dev == there.st_dev && held.st_ino == there.st_ino) {
        fd_ = fd;
        return;
      }
      ::close(fd);
      if (locked != 0) return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Removes the lock file while the lock is held: the next one to lock makes
  // a new one.
  void remove() {
    if (fd_ >= 0) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The orders in `file`: none when there is no file, an error saying why
// when it does not read. What is read is the file opened, whole, however
// another process replaces the one at the path meanwhile.
lx_core::Res<std::vector<UnsettledOrder>> read_file(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<UnsettledOrder>{};
    return lx_core::fail("cannot read it: " + std::error_code(errno, std::generic_category()).message());
  }
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return lx_core::fail("cannot read it: " + ec.message());
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxUnsettledBytes) {
      ::close(fd);
      return lx_core::fail("the file is larger than it can be");
    }
  }
  ::close(fd);
  return parse_unsettled(text);
}

// Writes `text` to `file` whole: into a temporary file only its owner may
// read, then renamed over it.
std::error_code write_whole(const std::string& file, const std::string& text) {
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
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (!ec) std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return ec;
}

// Keeps `order` among `orders` in place of one of its id, as the newest.
void put(std::vector<UnsettledOrder>& orders, const UnsettledOrder& order) {
  std::erase_if(orders, [&](const UnsettledOrder& o) { return o.client_order_id == order.client_order_id; });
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
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<UnsettledOrders>> stores;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(keys_path, ec);
  if (ec) path = keys_path;
  const std::string file = path.lexically_normal().string() + ".unsettled.json";
  std::lock_guard g(mu);
  auto& store = stores[file];
  if (!store) store = std::make_shared<UnsettledOrders>(file);
  return store;
}

void UnsettledOrders::change_file_locked(const std::function<bool(std::vector<UnsettledOrder>&)>& change) {
  FileLock lock(file_ + ".lock");
  auto read = read_file(file_);
  std::vector<UnsettledOrder> orders;
  bool changed = false;
  if (read) {
    orders = std::move(read).value();
  } else {
    // What does not read is set aside rather than written over.
    const std::string aside = file_ + ".damaged";
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    LX_WARN(kTarget, "The orders to ask for after a run, in " + file_ + ", do not read (" + read.error().to_string() +
                         "); " + (ec ? "the file is written anew" : "the file is set aside as " + aside) +
                         " and holds this process's orders from now on");
    changed = true;
  }
  // What a failed write left within the process, or what the file held of
  // this process's before it was damaged, goes with this write.
  if (!read || write_failed_) {
    for (const auto& h : held_) put(orders, h.order);
    changed = true;
  }
  changed = change(orders) || changed;
  if (!changed) return;
  std::error_code ec;
  if (orders.empty()) {
    std::filesystem::remove(file_, ec);
    if (!ec) lock.remove();
  } else {
    ec = write_whole(file_, fitted_text(orders, file_));
  }
  if (ec && !write_failed_) {
    write_failed_ = true;
    LX_WARN(kTarget, "Cannot write " + file_ + " (" + ec.message() +
                         "): the orders whose end is not confirmed are asked for by the next run of this process "
                         "only");
  } else if (!ec && write_failed_) {
    write_failed_ = false;
    LX_INFO(kTarget, file_ + " is written again");
  }
}

std::vector<UnsettledOrder> UnsettledOrders::adopt(const Owner& owner) {
  std::lock_guard g(mu_);
  // The file is replaced whole by a rename: it reads without the lock.
  auto read = read_file(file_);
  if (!read) {
    const std::string why = read.error().to_string();
    if (why != damage_told_)
      LX_WARN(kTarget, "The orders to ask for after the last run, in " + file_ + ", do not read (" + why +
                           "); they are not asked for");
    damage_told_ = why;
  } else {
    damage_told_.clear();
  }
  std::vector<UnsettledOrder> out;
  std::set<std::string> in_file;
  if (read) {
    for (auto& o : *read) {
      in_file.insert(o.client_order_id);
      const auto it = std::find_if(held_.begin(), held_.end(),
                                   [&](const Held& h) { return h.order.client_order_id == o.client_order_id; });
      if (it != held_.end() && running(it->owner)) continue;
      if (it != held_.end()) held_.erase(it);
      held_.push_back({o, owner});
      out.push_back(std::move(o));
    }
  }
  // Orders held here that the file lacks: settled by another process since,
  // unless the file could not be written or read (then this process's
  // record is all there is).
  const bool file_whole = read && !write_failed_;
  std::erase_if(held_, [&](Held& h) {
    if (in_file.contains(h.order.client_order_id) || running(h.owner)) return false;
    if (file_whole) return true;
    h.owner = owner;
    out.push_back(h.order);
    return false;
  });
  return out;
}

void UnsettledOrders::keep(const Owner& owner, UnsettledOrder order) {
  std::lock_guard g(mu_);
  std::erase_if(held_, [&](const Held& h) { return h.order.client_order_id == order.client_order_id; });
  held_.push_back({order, owner});
  if (held_.size() > kMaxUnsettled) held_.erase(held_.begin());
  change_file_locked([&](std::vector<UnsettledOrder>& orders) {
    put(orders, order);
    return true;
  });
}

void UnsettledOrders::told_end(const std::string& client_order_id, double filled) {
  std::lock_guard g(mu_);
  const auto it = std::find_if(held_.begin(), held_.end(),
                               [&](const Held& h) { return h.order.client_order_id == client_order_id; });
  if (it == held_.end()) return;
  it->order.end_filled = filled;
  change_file_locked([&](std::vector<UnsettledOrder>& orders) {
    const auto at = std::find_if(orders.begin(), orders.end(),
                                 [&](const UnsettledOrder& o) { return o.client_order_id == client_order_id; });
    if (at == orders.end() || at->end_filled == filled) return false;
    at->end_filled = filled;
    return true;
  });
}

void UnsettledOrders::settle(const std::string& client_order_id) {
  std::lock_guard g(mu_);
  if (std::erase_if(held_, [&](const Held& h) { return h.order.client_order_id == client_order_id; }) == 0) return;
  change_file_locked([&](std::vector<UnsettledOrder>& orders) {
    return std::erase_if(orders, [&](const UnsettledOrder& o) { return o.client_order_id == client_order_id; }) > 0;
  });
}

std::vector<UnsettledOrder> UnsettledOrders::list() const {
  std::lock_guard g(mu_);
  std::vector<UnsettledOrder> out;
  for (const auto& h : held_) out.push_back(h.order);
  return out;
}

}  // namespace orvane::trader::exchange_trader
