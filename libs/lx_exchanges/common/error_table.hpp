#pragma once
// A declarative table from an exchange's return codes to exchange errors.
//
//   inline constexpr auto kCodes = error_code_table(
//       ExchangeErrorKind::Unknown,                        // every other code
//       success(0),
//       code(10003, ExchangeErrorKind::Authentication),
//       codes(110000, 110099, ExchangeErrorKind::InvalidOrder),
//       rate_limit(10006),
//       address_rate_limit(10018));
//
// Rows are tried in the order given, so list exact codes before the ranges
// that contain them. A matching error row gives an ExchangeError carrying the
// reply's message and code (either can be dropped per row); a rate-limit row
// hands the decision to the connector's rate-limit rule, which usually reads
// the wait from a response header, and an address-wide one marks the error
// as counted over the whole address (every account's requests to the host),
// where the exchange documents the limit so; a success row means no error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/common/error.hpp"

namespace lx_exchanges::common {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using lx_core::domain::exchanges::common::ExchangeErrorType;

enum class CodeAction : std::uint8_t { Success, Error, RateLimit };

struct CodeRow {
  std::int64_t first = 0;
  std::int64_t last = 0;  // inclusive
  CodeAction action = CodeAction::Error;
  ExchangeErrorKind kind = ExchangeErrorKind::Unknown;
  bool keep_message = true;
  bool keep_code = true;
  bool address_wide = false;  // a rate limit counted over the whole address

  constexpr bool matches(std::int64_t c) const noexcept { return first <= c && c <= last; }
  // The row without the reply's message / code in its errors.
  constexpr CodeRow without_message() const noexcept {
    CodeRow r = *this;
    r.keep_message = false;
    return r;
  }
  constexpr CodeRow without_code() const noexcept {
    CodeRow r = *this;
    r.keep_code = false;
    return r;
  }
};

constexpr CodeRow success(std::int64_t c) { return {c, c, CodeAction::Success}; }
constexpr CodeRow code(std::int64_t c, ExchangeErrorKind kind) { return {c, c, CodeAction::Error, kind}; }
constexpr CodeRow codes(std::int64_t first, std::int64_t last, ExchangeErrorKind kind) {
  return {first, last, CodeAction::Error, kind};
}
constexpr CodeRow rate_limit(std::int64_t c) { return {c, c, CodeAction::RateLimit, ExchangeErrorKind::RateLimit}; }
constexpr CodeRow address_rate_limit(std::int64_t c) {
  CodeRow r = rate_limit(c);
  r.address_wide = true;
  return r;
}

// What a table says about one code.
struct CodeVerdict {
  CodeAction action = CodeAction::Error;
  ExchangeErrorKind kind = ExchangeErrorKind::Unknown;
  bool keep_message = true;
  bool keep_code = true;
  bool address_wide = false;
};

template <std::size_t N>
struct ErrorCodeTable {
  std::array<CodeRow, N> rows;
  CodeRow fallback;

  constexpr CodeVerdict verdict(std::int64_t c) const noexcept {
    for (const CodeRow& row : rows)
      if (row.matches(c)) return {row.action, row.kind, row.keep_message, row.keep_code, row.address_wide};
    return {fallback.action, fallback.kind, fallback.keep_message, fallback.keep_code, fallback.address_wide};
  }

  // No result for a success code. A rate-limit code calls `on_rate_limit()`
  // (returning std::optional<ExchangeError>), whose error an address-wide
  // row marks so; other codes give the row's
  // error with the reply's message and code as the row keeps them.
  template <class RateLimitRule>
  std::optional<ExchangeError> check(std::int64_t c, std::string_view message, RateLimitRule&& on_rate_limit) const {
    const CodeVerdict v = verdict(c);
    switch (v.action) {
      case CodeAction::Success:
        return std::nullopt;
      case CodeAction::RateLimit: {
        std::optional<ExchangeError> e = std::forward<RateLimitRule>(on_rate_limit)();
        if (e && v.address_wide) e->address_wide = true;
        return e;
      }
      case CodeAction::Error:
        break;
    }
    ExchangeError e;
    e.error_type = ExchangeErrorType(v.kind);
    if (v.keep_message) e.message = std::string(message);
    if (v.keep_code) e.code = c;
    return e;
  }
};

// A table whose unlisted codes give `fallback` errors (with message and code).
template <class... Rows>
constexpr ErrorCodeTable<sizeof...(Rows)> error_code_table(ExchangeErrorKind fallback, Rows... rows) {
  return {{rows...}, CodeRow{0, 0, CodeAction::Error, fallback}};
}

}  // namespace lx_exchanges::common
