#pragma once
// Readable gtest output for exchange errors.

#include <optional>
#include <ostream>

#include "lx_core/domain/exchanges/common/error.hpp"

namespace lx_core::domain::exchanges::common {
inline void PrintTo(const ExchangeError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace lx_core::domain::exchanges::common
