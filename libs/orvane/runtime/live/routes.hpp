#pragma once
// Where the closed rows of a stream topic go: the strategy's topic, the
// pair and the exchange of a candle topic, and the run's topics (StreamTopics).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime::live {

std::optional<entities::Exchange> stream_exchange(std::string_view part);

std::optional<entities::CurrencyPair> pair_of(std::string_view piece);

// Where the closed rows of one topic go.
struct RowRoute {
  std::string key;                // the strategy's topic
  std::string_view stream_topic;  // the stream topic, as subscribed
  bool series = false;
  entities::CurrencyPair pair;                  // candles
  std::optional<entities::Exchange> exchange;   // candles with a market price
};

// The route of the closed rows of stream topic `topic` (`parts`: the topic
// split at '-'); nothing for a candle topic without a pair.
std::optional<RowRoute> route_of(std::string_view topic, const std::vector<std::string_view>& parts, bool series);
std::optional<RowRoute> route_of(std::string_view topic);

// Whether the route's candles price their market for the trader (Bitget's
// candles do not).
bool prices_market(const RowRoute& route);

}  // namespace orvane::runtime::live

namespace orvane::runtime {

// The run's topics: each strategy topic and the stream topic its rows come
// on.
struct StreamTopics {
  std::map<std::string, std::string, std::less<>> by_key;

  // Every stream topic, in the order of the strategy's lists.
  std::vector<std::string> subscribed;

  explicit StreamTopics(const strategy::LiveStrategyParams& p) {
    for (const auto& t : p.candle_topics) add(t + "|Normalized-v2");
    for (const auto& t : p.datasource_topics) add(t + "|Normalized-v2");
  }
  void add(std::string topic) {
    if (auto route = live::route_of(topic)) by_key.emplace(route->key, topic);
    subscribed.push_back(std::move(topic));
  }
};

}  // namespace orvane::runtime
