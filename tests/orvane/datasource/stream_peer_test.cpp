// The data service's stream against a hostile loopback server, plain and
// over TLS: frames that declare absurd lengths, and a failure inside a read,
// end only the connection they came on; the stream logs it, reconnects and
// goes on with data. A server that ends every connection at once gets the
// reconnection back-off.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lx_core/log/log.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/datasource/client.hpp"
#include "testing/scripted_ws_peer.hpp"

namespace orvane::datasource {
namespace {

using namespace std::chrono_literals;
using lx_core::runtime::block_on;
using testing_support::bytes_of;
using testing_support::PeerScript;
using testing_support::ScriptedWsPeer;
using testing_support::server_frame;

const std::string kData = R"(["t",[{"a":"1"}]])";

// Every log record (debug included) as "level message"; `throw_on`: the
// first record that starts with it throws instead.
class Records {
 public:
  explicit Records(std::string throw_on = {}) : saved_(lx_core::log::filter()), buf_(std::make_shared<Buffer>()) {
    buf_->throw_on = std::move(throw_on);
    lx_core::log::set_filter({lx_core::log::Level::Trace, {}});
    lx_core::log::set_sink([buf = buf_](const lx_core::log::Record& r) {
      std::lock_guard lock(buf->mu);
      const std::string message(r.message);
      if (!buf->throw_on.empty() && message.rfind(buf->throw_on, 0) == 0) {
        buf->throw_on.clear();
        throw std::runtime_error("the log sink failed");
      }
      buf->lines.push_back(message);
    });
  }
  ~Records() {
    lx_core::log::set_sink(nullptr);
    lx_core::log::set_filter(saved_);
  }
  // The records that start with `prefix`, the prefix cut off.
  std::vector<std::string> after(const std::string& prefix) const {
    std::lock_guard lock(buf_->mu);
    std::vector<std::string> out;
    for (const auto& l : buf_->lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(buf_->mu);
    return buf_->lines;
  }
  int count(const std::string& prefix) const {
    std::lock_guard lock(buf_->mu);
    int n = 0;
    for (const auto& l : buf_->lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  struct Buffer {
    std::mutex mu;
    std::string throw_on;
    std::vector<std::string> lines;
  };
  lx_core::log::Filter saved_;
  std::shared_ptr<Buffer> buf_;
};

// The waits before each reconnection the records tell ("in N second(s)"):
// after a loss, and after each failed attempt.
std::vector<std::string> waits(const Records& records) {
  std::vector<std::string> out;
  for (const auto& line : records.lines()) {
    for (const auto* marker : {"; reconnecting in ", "; retrying in "}) {
      const auto at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + std::string(marker).size()));
    }
  }
  return out;
}

class StreamPeer : public ::testing::TestWithParam<bool> {
 protected:
  // Subscribes through the peer and reads until a data item comes.
  std::optional<DataItem> first_data() {
    setenv("DATASOURCE_WS_URL", peer.url("ws").c_str(), 1);
    StreamTimings timings;
    timings.connect_timeout = 5s;
    timings.idle_timeout = 5s;  // ends any wait for frames that never come
    timings.heartbeat = 60s;    // the peer answers no ping
    timings.wait_unit = 2ms;
    auto stream = block_on(DataSourceClient::subscribe_persist({"t"}, "K", "S", ResyncHooks{}, timings));
    unsetenv("DATASOURCE_WS_URL");
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return std::nullopt;
    for (int i = 0; i < 20; ++i) {
      auto item = block_on((*stream)->next());
      if (item) return item;
    }
    return std::nullopt;
  }

  ScriptedWsPeer peer{GetParam()};
};

TEST_P(StreamPeer, CraftedLengthsEndInAReconnectionAndDataGoesOn) {
  const std::string huge = bytes_of({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf6});  // 2^64-10 bytes
  std::string over_limit = bytes_of({0x82, 0x7f});
  for (int shift = 56; shift >= 0; shift -= 8) over_limit += static_cast<char>(((kStreamMessageLimit + 1) >> shift) & 0xff);
  const std::vector<std::string> hostile = {bytes_of({0x81}) + huge, bytes_of({0x82}) + huge, over_limit};
  for (const auto& h : hostile) peer.push(PeerScript::whole(h));
  peer.push(PeerScript::whole(server_frame(0x81, kData)));
  Records records;

  auto item = first_data();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->topic, "t");
  EXPECT_EQ(item->rows, (Rows{Row{{"a", "1"}}}));
  // Each hostile frame failed its connection as too large, with an error
  // record, and the stream reconnected.
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    auto seen = peer.connection(i);
    ASSERT_TRUE(seen) << i;
    EXPECT_EQ(seen->close_code(), 1009) << i;
    ASSERT_FALSE(seen->frames().empty());
    EXPECT_EQ(seen->frames().front().payload, subscription_message("K", "S", {"t"})) << i;
  }
  EXPECT_EQ(records.count("Connection closed: "), 3);
  EXPECT_EQ(records.count("[DataSourceClient] The data stream "), 3);
}

TEST_P(StreamPeer, AFailureInsideAReadIsLoggedAndTheStreamReconnects) {
  peer.push(PeerScript::whole(server_frame(0x82, kData)));
  peer.push(PeerScript::whole(server_frame(0x81, kData)));
  Records records("Received binary: ");

  auto item = first_data();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->topic, "t");
  EXPECT_EQ(peer.connection_count(), 2u);
  // One record for the loss, saying what follows.
  EXPECT_EQ(records.after("Connection closed: the read failed: "),
            std::vector<std::string>{"the log sink failed. Reconnecting..."});
  EXPECT_EQ(records.count("Reconnecting..."), 0);
  // The stream's one warning names it and why it was lost.
  const auto lost = records.after("[DataSourceClient] Lost the data stream ");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find(" (the read failed: the log sink failed); reconnecting "), std::string::npos) << lost[0];
  EXPECT_EQ(records.count("[DataSourceClient] The data stream "), 1);
}

