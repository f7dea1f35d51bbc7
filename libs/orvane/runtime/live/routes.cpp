// Where the closed rows of a stream topic go.

#include "orvane/runtime/live/routes.hpp"

#include "lx_core/utils/text.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/live/history.hpp"

namespace orvane::runtime::live {

using datasource::DatasourceTopicHijacker;

// The match is exact and takes the piece left by a split at '-': "okx|Normalized-v2" arrives as
// "okx|Normalized", so topics with and without "-v2" both match.
std::optional<entities::Exchange> stream_exchange(std::string_view part) {
  if (part == "okx|Normalized") return entities::Exchange::OkxLinear;
  if (part == "bybit|Normalized") return entities::Exchange::BybitLinear;
  if (part == "bitget|Normalized") return entities::Exchange::BitgetLinear;
  if (part == "zoomex|Normalized") return entities::Exchange::ZoomexLinear;
  if (part == "binance|Normalized") return entities::Exchange::BinanceLinear;
  return std::nullopt;
}

using lx_core::utils::text::split;

// "BTC/USDT" gives BTC and USDT; a piece without '/' gives nothing, and parts past the second are
// ignored.
std::optional<entities::CurrencyPair> pair_of(std::string_view piece) {
  const auto parts = split(piece, '/');
  if (parts.size() < 2) return std::nullopt;
  return entities::CurrencyPair(std::string(parts[0]), std::string(parts[1]));
}

std::optional<RowRoute> route_of(std::string_view topic, const std::vector<std::string_view>& parts, bool series) {
  RowRoute route;
  route.series = series;
  // A view, not a copy: the text behind `topic` must outlive the route.
  route.stream_topic = topic;
  if (series) {
    route.key = DatasourceTopicHijacker::recreate_paginateless_topic(topic);
    return route;
  }
  if (parts.size() < 4) return std::nullopt;
  auto pair = pair_of(parts[2]);
  if (!pair) return std::nullopt;
  route.key = cut_at(topic, "|");
  route.pair = *pair;
  // An unlisted exchange leaves this empty but keeps the route, so its rows still have a key.
  route.exchange = stream_exchange(parts[3]);
  return route;
}

// True only when the exchange is set, which lets price_pairs dereference it unchecked afterwards.
bool prices_market(const RowRoute& route) {
  return route.exchange && *route.exchange != entities::Exchange::BitgetLinear;
}

std::optional<RowRoute> route_of(std::string_view topic) {
  const auto parts = split(topic, '-');
  // Any first piece other than "candles" makes the topic a series.
  return route_of(topic, parts, parts[0] != "candles");
}

}  // namespace orvane::runtime::live
