#pragma once
// Zoomex's private order stream: Bybit's protocol on Zoomex's hosts and the
// path "/v3/private"; its updates carry the exchange ZoomexLinear (also for
// copy-trading accounts).

#include <memory>
#include <string>
#include <string_view>

#include "exchanges_ws/clients/bybit.hpp"
#include "exchanges_ws/zoomex/models.hpp"

namespace exchanges_ws::zoomex::client {

using connector::ConnectionOptions;

inline constexpr std::string_view kTarget = "exchanges_ws::zoomex::client";

extern const bybit::client::Venue kZoomex;

struct ZoomexClient {
  ConnectionOptions options;
  std::string debug() const { return "ZoomexClient { options: " + options.debug() + " }"; }
};

std::shared_ptr<const connector::ClientSpec> spec(const ZoomexClient& client);

}  // namespace exchanges_ws::zoomex::client
