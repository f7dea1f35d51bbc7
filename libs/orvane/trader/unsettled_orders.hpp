#pragma once
// Orders whose end the exchange has not confirmed when a run stops (a
// cancelled order whose final fill is not known, a cancel whose answer was
// lost), kept past the run (internal): the next run of the same exchange-keys
// file asks for them in its first refresh, in this process or another.
//
// They live in a small file beside the keys file (`<keys file>.unsettled.json`;
// market, pair, order ids, size and what the strategy was told of the
// order's end; no key or secret; readable by its owner only), and in the
// process for every trader of that keys file. Several processes may run on
// one keys file at once: each change is one read-merge-write of the file
// under an exclusive lock on `<file>.lock`, applied by order id (an order
// kept is added or replaced, one settled is taken out), so no process drops
// what another kept meanwhile, and the file is replaced whole by a rename so
// a reader never sees half of it. The file (and its lock file) is removed
// once every order in it is settled. A file that does not read is warned of
// and set aside as `<file>.damaged` before the next write. When the file
// cannot be written, the orders are kept within the process only (told
// once) and written with the next write that succeeds.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/result.hpp"

namespace orvane::trader::exchange_trader {

struct UnsettledOrder {
  lx_core::domain::exchanges::entities::Exchange exchange = lx_core::domain::exchanges::entities::Exchange::BybitLinear;
  lx_core::domain::exchanges::entities::CurrencyPair symbol;
  std::string client_order_id;
  std::string exchange_order_id;
  double size = 0.0;
  // The filled quantity of the end the strategy was told, where it was told
  // one (a larger fill found later is its correction); none when no end was
  // told yet (the exchange's end is then told as it comes).
  std::optional<double> end_filled;

  friend bool operator==(const UnsettledOrder&, const UnsettledOrder&) = default;
};

// The most orders the file holds, and the largest file read (a write that
// would pass either drops its oldest orders, with a warning).
inline constexpr std::size_t kMaxUnsettled = 8192;
inline constexpr std::size_t kMaxUnsettledBytes = 4u << 20;

// The file's text: a JSON list of objects {"market", "pair",
// "client_order_id", "exchange_order_id", "size", "end_filled" (absent or
// null when no end was told)}. Parsing refuses anything else with a clear
// error: bad JSON, a wrong type, an unknown market, a negative or
// non-finite number, an empty or overlong id, more than kMaxUnsettled
// entries.
lx_core::Res<std::vector<UnsettledOrder>> parse_unsettled(std::string_view text);
std::string unsettled_text(const std::vector<UnsettledOrder>& orders);

class UnsettledOrders {
 public:
  // The process's store for the keys file at `keys_path` (one per path; its
  // file is read the first time).
  static std::shared_ptr<UnsettledOrders> beside(const std::string& keys_path);
  explicit UnsettledOrders(std::string file) : file_(std::move(file)) {}

  // A trader's mark as the store holds it: true while its run is stopped.
  using Owner = std::shared_ptr<const std::atomic<bool>>;
  // The orders no going run of this process follows (kept by a trader that
  // is gone or whose run has stopped, or found in the file, which is read
  // afresh: another process may have kept some since): they are `owner`'s
  // from now on.
  std::vector<UnsettledOrder> adopt(const Owner& owner);
  // Keeps the order (replacing one of its id) for `owner`.
  void keep(const Owner& owner, UnsettledOrder order);
  // The end the strategy was told of the order, with its fill.
  void told_end(const std::string& client_order_id, double filled);
  // The order is settled: forgotten.
  void settle(const std::string& client_order_id);
  std::vector<UnsettledOrder> list() const;
  const std::string& file() const { return file_; }

 private:
  struct Held {
    UnsettledOrder order;
    std::weak_ptr<const std::atomic<bool>> owner;
  };
  // One change of the file under its lock: `change` edits the orders read
  // from it and says whether it changed them; they are written back if so.
  void change_file_locked(const std::function<bool(std::vector<UnsettledOrder>&)>& change);

  mutable std::mutex mu_;
  std::string file_;
  bool write_failed_ = false;
  std::string damage_told_;  // why the file did not read, as last warned
  std::vector<Held> held_;
};

}  // namespace orvane::trader::exchange_trader
