// The live branch of a run: warm-up, the run's live tasks, the live data
// stream loop and the data resynchronisation.

// GCC 12 pairs coroutine frames' operator delete with the global operator new
// when it inlines a coroutine that can finish before its first suspension,
// and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvane/runtime/detail/run_impl.hpp"
#include "orvane/runtime/detail/state.hpp"

namespace orvane::runtime {

Async<Performance> run_live(Runtime&, Run&) { co_return lx_core::fail("live runs are not available yet"); }

Async<std::pair<std::vector<std::string>, TopicMap>> Runtime::retrieve_resync_data(const RuntimeConfig&,
                                                                                   std::uint16_t,
                                                                                   datasource::RestOptions) {
  co_return lx_core::fail("[Runtime] Failed to retrieve historical data for resync");
}

Async<TopicMap> Runtime::retrieve_specific_resync(const RuntimeConfig&, std::string, datasource::RestOptions) {
  co_return lx_core::fail("[Runtime] Failed to retrieve historical data for resync");
}

}  // namespace orvane::runtime
