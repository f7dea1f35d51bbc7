/*
 * Works out how long to wait for a reset instant given as header text, and which limit group an
 * endpoint counts in. The two functions share no state and depend only on their arguments. The
 * wait is computed in integers throughout, and the group comes from a table scan in row order, so
 * a narrower row must stand before a broader one.
 */
#include "lx_exchanges/common/rate_limit.hpp"

#include "lx_core/utils/time.hpp"

namespace lx_exchanges::common {

lx_core::Result<RetryDuration, ResetHeaderFault> wait_until_epoch_millis(std::string_view value,
                                                                          std::int64_t now_nanos) {
  using Fault = lx_core::Err<ResetHeaderFault>;
  // The whole text is scanned before parsing, so "12a" followed by a space is NotText, not
  // NotInteger.
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return Fault{ResetHeaderFault::NotText};
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  if (i == value.size()) return Fault{ResetHeaderFault::NotInteger};
  // The date range bounds the value well inside 64 bits; stop accumulating past it.
  constexpr std::int64_t kLimit = lx_core::utils::time::kMaxDateTimeMillis;
  std::int64_t magnitude = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return Fault{ResetHeaderFault::NotInteger};
    magnitude = magnitude * 10 + (c - '0');
    // Checked after each digit, so the next multiplication cannot overflow; the exact range is
    // tested below, once the sign is applied.
    if (magnitude > kLimit + 1) return Fault{ResetHeaderFault::NotInteger};
  }
  const std::int64_t reset_ms = negative ? -magnitude : magnitude;
  if (reset_ms < lx_core::utils::time::kMinDateTimeMillis || reset_ms > kLimit)
    return Fault{ResetHeaderFault::NotInteger};

  // Whole milliseconds first (no overflow), then the sub-millisecond part of now.
  std::int64_t now_ms = now_nanos / 1'000'000;
  std::int64_t now_sub = now_nanos % 1'000'000;
  // Division truncates toward zero, so a clock before the epoch needs rounding down: -1 ns becomes
  // millisecond -1 plus 999,999 ns.
  if (now_sub < 0) {
    now_sub += 1'000'000;
    --now_ms;
  }
  const std::int64_t diff_ms = reset_ms - now_ms;
  if (diff_ms <= 0) return RetryDuration{};
  auto secs = static_cast<std::uint64_t>(diff_ms / 1000);
  std::int64_t nanos = (diff_ms % 1000) * 1'000'000 - now_sub;
  // Borrows a second: reset 2000 ms and now 1000.4 ms give 1 s and -400,000 ns, hence 0 s and
  // 999,600,000 ns.
  if (nanos < 0) {
    if (secs == 0) return RetryDuration{};
    --secs;
    nanos += 1'000'000'000;
  }
  return RetryDuration{secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace lx_exchanges::common

namespace lx_exchanges::common {

std::size_t endpoint_group(std::span<const EndpointGroup> rows, const lx_core::client::rest::Endpoint& endpoint,
                           std::size_t otherwise) noexcept {
  const std::string_view path = endpoint.path;
  for (const EndpointGroup& row : rows) {
    if ((row.methods & method_bit(endpoint.method)) == 0 || !path.ends_with(row.path_end)) continue;
    // Whole segments: "/order" is not the end of "/v1/openOrder".
    const std::size_t start = path.size() - row.path_end.size();
    // A path_end without a leading slash must start the path or follow a slash: "order" matches
    // "/v1/order" but not "/v1/preorder".
    if (row.path_end.starts_with('/') || start == 0 || path[start - 1] == '/') return row.group;
  }
  return otherwise;
}

}  // namespace lx_exchanges::common
