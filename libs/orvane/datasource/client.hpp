#pragma once
// Client of the data service's historical REST interface: the candles and
// the provider data series of a list of topics, each topic paged until it
// holds what was asked, whatever the service's cap on an answer.
//
// The calls keep no state between them and return a topic map (topic text
// -> rows). A GET that fails on the connection or by time-out, with an
// answer cut short, a 5xx or a 429 is tried up to three more times within
// the request's time limit: after the wait its Retry-After names (more
// than 60 s, or past the limit, fails), else after growing pauses. A
// failure names the topic, the service's address, the status and its
// words, or where the answer stopped reading. The calls log only the rows
// they drop and a paging the service answers with nothing new.
//
//   /historical_candles_normalized  candles, paged back 1000 at a time
//   /historical_data_normalized     coinglass and glassnode series paged by
//                                   window, cryptoquant by "to"
//
// The base address is $DATASOURCE_RESTFUL_HOST, else the default below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/datasource/stream.hpp"
#include "orvane/datasource/types.hpp"

namespace orvane::rows {
class RowStore;
}  // namespace orvane::rows

namespace orvane::datasource {

class PassedOver;

inline constexpr std::string_view kDefaultRestHost = "https://data.orvane.io";
inline constexpr std::string_view kCandlesPath = "/historical_candles_normalized";
inline constexpr std::string_view kDataPath = "/historical_data_normalized";
inline constexpr std::string_view kApiKeyHeader = "x-orvane-api-key";
inline constexpr std::string_view kApiSecretHeader = "x-orvane-api-secret";

// Most page requests one topic may cost before its fetch is abandoned.
inline constexpr std::size_t kMaxPagesPerTopic = 10'000;
// Most rows one page asks for: the candles of a request by count, the
// intervals a page of a paged data series spans.
inline constexpr std::size_t kRowsPerPage = 1000;

// Where (ms, a whole second) a question after an answer the data service's
// cap may have cut ends, the question asking for the rows that end by a
// time (and start at or after another), the answer holding the latest of
// them by start time. Of the answer's rows, `oldest_start` is the oldest
// start and `latest_end` the latest end; a row the cap cut starts at or
// before `oldest_start`, and one no longer than `longest` ends by
// `oldest_start + longest`: the next question ends there, or, when that
// leaves every row of the answer in (it would be answered again), a second
// before `latest_end`.
std::int64_t after_cut_millis(std::int64_t oldest_start, std::int64_t longest, std::int64_t latest_end);

// The data service's error record: {"error": "..."}.
struct DatasourceError {
  std::string error;
  // DatasourceError { error: "..." }
  std::string debug() const;
  friend bool operator==(const DatasourceError&, const DatasourceError&) = default;
};

// Reads `text` as an error record (other members ignored); nothing when it
// is not one.
std::optional<DatasourceError> read_datasource_error(std::string_view text);

// How the REST operations reach the network. The defaults build a pooled
// HTTPS client per client request with a 180 s limit per request.
struct RestOptions {
  using ClientFactory = std::function<lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>>()>;
  ClientFactory make_client;  // empty: lx_core::client::rest::create_client()
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(180);
  std::size_t max_body_bytes = std::size_t{512} << 20;
  // Where the rows passed over (doubled candles and rows) are tallied; none:
  // each call tells its own once it ends.
  PassedOver* passed_over = nullptr;
  // Where the candle topics are noted whose paging ended on an answer that
  // held candles but none older than those given before (none its question
  // asked for): what they gave need not reach back to the series' first
  // candle. None: not noted.
  std::unordered_set<std::string>* candles_cut_short = nullptr;
};

// application/x-www-form-urlencoded form of a text.
std::string form_urlencode(std::string_view text);

// Request address: $DATASOURCE_RESTFUL_HOST (verbatim) or, when it is unset
// or empty, the default host, followed by `path`. A value that is not an
// absolute http(s) address is refused, naming the variable and an example.
lx_core::Res<std::string> resolve_rest_address(std::string_view path);

// What the data service's answers to data-series questions showed, for a
// caller that asks for a series' rows more than once: the first of exact
// twins (rows of one start and one end time but other values) each answer
// gave, the series told of, the input topics whose paging ended before it
// got every row asked for (see retrieve_historical_data), and per input
// topic what its answers held whole (ms).
//
// An answer holding fewer rows than one before it in the paging (or none)
// holds every row of its question; any other may have been cut at the
// service's cap, which keeps the latest rows by start time, and holds for
// certain only the rows that start after its oldest.
struct SeriesNotes {
  std::unordered_map<std::string, Rows> twin_firsts;
  std::unordered_set<std::string> twins_told;
  // The series whose answers held one row twice have been told of.
  std::unordered_set<std::string> doubles_told;
  std::unordered_set<std::string> cut_short;
  // The series (topics without their paging parameters) whose paging the
  // service's answers ended early has been told of, each in one warning.
  std::unordered_set<std::string> short_told;
  struct Whole {
    // Every row of the series that starts at or after `first` and ends by
    // `second` was given.
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    // Every row that ends by `second` was given (`first` is the lowest
    // int64: a question by count whose answer held the series' first row).
    std::vector<std::pair<std::int64_t, std::int64_t>> closed;
  };
  std::unordered_map<std::string, Whole> whole;
};

// Topic text -> numbers of rows held in a row store, in the answer's order.
using StoredTopicMap = std::unordered_map<std::string, std::vector<std::uint32_t>>;

class DataSourceClient {
 public:
  // The `count` most recent candles of every topic, ending at `end` (or now),
  // oldest first under the key the service answered with.
  static boost::asio::awaitable<lx_core::Res<TopicMap>> retrieve_historical_candles(
      std::string_view api_key, std::string_view api_secret, const std::vector<std::string>& topics,
      std::size_t count, std::optional<lx_core::utils::time::UtcDateTime> end, RestOptions options = {});

