#pragma once
// One pushed record read on its own (Binance pushes one order per event): a
// record that does not read is kept as its read error, so the event is
// skipped with a warning instead of failing the frame. Lists of records are
// `lx_core::serde::SkippingList`.

#include <optional>

#include "lx_core/serde/json_error.hpp"

namespace exchanges_ws {

template <class T>
struct Lenient {
  std::optional<T> value;                          // set when it read
  std::optional<lx_core::serde::JsonError> error;  // otherwise why not
};

}  // namespace exchanges_ws
