#pragma once
// The pause a market's exchange asked for with a rate-limit answer. Until it
// ends, every request it covers fails at once with a RateLimit error that
// names the time left and the exchange's code and words, and nothing is
// sent: requests sent into a rate limit lengthen it (Binance turns a run of
// 429 answers into an IP ban, 418).
//
// What a pause covers is what the exchange's limit counts. The market's
// RateLimits table puts each endpoint in a group (Bybit counts order
// creation apart from cancels and queries) and says which groups a
// rate-limit answer pauses (Binance's IP weight: all of them; its order
// count: new orders only). Without a table every request is in one group
// and a rate-limit answer pauses the whole market.
//
// A limit the exchange counts over the whole address rather than the account
// (Bybit's IP limit, Binance's request weight: the error says so, see
// ExchangeError::address_wide) pauses the address instead: every client of
// this process that sends to that exchange's host and port, whatever its
// account or market, holds back every request until the wait has passed
// (AddressRateGates). Any other pause is the one client's, its account's.
//
// While no pause is in force the check of a request is one atomic read of
// its client's gate and one of the address gates (maybe_paused).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"

namespace lx_core::client::rest {

// A set of request groups: bit g for group g.
using RateGroups = std::uint32_t;
inline constexpr std::size_t kMaxRateGroups = 8;
inline constexpr RateGroups kAllRateGroups = (RateGroups{1} << kMaxRateGroups) - 1;
constexpr RateGroups rate_group(std::size_t group) noexcept { return RateGroups{1} << group; }

// The request an answer or a refusal is about.
struct Endpoint {
  HTTPMethod method = HTTPMethod::GET;
  std::string_view path;  // the URI's path
};

// What an exchange's rate limits count.
struct RateLimits {
  using ExchangeError = domain::exchanges::common::ExchangeError;
  // What a refusal calls each group ("order placements"); a group's index is
  // its place here.
  std::array<std::string_view, kMaxRateGroups> names{};
  // The group a request counts in (below kMaxRateGroups).
  std::size_t (*group_of)(const Endpoint& endpoint) = nullptr;
  // The groups a rate-limit answer to a request of `group` pauses.
  RateGroups (*pauses)(const ExchangeError& answer, std::size_t group) = nullptr;
  // A rate-limit answer that carries none of the exchange's codes (a bare
  // 429, a 418) is counted over the whole address.
  bool uncoded_address_wide = false;
};

// Whether the pause of a rate-limit answer covers the whole address: the
// exchange's code says so, or the answer has no code and `limits` counts
// such answers over the address.
bool address_wide(const RateLimits* limits, const domain::exchanges::common::ExchangeError& answer) noexcept;

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;
  using ExchangeError = domain::exchanges::common::ExchangeError;
  using RetryDuration = domain::exchanges::common::RetryDuration;

  // The longest pause kept: a longer wait read from an answer is cut to it.
  static constexpr std::chrono::hours kLongestPause{72};

  // `limits` (static, or outliving the gate) splits the market's requests
  // into groups; none: one pause for the whole market. A gate with an
  // `address` (host and port) pauses that whole address, and its refusals
  // say so.
  explicit RateGate(const RateLimits* limits = nullptr, std::string address = {}) noexcept
      : limits_(limits), address_(std::move(address)) {}
  RateGate(const RateGate&) = delete;
  RateGate& operator=(const RateGate&) = delete;

  // Nothing while no pause covering `endpoint` is in force at `now`; else
  // the refusal of the request to `market` (its name as users write it).
  std::optional<ExchangeError> refusal(std::string_view market, const Endpoint& endpoint,
                                       Clock::time_point now = Clock::now()) const;

  // A rate-limit answer to a request to `endpoint` arrived at `now`: no
  // request of the groups it pauses before its wait (the one it names, else
  // `fallback`) has passed. A pause in force that ends later is kept. An
  // endpoint without a path (a request not known) pauses every group.
  void pause(const ExchangeError& answer, const Endpoint& endpoint, std::chrono::nanoseconds fallback,
             Clock::time_point now = Clock::now());

  const RateLimits* limits() const noexcept { return limits_; }
  // False while no pause is in force (one atomic read): the request goes on
  // unchecked. True: ask refusal().
  bool maybe_paused() const noexcept { return any_until_.load(std::memory_order_acquire) != 0; }

 private:
  std::size_t group_of(const Endpoint& endpoint) const;

  // What the exchange said, for one group: its code and words, the wait it named.
  struct Said {
    ExchangeError answer;
    std::chrono::nanoseconds wait{0};
    bool named = false;  // the answer named its wait
    bool whole = true;   // the pause covers every group
  };

  const RateLimits* limits_;
  std::string address_;
  // The end of the latest pause in steady-clock nanoseconds; 0 while none is
  // in force (the one read of a request's check).
  mutable std::atomic<std::int64_t> any_until_{0};
  // The end of each group's pause; 0: never paused.
  std::array<std::atomic<std::int64_t>, kMaxRateGroups> until_{};
  mutable std::mutex mutex_;
  std::array<Said, kMaxRateGroups> said_{};
};

// The pauses of the limits exchanges count over a whole address: one gate
// per exchange and address, shared by every client that sends there.
class AddressRateGates {
 public:
  using Clock = RateGate::Clock;
  using ExchangeError = RateGate::ExchangeError;

  // The gates of this process, which every ExchangeClient consults.
  static AddressRateGates& process() noexcept;

  AddressRateGates() = default;
  AddressRateGates(const AddressRateGates&) = delete;
  AddressRateGates& operator=(const AddressRateGates&) = delete;

  // Nothing while no pause of `exchange` ("bybit") at `address` (host and
  // port) is in force at `now`; else the refusal of the request to `market`.
  std::optional<ExchangeError> refusal(std::string_view exchange, std::string_view address, std::string_view market,
                                       Clock::time_point now = Clock::now()) const;

  // An address-wide rate-limit answer from `exchange` at `address` arrived
  // at `now`: no request of any client to that address before its wait (the
  // one it names, else `fallback`) has passed.
  void pause(std::string_view exchange, std::string_view address, const ExchangeError& answer,
             std::chrono::nanoseconds fallback, Clock::time_point now = Clock::now());

  // False while no address pause is in force anywhere (one atomic read).
  bool maybe_paused() const noexcept { return any_until_.load(std::memory_order_acquire) != 0; }

  // Lifts every pause: a test's, before the next test of its process.
  void clear();

 private:
  static std::string key(std::string_view exchange, std::string_view address);

  // The end of the latest address pause in steady-clock nanoseconds; 0 while
  // none is in force.
  mutable std::atomic<std::int64_t> any_until_{0};
  mutable std::mutex mutex_;
  // Shared: a refusal reads its gate after letting the lock go, and clear()
  // may drop the gate from the map meanwhile.
  std::map<std::string, std::shared_ptr<RateGate>, std::less<>> gates_;
};

}  // namespace lx_core::client::rest
