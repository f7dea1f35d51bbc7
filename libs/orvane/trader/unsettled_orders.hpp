#pragma once
// Orders whose end the exchange has not confirmed when a run stops (a
// cancelled order whose final fill is not known, a cancel whose answer was
// lost), kept past the run (internal): the next run of the same exchange-keys
// file asks for them in its first refresh, in this process or another.
//
// They live in a small file beside the keys file (`<keys file>.unsettled.json`,
// written whole and renamed into place; market, pair, order ids, size and
// what the strategy was told of the order's end; no key or secret), and in
// the process for every trader of that keys file. The file is removed once
// every order in it is settled. When it cannot be written, the orders are
// kept within the process only (told once).

#include <atomic>
#include <cstddef>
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

// The most orders the file holds, and the largest file read.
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
  // The orders no going run follows (kept by a trader that is gone or whose
  // run has stopped, or read from the file): they are `owner`'s from now on.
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
  void load_locked();
  void write_locked();

  mutable std::mutex mu_;
  std::string file_;
  bool loaded_ = false;
  bool write_failed_ = false;
  std::vector<Held> held_;
};

}  // namespace orvane::trader::exchange_trader
