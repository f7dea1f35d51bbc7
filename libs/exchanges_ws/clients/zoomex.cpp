/*
 * Supplies Zoomex's names, addresses and message converters as a Venue, from which the shared
 * Bybit client builds the connector spec.
 */
#include "exchanges_ws/clients/zoomex.hpp"

namespace exchanges_ws::zoomex::client {

namespace {

// The wrapper type makes this a separate alternative of UnifiedMessage, so the dispatcher can tell
// it from a plain Bybit message and mark its orders ZoomexLinear.
UnifiedMessage wrap_zoomex(bybit::models::Message m) { return UnifiedMessage(models::Message{std::move(m)}); }
// Null when the message holds another exchange's alternative; otherwise the pointer refers into m
// and lasts no longer than it.
const bybit::models::Message* unwrap_zoomex(const UnifiedMessage& m) {
  const auto* z = std::get_if<models::Message>(&m);
  return z != nullptr ? &z->message : nullptr;
}

}  // namespace

const bybit::client::Venue kZoomex{"Zoomex",
                                   kTarget,
                                   "ZoomexLinear",
                                   "zoomex",
                                   "/v3/private",
                                   "wss://stream.zoomex.com",
                                   "wss://stream-testnet.zoomex.com",
                                   &wrap_zoomex,
                                   &unwrap_zoomex};

std::shared_ptr<const connector::ClientSpec> spec(const ZoomexClient& client) {
  return bybit::client::venue_spec(kZoomex, client.options);
}

}  // namespace exchanges_ws::zoomex::client