  // The same candles, each page read straight into `store`; the texts and
  // errors are those above. A failed call may leave rows it read in `store`.
  static boost::asio::awaitable<lx_core::Res<StoredTopicMap>> retrieve_historical_candles(
      std::shared_ptr<rows::RowStore> store, std::string_view api_key, std::string_view api_secret,
      const std::vector<std::string>& topics, std::size_t count, std::optional<lx_core::utils::time::UtcDateTime> end,
      RestOptions options = {});

  // The rows of every datasource topic (normalized, window already
  // rewritten), filed under the input topic text; every input topic has an
  // entry, whatever the service's cap:
  //  - a topic with its window: every row the service holds that starts in
  //    it and ends by its end, one per start time (the one that ends
  //    first), in order of start time;
  //  - a cryptoquant topic asked by count (a "limit" without "from"): at
  //    least that many of the latest by start time that end by its "to"
  //    (all it holds when fewer);
  //  - a topic asked as it is: the answer's rows, in order of start and end
  //    time.
  // A row given again by overlapping pages is one row; of exact twins the
  // service's first is kept (`notes`, when given, gets those rows). A
  // paging the service answers with nothing new ends with the rows it has
  // and one warning (the topic noted in `notes`); past kMaxPagesPerTopic
  // pages it fails naming the topic.
  static boost::asio::awaitable<lx_core::Res<TopicMap>> retrieve_historical_data(
      const std::vector<std::string>& topics, std::string_view api_key, std::string_view api_secret,
      RestOptions options = {}, SeriesNotes* notes = nullptr);

  // --- The live stream (stream.hpp) ---------------------------------------

  // Opens one stream connection, writes `first_message` and starts its
  // sender.
  static boost::asio::awaitable<lx_core::Result<std::unique_ptr<StreamConnection>, StreamError>> websocket_conn(
      std::string url, std::string first_message, StreamTimings timings = {});

  // Opens the first connection (once, no retry) to $DATASOURCE_WS_URL or the
  // default address and returns the endless, reconnecting stream.
  static boost::asio::awaitable<lx_core::Result<std::unique_ptr<PersistentStream>, StreamError>> subscribe_persist(
      std::vector<std::string> topics, std::string api_key, std::string api_secret, ResyncHooks hooks,
      StreamTimings timings = {});
};

}  // namespace orvane::datasource
