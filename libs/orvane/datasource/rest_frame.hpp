#pragma once
// The request frame of the data service's REST interface: one GET with the
// key headers, tried again on the failures worth it, its answer read as a
// topic map (or straight into a row store), its failures told in words.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/rows/row_store.hpp"

namespace orvane::datasource::detail {

namespace rest = lx_core::client::rest;
inline constexpr std::string_view kLogTarget = "orvane::runtime";

// A question's parameters, in the order they are written.
using Params = std::vector<std::pair<std::string, std::string>>;

// The compact JSON text of a list holding one string.
std::string topic_list_json(std::string_view topic);

// A decimal integer with an optional sign; nothing for any other text.
std::optional<std::int64_t> parse_i64(std::string_view s);

// Reads an answer's text as a topic map of plain rows.
struct MapPage {
  using Value = TopicMap;
  lx_core::Result<TopicMap, lx_core::serde::JsonError> operator()(std::string_view text) const;
};

// Reads an answer's text straight into a row store: per key the row numbers.
// The JSON reader and its errors are those of a map of plain rows.
struct StoredPage {
  using Value = StoredTopicMap;
  std::shared_ptr<rows::RowStore> store;
  lx_core::Result<StoredTopicMap, lx_core::serde::JsonError> operator()(std::string_view text) const;
};

struct RestFrame {
  lx_core::Res<std::string> address;
  RestOptions options;
  // Per series (its topic without paging parameters), the most rows one of
  // its answers held: what the page cap's error tells.
  mutable std::unordered_map<std::string, std::size_t> largest_answer;

  lx_core::Res<std::shared_ptr<rest::HttpSender>> client() const;

  // One GET with the key headers and `params`; the answer's topic map. The
  // GET is idempotent: a connection error, a time-out, an answer cut short,
  // a 5xx or a 429 answer is tried again, up to kMaxRetries more times, all
  // within one request time limit, after the wait the answer's Retry-After
  // names or else a growing pause; another answer or one that does not read
  // is final, and so is one whose Retry-After asks for more than
  // kMaxRetryAfter or past the time limit. A failure names the question's
  // topic, the service's address, the status and its words (see
  // attempt_once), and, when tried again, how often and the waits between.
  template <class Page = MapPage>
  boost::asio::awaitable<lx_core::Res<typename Page::Value>> send(rest::HttpSender& sender, std::string_view key,
                                                                  std::string_view secret, const Params& params,
                                                                  Page read_page = {}) const;

  // The error of a topic's paging that reached kMaxPagesPerTopic questions,
  // naming the topic as its series is written (see
  // DatasourceTopicHijacker::recreate_paginateless_topic) and the most rows
  // one of its answers held.
  lx_core::Error page_cap_error(std::string_view topic) const;
};

// The frame of the questions to the service's `path`.
RestFrame make_frame(std::string_view path, RestOptions options);

extern template boost::asio::awaitable<lx_core::Res<TopicMap>> RestFrame::send<MapPage>(
    rest::HttpSender&, std::string_view, std::string_view, const Params&, MapPage) const;
extern template boost::asio::awaitable<lx_core::Res<StoredTopicMap>> RestFrame::send<StoredPage>(
    rest::HttpSender&, std::string_view, std::string_view, const Params&, StoredPage) const;

}  // namespace orvane::datasource::detail
