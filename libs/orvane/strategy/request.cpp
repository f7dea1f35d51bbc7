#include "orvane/strategy/request.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/utils/random.hpp"

namespace orvane::strategy {

Uuid new_request_id() { return lx_core::utils::random::random_uuid(); }

const Uuid& request_id(const StrategyRequest& request) noexcept {
  return std::visit([](const auto& r) -> const Uuid& { return r.id; }, request);
}

std::string debug_string(const StrategyRequest& request, bool pretty) {
  return std::visit([pretty](const auto& r) { return lx_core::fmt::debug_string(r, pretty); }, request);
}

const Uuid& response_id(const StrategyResponse& response) noexcept {
  return std::visit([](const auto& r) -> const Uuid& { return r.id; }, response);
}

}  // namespace orvane::strategy

void lx_core::fmt::Debug<boost::uuids::uuid>::fmt(DebugWriter& w, const boost::uuids::uuid& id) {
  w.write(boost::uuids::to_string(id));
}
