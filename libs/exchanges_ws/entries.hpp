#pragma once
// The order list of a push, read entry by entry: an entry that does not read
// is kept as its read error beside the entries that did, so one bad record
// does not cost the others of the same push. `Lenient` is the same for a
// single record (Binance pushes one order per event).

#include <optional>
#include <vector>

#include "lx_core/serde/json_error.hpp"

namespace exchanges_ws {

template <class T>
struct Entries {
  std::vector<T> items;                                // in list order
  std::vector<lx_core::serde::JsonError> rejected;     // in list order
};

template <class T>
struct Lenient {
  std::optional<T> value;                          // set when it read
  std::optional<lx_core::serde::JsonError> error;  // otherwise why not
};

}  // namespace exchanges_ws
