#pragma once
// The live data loop: the stream read on while its frames are handed over,
// in one turn with the rows resynchronisations fetched past those handed.

#include <memory>

#include "orvane/runtime/live/resync.hpp"

namespace orvane::runtime::live {

// Runs the live data loop of `rt` until it fails (it never ends otherwise).
Async<Performance> live_data_loop(Runtime& rt, std::shared_ptr<const ResyncPlace> at);

}  // namespace orvane::runtime::live
