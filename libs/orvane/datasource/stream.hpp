#pragma once
// The data service's live stream over WebSocket; opened through
// DataSourceClient (client.hpp).
//
// `websocket_conn` opens one connection, writes the subscription message and
// starts the connection's sender (the only writer of the socket afterwards,
// with a ping every heartbeat period; a ping found unanswered when the next
// one is due gives the connection up). `subscribe_persist` wraps connections
// into an endless stream that reconnects with a growing wait and, after each
// reconnection, resynchronises the strategy's data map in the background.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/utils/error.hpp"
#include "orvane/datasource/types.hpp"

namespace orvane::datasource {

inline constexpr std::string_view kDefaultStreamUrl = "wss://stream.orvane.io/ws";
inline constexpr std::string_view kStreamLogTarget = "orvane::datasource::client";

// The most one stream frame may hold. A frame carries the rows of one topic
// that closed since the previous one (one candle, a few data-series rows):
// kilobytes. The history of a topic comes over REST, never on the stream, so
// the exchange streams' 4 MiB leaves ample room. A larger frame fails the
// connection (close code 1009) and the stream reconnects.
inline constexpr std::size_t kStreamMessageLimit = std::size_t{4} << 20;

// Failure to open a stream connection.
struct StreamError {
  enum class Kind { SendWSMessage, ConnectFailed, ConnectRejected, ConnectionClosed, Deserialization, Elapsed };
  Kind kind = Kind::ConnectFailed;
  std::string detail;       // the underlying error's text (Elapsed: what follows the text)
  std::uint16_t status = 0;  // ConnectRejected
  std::string reason;        // ConnectRejected, ConnectionClosed

  std::string to_string() const;
};

// One data frame: a topic and its rows. The data service's error records
// arrive as topic "invalid_topic" with one row {"error": <whole frame>}.
struct DataItem {
  std::string topic;
  Rows rows;
};
// What one read yields: a data item, or nothing for the caller (control
// frames, unreadable frames, a reconnection).
using StreamItem = std::optional<DataItem>;

// Reads a text frame: [topic, rows] or {"topic": .., "data": rows}, else an
// error record as "invalid_topic"; nothing when it is neither.
StreamItem parse_text_frame(std::string_view text);

// Waits of the stream; tests shorten them.
struct StreamTimings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(10);
  // Length of one second of reconnection back-off and of resync waits.
  std::chrono::nanoseconds wait_unit = std::chrono::seconds(1);
  // A connection that ends sooner after it opened was one more failed
  // attempt: the reconnection waits its turn of the back-off.
  std::chrono::nanoseconds healthy_after = std::chrono::seconds(10);
};

// One open connection. Its sender runs until the connection ends.
class StreamConnection {
 public:
  class Impl;
  explicit StreamConnection(std::shared_ptr<Impl> impl);
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // The next item; nothing once the connection has ended (it must not be
  // read again then).
  boost::asio::awaitable<std::optional<StreamItem>> next();
  // Queues a text message for the sender; false once the sender has ended.
  boost::asio::awaitable<bool> send_text(std::string text);

  // This connection's heartbeat state.
  bool ping_outstanding() const;
  bool given_up() const;
  // Why it was lost, once a read has told its end (empty when the reader
  // gave the read up or it was stopped from here).
  std::string loss() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The subscription message: {"api_key":K,"api_secret":S,"topics":[...]}.
std::string subscription_message(std::string_view api_key, std::string_view api_secret,
                                 const std::vector<std::string>& topics);

// The stream address: $DATASOURCE_WS_URL verbatim or, when it is unset or
// empty, the default. A value that is not an absolute ws(s) address is
// refused, naming the variable and an example.
lx_core::Res<std::string> resolve_stream_address();

// What the resynchronisation after a reconnection needs of the runtime and
// the strategy: the service's recent rows, and their placing. The runtime
// puts them in place of the strategy's data map (ending where the rows
// handed over end) and resynchronises its split ring buffers, between two
// rows; the rows that closed while the stream was away then reach the
// strategy one at a time, from the runtime's data loop.
struct ResyncHooks {
  // Topic list and recent rows of the live run's topics.
  std::function<boost::asio::awaitable<lx_core::Res<std::pair<std::vector<std::string>, TopicMap>>>()> fetch;
  // Puts the fetched rows of the topics in place.
  std::function<boost::asio::awaitable<lx_core::Res<lx_core::Unit>>(std::vector<std::string>, TopicMap)> place;
};

// One resynchronisation: retries (waiting `first_wait` units, then growing
// by 5 up to 60 after each failure) until one pass succeeds, or until
// `cancelled` reads true.
boost::asio::awaitable<void> resync_data_map(ResyncHooks hooks, std::uint64_t first_wait, StreamTimings timings,
                                             std::shared_ptr<std::atomic<bool>> cancelled);

class PersistentStream {
 public:
  class Impl;
  explicit PersistentStream(std::unique_ptr<Impl> impl);
  ~PersistentStream();
  PersistentStream(const PersistentStream&) = delete;
  PersistentStream& operator=(const PersistentStream&) = delete;

  // The next item; reconnects (without end) when the connection is lost and
  // then yields one empty item. Between attempts it waits the exchange
  // streams' back-off (doubling from one unit up to 60), the lost connection
  // counting as a failed attempt unless it lasted `healthy_after`; one that
  // delivered data starts the waits over from their first step.
  boost::asio::awaitable<StreamItem> next();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::datasource