// Subscribes through `peer` and reads until `wanted` data items came.
std::size_t read_data(const ScriptedWsPeer& peer, const StreamTimings& timings, std::size_t wanted) {
  setenv("DATASOURCE_WS_URL", peer.url("ws").c_str(), 1);
  auto stream = block_on(DataSourceClient::subscribe_persist({"t"}, "K", "S", ResyncHooks{}, timings));
  unsetenv("DATASOURCE_WS_URL");
  EXPECT_TRUE(stream) << stream.error().to_string();
  if (!stream) return 0;
  std::size_t got = 0;
  for (int i = 0; i < 40 && got < wanted; ++i) got += block_on((*stream)->next()).has_value();
  return got;
}

StreamTimings quick_backoff() {
  StreamTimings t;
  t.connect_timeout = 5s;
  t.idle_timeout = 5s;
  t.heartbeat = 60s;  // the peer answers no ping
  t.wait_unit = 2ms;
  return t;
}

PeerScript ends_at_once() {
  PeerScript script;
  script.end_after = true;
  return script;
}

// A service that ends every connection as soon as it opens is not
// reconnected at once, again and again: each such connection is one more
// failed attempt, and the waits double up to their bound.
TEST(StreamBackoff, ConnectionsEndedAsTheyOpenAreFailedAttempts) {
  ScriptedWsPeer peer;
  for (int i = 0; i < 8; ++i) peer.push(ends_at_once());
  peer.push(PeerScript::whole(server_frame(0x81, kData)));
  Records records;
  const StreamTimings timings = quick_backoff();
  const auto start = std::chrono::steady_clock::now();

  ASSERT_EQ(read_data(peer, timings, 1), 1u);
  EXPECT_EQ(waits(records),
            (std::vector<std::string>{"1 second", "2 seconds", "4 seconds", "8 seconds", "16 seconds", "32 seconds",
                                      "60 seconds", "60 seconds"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 183 * timings.wait_unit);
  EXPECT_EQ(peer.connection_count(), 9u);
}

// A connection that served `healthy_after` starts the sequence over: the
// next attempt goes at once, and a failure after it waits the first wait.
// The stream times a connection from its own taking it up to its own
// reading of the end, so a busy machine lengthens a connection the peer
// ends at once by however late the stream reads it, and shortens the one
// that lasts by however late the stream took it up: `healthy_after` stands
// two seconds clear of both.
TEST(StreamBackoff, AConnectionThatLastedStartsTheSequenceOver) {
  ScriptedWsPeer peer;
  peer.push(ends_at_once());
  peer.push(ends_at_once());
  PeerScript lasting{.writes = {server_frame(0x81, kData), server_frame(0x81, kData)}, .gap = 4s, .end_after = true};
  peer.push(lasting);
  peer.push(ends_at_once());
  peer.push(PeerScript::whole(server_frame(0x81, kData)));
  Records records;
  StreamTimings timings = quick_backoff();
  timings.healthy_after = 2s;
  timings.idle_timeout = 10s;  // the lasting connection's pause is no idle stream

  ASSERT_EQ(read_data(peer, timings, 3), 3u);
  EXPECT_EQ(waits(records),
            (std::vector<std::string>{"1 second", "2 seconds", "1 second"}));
  EXPECT_EQ(records.count("[DataSourceClient] The data stream "), 4);
}

// A connection that delivered data worked, however short it was: the waits
// start over from their first step (drops in a row do not make each wait
// longer), while ones that delivered nothing keep them growing.
TEST(StreamBackoff, AConnectionThatDeliveredDataStartsTheWaitsOver) {
  ScriptedWsPeer peer;
  const PeerScript one_frame{.writes = {server_frame(0x81, kData)}, .end_after = true};
  peer.push(one_frame);
  peer.push(one_frame);
  peer.push(ends_at_once());
  peer.push(one_frame);
  peer.push(PeerScript::whole(server_frame(0x81, kData)));
  Records records;
  ASSERT_EQ(read_data(peer, quick_backoff(), 4), 4u);
  EXPECT_EQ(waits(records),
            (std::vector<std::string>{"1 second", "1 second", "2 seconds", "1 second"}));
}

std::string transport(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; }
INSTANTIATE_TEST_SUITE_P(Transport, StreamPeer, ::testing::Values(false, true), transport);

}  // namespace
}  // namespace orvane::datasource
