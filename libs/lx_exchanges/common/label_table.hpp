#pragma once
// A declarative table from an exchange's error labels (texts such as
// "INVALID_KEY") to exchange errors, for exchanges that report failures by
// label instead of by number.
//
//   inline constexpr auto kLabels = label_table(
//       ExchangeErrorKind::Unknown,                      // every other label
//       label("INVALID_KEY", ExchangeErrorKind::Authentication),
//       label("BALANCE_NOT_ENOUGH", ExchangeErrorKind::InsufficientFunds));
//
// Labels compare whole and byte for byte (letter case counts). The error
// carries the label itself as its message and no code.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/common/error.hpp"

namespace lx_exchanges::common {

struct LabelRow {
  std::string_view label;
  lx_core::domain::exchanges::common::ExchangeErrorKind kind;
};

constexpr LabelRow label(std::string_view text, lx_core::domain::exchanges::common::ExchangeErrorKind kind) {
  return {text, kind};
}

template <std::size_t N>
struct LabelTable {
  std::array<LabelRow, N> rows;
  lx_core::domain::exchanges::common::ExchangeErrorKind fallback;

  constexpr lx_core::domain::exchanges::common::ExchangeErrorKind kind_of(std::string_view text) const noexcept {
    for (const LabelRow& row : rows)
      if (row.label == text) return row.kind;
    return fallback;
  }

  // The error of a reported label: its kind, the label as message, no code.
  lx_core::domain::exchanges::common::ExchangeError error(std::string_view text) const {
    lx_core::domain::exchanges::common::ExchangeError e;
    e.error_type = lx_core::domain::exchanges::common::ExchangeErrorType(kind_of(text));
    e.message = std::string(text);
    return e;
  }
};

template <class... Rows>
constexpr LabelTable<sizeof...(Rows)> label_table(lx_core::domain::exchanges::common::ExchangeErrorKind fallback,
                                                  Rows... rows) {
  return {{rows...}, fallback};
}

}  // namespace lx_exchanges::common
