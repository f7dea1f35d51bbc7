#pragma once
// Whether the records this thread writes are being held back.

namespace lx_core::log {

// Whether this thread holds its records back (a HoldRecords lives): a
// record written now reaches the sink later, once the outermost one ends.
bool records_held() noexcept;

}  // namespace lx_core::log
