/*
 * Exercises the data stream in layers: frame parsing and message building as plain calls, then the
 * resynchronisation loop against in-memory hooks, then single connections and the persistent
 * stream against a data service on this machine. The service tests steer their peer through admin
 * requests (refuse handshakes, pause streaming, stop answering pings, drop streams) and then read
 * the client side, taking results and captured log records as evidence. Order matters there: a
 * fault is armed before the event that should meet it, and log capture starts where the counted
 * records begin. Tests that need the service are skipped when it cannot start.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/datasource/client.hpp"
#include "testing/local_data_service.hpp"
#include "testing/log_capture.hpp"

namespace orvane::datasource {
namespace {

using namespace std::chrono_literals;
using lx_core::runtime::block_on;
using testing_support::LogCapture;

// --- Frames, messages and errors -----------------------------------------------

TEST(StreamFrames, TextFramesOfEveryShape) {
  // The array shape holds the topic first and the rows second, and each row maps column names to
  // string values.
  auto item = parse_text_frame(R"(["x",[{"a":"1"}]])");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->topic, "x");
  EXPECT_EQ(item->rows, (Rows{Row{{"a", "1"}}}));

  // The object shape must give the same kind of item as the array, so readers need not know which
  // one was sent.
  item = parse_text_frame(R"({"topic":"y","data":[{"b":"2"}]})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->topic, "y");
  EXPECT_EQ(item->rows, (Rows{Row{{"b", "2"}}}));

  // Refusals from the service come back as data, not as a parse failure: an object with "error"
  // and an array of a single string both become topic "invalid_topic" with one row, whose "error"
  // column holds the whole frame text unchanged.
  for (const char* err : {R"({"error":"Invalid topic: z"})", R"(["only"])"}) {
    item = parse_text_frame(err);
    ASSERT_TRUE(item) << err;
    EXPECT_EQ(item->topic, "invalid_topic");
    EXPECT_EQ(item->rows, (Rows{Row{{"error", err}}}));
  }

  LogCapture logs;
  // The first frame is valid JSON but carries the number 1 where a row value must be a string, so
  // it is refused rather than converted. The others fail as no JSON, a topic that is no string,
  // and an array without a topic.
  for (const char* bad : {R"(["x",[{"a":1}]])", "not json", R"({"topic":1,"data":[]})", "[]"}) {
    EXPECT_FALSE(parse_text_frame(bad)) << bad;
  }
  int failures = 0;
  // A search limited to position 0 is a starts-with test, and its bool adds 0 or 1. Four bad
  // frames must leave four such records, so a frame is not dropped silently.
  for (const auto& r : logs.records()) failures += r.message.rfind("Failed to deserialize: ", 0) == 0;
  EXPECT_EQ(failures, 4);
}

TEST(StreamFrames, SubscriptionMessageIsCompactAndOrdered) {
  // The text is compared byte for byte: key, secret, topics, no spaces, topics in the given order.
  // The quote inside the secret must come out escaped, or the message would stop being valid JSON.
  EXPECT_EQ(subscription_message("K", "S\"", {"t1", "t2"}),
            R"({"api_key":"K","api_secret":"S\"","topics":["t1","t2"]})");
}

TEST(StreamFrames, ErrorTexts) {
  using K = StreamError::Kind;
  EXPECT_EQ((StreamError{K::ConnectRejected, {}, 403, "forbidden"}).to_string(),
            "Connection rejected: [Code: 403 Forbidden] forbidden");
  // 299 has no registered reason phrase, so the placeholder stands where 403 above shows
  // "Forbidden".
  EXPECT_EQ((StreamError{K::ConnectRejected, {}, 299, "Unknown reason"}).to_string(),
            "Connection rejected: [Code: 299 <unknown status code>] Unknown reason");
  EXPECT_EQ((StreamError{K::Elapsed, {}, 0, {}}).to_string(),
            "Timedout attempting to connect to server. deadline has elapsed");
  EXPECT_EQ((StreamError{K::ConnectFailed, "refused", 0, {}}).to_string(), "Failed to connect: refused");
}

// --- Resynchronisation ----------------------------------------------------------

Row ends(const std::string& end, const std::string& v = "") { return Row{{"end_time", end}, {"v", v}}; }

// Stands in for the application side of a resync, with failures that can be dialled in. The hooks
// it hands out keep a pointer to it, so it must outlive the resync or stream that uses them, and
// the mutex is needed because they run on runtime threads while the test reads the results.
struct FakeStrategy {
  std::mutex mu;
  // Gets one entry for each place call that succeeded; failed ones leave no trace here.
  std::vector<TopicMap> placed;
  // Counts down: the next this many fetches fail, then they succeed. `place_failures` works the
  // same way for the other hook.
  int fetch_failures = 0;
  int place_failures = 0;
  std::vector<std::string> topics;
  TopicMap fetched;
  // The start of each fetch, failed ones included, so the gaps between entries show the waits
  // between passes.
  std::vector<std::chrono::steady_clock::time_point> attempts;

  ResyncHooks hooks() {
    ResyncHooks h;
    h.fetch = [this]() -> boost::asio::awaitable<lx_core::Res<std::pair<std::vector<std::string>, TopicMap>>> {
      // The body has no co_await, so the lock is released on the thread that took it. Suspending
      // while holding it could resume, and unlock, on another thread.
      std::lock_guard lock(mu);
      attempts.push_back(std::chrono::steady_clock::now());
      if (fetch_failures > 0) {
        --fetch_failures;
        co_return lx_core::fail("fetch down");
      }
      co_return std::make_pair(topics, fetched);
    };
    h.place = [this](std::vector<std::string> t, TopicMap m) -> boost::asio::awaitable<lx_core::Res<lx_core::Unit>> {
      std::lock_guard lock(mu);
      if (place_failures > 0) {
        --place_failures;
        co_return lx_core::fail("place down");
      }
      // The topics that fetch returned must reach place unchanged.
      EXPECT_EQ(t, topics);
      placed.push_back(std::move(m));
      co_return lx_core::Unit{};
    };
    return h;
  }
};

void run(boost::asio::awaitable<void> task) {
  // Blocks until the task ends on the runtime; get() also rethrows an exception that left the
  // task, so the test fails instead of passing by.
  boost::asio::co_spawn(lx_core::runtime::executor(), std::move(task), boost::asio::use_future).get();
}

StreamTimings fast() {
  StreamTimings t;
  // Back-off waits are counted in this unit while the log still words them as seconds: "4 seconds"
  // lasts 8 ms here.
  t.wait_unit = 2ms;
  t.heartbeat = 100ms;
  t.idle_timeout = 2s;
  t.connect_timeout = 2s;
  return t;
}

// The fetched rows of the topics go to the runtime to be put in place, once.
TEST(Resync, PutsTheFetchedRowsInPlaceOnce) {
  FakeStrategy s;
  s.topics = {"a", "b"};
  s.fetched = {{"a", {ends("1000", "f1"), ends("2000", "f2")}}, {"b", {ends("5", "c")}}};
  LogCapture logs;
  run(resync_data_map(s.hooks(), 0, fast(), std::make_shared<std::atomic<bool>>(false)));
  ASSERT_EQ(s.placed.size(), 1u);
  // The rows must arrive exactly as fetched, with both topics and their rows in order.
  EXPECT_EQ(s.placed[0], s.fetched);
  bool done = false;
  for (const auto& r : logs.records()) done |= r.message == "Successfully resynchronized data.";
  EXPECT_TRUE(done);
}

TEST(Resync, FailuresRetryWithAGrowingWait) {
  FakeStrategy s;
  s.topics = {"t"};
  s.fetched = {{"t", {ends("1")}}};
  s.fetch_failures = 1;
  s.place_failures = 2;
  StreamTimings t = fast();
  t.wait_unit = 10ms;
  // Traced: pass 1 fails in fetch, passes 2 and 3 fetch but fail in place, pass 4 works. A failed
  // place therefore starts again from a new fetch, which is why four fetches are expected.
  run(resync_data_map(s.hooks(), 0, t, std::make_shared<std::atomic<bool>>(false)));
  ASSERT_EQ(s.attempts.size(), 4u);
  EXPECT_EQ(s.placed.size(), 1u);  // the pass that worked only
  // Waits of 0, then 5, 10 and 15 units: every failure grows the wait.
  for (std::size_t i = 1; i < 4; ++i) {
    // With a 10 ms unit the gaps are at least 50, 100 and 150 ms. Only lower bounds are checked,
    // since a busy machine can lengthen a wait but not shorten it.
    EXPECT_GE(s.attempts[i] - s.attempts[i - 1], t.wait_unit * (5 * i)) << i;
  }
  // A cancelled resync stops.
  FakeStrategy never;
  // Far more failures than the test has time for, so nothing but the cancel flag can end this
  // resync.
  never.fetch_failures = 1'000'000;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto fut = boost::asio::co_spawn(lx_core::runtime::executor(), resync_data_map(never.hooks(), 0, t, cancel),
                                   boost::asio::use_future);
  // Shorter than the 50 ms wait that follows the first failure, so the flag is normally set while
  // the resync is waiting.
  std::this_thread::sleep_for(30ms);
  *cancel = true;
  EXPECT_EQ(fut.wait_for(2s), std::future_status::ready);
}

// --- Against the local data service ----------------------------------------------

class LocalService : public testing_support::LocalDataService {
 public:
  // The same "K" and "S" go into the subscription messages of the tests below.
  LocalService() : testing_support::LocalDataService("K", "S", {"--tick", "0.05"}) {}
  bool start() { return ready(); }
  const std::string& ws() const { return ws_url(); }
};

// The service is a member and the framework builds a new fixture for each test, so refusals,
// pauses and other admin settings do not carry over from one test to the next.
class StreamService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may assume a service
    // that is ready.
    if (!service.start()) GTEST_SKIP() << "the local data service could not be started (no interpreter known to the test build?)";
  }
  LocalService service;
  const std::string topic = "candles-1m-BTC/USDT-bybit|Normalized-v2";
};

// Reads until a data item comes or the connection ends.
std::optional<DataItem> next_data(StreamConnection& c, int max_items = 200) {
  // An item has two layers: an empty outer one means the connection ended, an empty inner one
  // means something was read that is no data, and reading goes on. Running out of `max_items` also
  // gives nullopt, so a caller cannot tell that from an ended connection.
  for (int i = 0; i < max_items; ++i) {
    auto item = block_on(c.next());
    if (!item) return std::nullopt;
    if (*item) return **item;
  }
  return std::nullopt;
}

TEST_F(StreamService, SubscribesAndReceivesFramesUnderTheSubscribedTopic) {
  LogCapture logs;
  // One good and one unknown topic share a subscription: the unknown one must be reported without
  // costing the good one its data.
  auto conn = block_on(DataSourceClient::websocket_conn(service.ws(), subscription_message("K", "S", {topic, "bogus|x"}), fast()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  bool got_data = false, got_invalid = false;
  // The two answers may come in either order and among other frames, so the loop reads until both
  // were seen, 200 items at the most.
  for (int i = 0; i < 200 && !(got_data && got_invalid); ++i) {
    auto item = next_data(**conn);
    ASSERT_TRUE(item);
    if (item->topic == topic) got_data = !item->rows.empty();
    if (item->topic == "invalid_topic") got_invalid = item->rows.at(0).at("error").find("bogus") != std::string::npos;
  }
  EXPECT_TRUE(got_data);
  EXPECT_TRUE(got_invalid);
  // The secret never reaches the log.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("\"api_secret\""), std::string::npos) << r.message;
}

TEST_F(StreamService, WrongKeysAndRefusedHandshakes) {
  // Arms one refusal before connecting; the status and the body sent here both have to turn up in
  // the error text.
  ASSERT_TRUE(service.admin("reject_ws?count=1&status=403", "forbidden"));
  auto rejected = block_on(DataSourceClient::websocket_conn(service.ws(), subscription_message("K", "S", {topic}), fast()));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().to_string(), "Connection rejected: [Code: 403 Forbidden] forbidden");

  // Nothing is expected to listen on port 1, so no HTTP answer comes back and the kind is
  // ConnectFailed instead of ConnectRejected.
  auto refused = block_on(DataSourceClient::websocket_conn("ws://127.0.0.1:1/ws", "{}", fast()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StreamError::Kind::ConnectFailed);

  // Unencrypted streams reach only this machine, as libcurl reads the host.
  auto foreign = block_on(DataSourceClient::websocket_conn("ws://127.0.0.1.evil.example/ws", "{}", fast()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, StreamError::Kind::ConnectFailed);
  // The kind is the same as for the refused port above, so the text is what proves that the
  // loopback rule stopped it and not a failed lookup.
  EXPECT_NE(foreign.error().to_string().find("plain ws is only used for loopback hosts"), std::string::npos)
      << foreign.error().to_string();
}

// Reads every item until the connection ends, as the live loop does.
boost::asio::awaitable<void> drain(StreamConnection* c, std::atomic<bool>* ended) {
  // Items without data keep the loop going; only the empty outer optional ends it. The caller
  // keeps both the connection and the flag alive until then, as the coroutine holds plain
  // pointers.
  for (;;) {
    std::optional<StreamItem> item = co_await c->next();
    if (!item.has_value()) break;
  }
  *ended = true;
  co_return;
}

TEST_F(StreamService, AnsweredPingsKeepTheConnectionAndAnUnansweredOneEndsIt) {
  LogCapture logs;
  StreamTimings t = fast();
  t.heartbeat = 250ms;  // leaves the service time to answer on a busy machine
  t.idle_timeout = 1s;
  auto conn = block_on(DataSourceClient::websocket_conn(service.ws(), subscription_message("K", "S", {topic}), t));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(service.admin("streaming?on=false"));
  std::atomic<bool> ended{false};
  auto done = boost::asio::co_spawn(lx_core::runtime::executor(), drain(conn->get(), &ended), boost::asio::use_future);
  // Several heartbeats and the idle limit pass while the service answers
  // pings; only control frames flow, and the connection stays up.
  std::this_thread::sleep_for(std::max<std::chrono::nanoseconds>(6 * t.heartbeat, t.idle_timeout + 500ms));
  // Both terms of the sleep come to 1.5 s (6 × 250 ms, and 1 s + 500 ms), which is past the 1 s
  // idle limit. Still being connected shows that answered pings count as traffic.
  EXPECT_FALSE(ended);
  EXPECT_FALSE((*conn)->given_up());

  // The same connection now loses its answers, so the change from staying up to ending has this
  // single cause.
  ASSERT_TRUE(service.admin("pings?answer=false"));
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE((*conn)->given_up());
  std::vector<std::string> sender_logs;
  for (const auto& r : logs.records())
    if (r.message.find("Reconnecting") != std::string::npos || r.message.find("sender exited") != std::string::npos)
      sender_logs.push_back(r.message);
  // The loss is one warning; the sender's end is a step of it.
  EXPECT_EQ(sender_logs, (std::vector<std::string>{"Lost connection to datasource server. Reconnecting...",
                                                   "Websocket sender exited."}));
  // The persistent stream tells the loss; the connection's records are
  // its steps.
  for (const auto& r : logs.records())
    EXPECT_TRUE(r.level != lx_core::log::Level::Warn && r.level != lx_core::log::Level::Error) << r.message;
  // Tells a missed ping apart from the idle limit, which could also have ended a connection this
  // quiet.
  EXPECT_EQ((*conn)->loss(), "a ping went unanswered");
}

// A read its reader gives up (a run ending cancels its data stream) ends the
// connection without a warning: nothing went wrong with it.
TEST_F(StreamService, AReadGivenUpByItsReaderEndsTheConnectionQuietly) {
  auto conn = block_on(DataSourceClient::websocket_conn(service.ws(), subscription_message("K", "S", {topic}), fast()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(service.admin("streaming?on=false"));
  // Capture starts after setup and from Warn upwards, so just the complaints made from here on are
  // seen.
  LogCapture logs(lx_core::log::Level::Warn);
  // Reads until one is given up: the connection's own items (its pongs) may
  // end a read before the wait does. On a strand, as the engine's readers
  // are: the two ways of the race must not end on two threads at once.
  const auto on_strand = [](boost::asio::awaitable<bool> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()), std::move(task),
                                 boost::asio::use_future)
        .get();
  };
  // The connection is passed as an argument because parameters are copied into the coroutine's
  // frame, while a capture would stay in the closure and depend on its lifetime.
  const bool given_up = on_strand([](StreamConnection* c) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Fixed once outside the loop: pongs come at about every 100 ms heartbeat, and a fresh 300 ms
    // per read might never run out.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    for (;;) {
      timer.expires_at(deadline);
      // The race cancels the loser. Index 1 means that the timer won and the pending read was
      // cancelled, which is the case under test; index 0 means that the read returned first.
      const auto done = co_await (c->next() || timer.async_wait(boost::asio::use_awaitable));
      if (done.index() == 1) co_return true;
      if (!std::get<0>(done)) co_return false;  // the connection ended by itself
    }
  }(conn->get()));
  ASSERT_TRUE(given_up);
  conn->reset();
  // Gives the closing steps on the runtime time to log whatever they would log before the records
  // are checked.
  std::this_thread::sleep_for(200ms);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.rfind("Connection", 0), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Reconnecting"), std::string::npos) << r.message;
  }
}

TEST_F(StreamService, PersistentStreamReconnectsWithBackOffAndResyncs) {
  setenv("DATASOURCE_WS_URL", service.ws().c_str(), 1);
  // Declared before the stream, so it is destroyed after it; the stream's hooks point into it.
  FakeStrategy s;
  s.topics = {topic};
  s.fetched = {{topic, {ends("1")}}};
  LogCapture logs;
  StreamTimings timings = fast();
  timings.wait_unit = 20ms;
  auto stream = block_on(DataSourceClient::subscribe_persist({topic}, "K", "S", s.hooks(), timings));
  // The later reconnections must work without the variable, so the stream has to keep the address
  // it started with. Clearing it before the assertion also keeps it from leaking into other tests
  // when that assertion returns early.
  unsetenv("DATASOURCE_WS_URL");
  ASSERT_TRUE(stream) << stream.error().to_string();

  auto first = block_on((*stream)->next());
  // Armed before the drop: the other way round, the reconnection might get in before the refusals
  // were in place and there would be no back-off to see.
  ASSERT_TRUE(service.admin("reject_ws?count=2&status=503", "busy"));
  // Taken before the drop, so the time measured from here covers all the waits.
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.admin("drop_streams?mode=abort"));
  // Data items may still be in flight; the reconnection yields one empty item.
  const std::string back = "[DataSourceClient] The data stream " + service.ws() + " is back";
  bool reconnected = false;
  for (int i = 0; i < 400 && !reconnected; ++i) {
    (void)block_on((*stream)->next());
    for (const auto& r : logs.records()) reconnected |= r.message == back && r.level == lx_core::log::Level::Info;
  }
  ASSERT_TRUE(reconnected);
  // The loss is one warning naming the stream, why and the wait; each
  // refused attempt one more.
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == lx_core::log::Level::Warn || r.level == lx_core::log::Level::Error) warnings.push_back(r.message);
  // One for the loss and two for the refused attempts; the recovery and the resync must add none.
  ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0].rfind("[DataSourceClient] Lost the data stream " + service.ws() + " (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("); reconnecting in 1 second"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("503"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("; retrying in 2 seconds"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("; retrying in 4 seconds"), std::string::npos) << warnings[2];
  // The dropped connection had just opened, then two refused attempts:
  // waits of 1, 2 and 4 units before the fourth.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 7 * timings.wait_unit);
  // Data flows again on the new connection.
  std::optional<DataItem> item;
  // Here an item has a single layer: empty means no data this time, not the end, because the
  // persistent stream goes on across connections.
  for (int i = 0; i < 200 && !item; ++i) item = block_on((*stream)->next());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->topic, topic);
  // The resync ran once.
  for (int i = 0; i < 100; ++i) {
    // The resync can finish later than the first new data, so its record is polled for, up to 100
    // × 20 ms.
    bool done = false;
    for (const auto& r : logs.records()) done |= r.message == "Successfully resynchronized data.";
    if (done) break;
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(s.mu);
  // One fetch in all: the first connection starts no resync, the reconnection starts one, and it
  // worked at the first try.
  EXPECT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.placed.size(), 1u);
}

TEST_F(StreamService, OddFramesAreSkippedAndBinaryFramesRead) {
  auto conn = block_on(DataSourceClient::websocket_conn(service.ws(), subscription_message("K", "S", {topic}), fast()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(service.admin("streaming?on=false"));
  LogCapture logs;
  // The number 7 is no string value, so this text frame is logged and skipped.
  ASSERT_TRUE(service.admin("send_raw?binary=0", R"(["t",[{"a":7}]])"));
  // As text this would become an "invalid_topic" item; a binary frame has no such shape and counts
  // as a failure.
  ASSERT_TRUE(service.admin("send_raw?binary=1", R"({"error":"x"})"));
  ASSERT_TRUE(service.admin("send_raw?binary=1", R"(["bin",[{"a":"1"}]])"));
  // Frames already in flight before the pause may come first.
  std::optional<DataItem> item;
  // Frames keep their order on one connection, so once "bin" has come both bad frames were read
  // and the counts below are final.
  for (int i = 0; i < 50 && !(item && item->topic == "bin"); ++i) item = next_data(**conn);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->topic, "bin");
  EXPECT_EQ(item->rows, (Rows{Row{{"a", "1"}}}));
  int text_failures = 0, bin_failures = 0;
  for (const auto& r : logs.records()) {
    text_failures += r.message.rfind("Failed to deserialize: ", 0) == 0;
    // The colon keeps the two prefixes apart: "Failed to deserialize: " does not match a record of
    // the binary kind.
    bin_failures += r.message.rfind("Failed to deserialize bin: ", 0) == 0;
  }
  EXPECT_EQ(text_failures, 1);
  EXPECT_EQ(bin_failures, 1);
}

TEST_F(StreamService, SilentConnectionEndsAtTheIdleLimitWithoutALogRecord) {
  StreamTimings t = fast();
  // No ping is due within the test, so no pong can refresh the connection and the 300 ms idle
  // limit is what ends it.
  t.heartbeat = 60s;
  t.idle_timeout = 300ms;
  auto conn = block_on(DataSourceClient::websocket_conn(service.ws(), subscription_message("K", "S", {topic}), t));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(service.admin("streaming?on=false"));
  LogCapture logs(lx_core::log::Level::Info);
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) ended = !block_on((*conn)->next()).has_value();  // frames in flight first
  EXPECT_TRUE(ended);
  // Far below the 60 s heartbeat, so the end cannot have come from an unanswered ping.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Rules out Error records; lower levels may appear.
  for (const auto& r : logs.records()) EXPECT_NE(r.level, lx_core::log::Level::Error) << r.message;
}

TEST_F(StreamService, FirstConnectionFailureIsReturnedWithoutRetry) {
  // Just one refusal is armed, so a second attempt would get through and return a stream; an error
  // below therefore proves that none was made.
  ASSERT_TRUE(service.admin("reject_ws?count=1&status=401"));
  setenv("DATASOURCE_WS_URL", service.ws().c_str(), 1);
  auto stream = block_on(DataSourceClient::subscribe_persist({topic}, "K", "S", ResyncHooks{}, fast()));
  unsetenv("DATASOURCE_WS_URL");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, StreamError::Kind::ConnectRejected);
  EXPECT_EQ(stream.error().status, 401);
}

// The first connection's failure names DATASOURCE_WS_URL: its value when it
// cannot be used, where the address came from when nothing answered there.
TEST_F(StreamService, AnUnusableOrUnansweredAddressNamesItsVariable) {
  const std::string set_it = "set it to the data service's address, such as ws://127.0.0.1:8080/ws";
  struct Case {
    std::string value;
    std::string says;
  };
  // The first value lacks a scheme and the second has the wrong one, so both are refused as
  // addresses. The third is well formed but unanswered, so its text tells where the address came
  // from.
  const std::vector<Case> cases{
      {"127.0.0.1:1/ws", R"(DATASOURCE_WS_URL is not a usable base address (expected an address with scheme): )"
                         R"("127.0.0.1:1/ws"; )" + set_it},
      {"http://127.0.0.1:1/ws", "DATASOURCE_WS_URL is not a usable base address (the scheme must be ws or wss)"},
      {"ws://127.0.0.1:1/ws", "(the data service at ws://127.0.0.1:1/ws, from DATASOURCE_WS_URL; " + set_it + ")"},
  };
  for (const auto& c : cases) {
    setenv("DATASOURCE_WS_URL", c.value.c_str(), 1);
    auto stream = block_on(DataSourceClient::subscribe_persist({topic}, "K", "S", ResyncHooks{}, fast()));
    unsetenv("DATASOURCE_WS_URL");
    ASSERT_FALSE(stream) << c.value;
    EXPECT_EQ(stream.error().kind, StreamError::Kind::ConnectFailed);
    // All three share one kind, so the text alone separates them; it is searched for, since the
    // error puts its own prefix in front.
    EXPECT_NE(stream.error().to_string().find(c.says), std::string::npos) << stream.error().to_string();
  }
}

}  // namespace
}  // namespace orvane::datasource
