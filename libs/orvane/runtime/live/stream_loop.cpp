// The live data loop: reads the data service's stream and hands its frames
// and the rows resynchronisations fetched over, one at a time.

#include "orvane/runtime/live/stream_loop.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/sync/frame_queue.hpp"
#include "lx_core/sync/turn.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/live/hand_over.hpp"
#include "orvane/runtime/live/history.hpp"

namespace orvane::runtime::live {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using lx_core::sync::Turn;
using lx_core::sync::TurnHeld;

namespace {

// The data loop's turn to hand rows over (Turn): held by the hand-over of
// the stream's frames for one frame and by the hand-over of missed rows for
// one batch, so that rows of a topic never reach the strategy from both at
// once.
//
// The frames read from the stream wait for their hand-over in the order
// they came. The stream is read on while a step waits (a slow handler, a
// slow call of the strategy's), so that its connection stays: its pings
// are answered and its frames taken as they come.
using Frames = lx_core::sync::FrameQueue<datasource::DataItem>;

// Reads the stream for as long as the data loop runs.
Async<Unit> read_stream(datasource::PersistentStream& stream, Frames& frames) {
  for (;;) {
    auto item = co_await stream.next();
    if (item) frames.push(std::move(*item));
  }
}

// Hands each frame read over in the data loop's turn.
Async<Unit> hand_frames(Runtime& rt, Frames& frames, Turn& turn, DeliveredRows& delivered,
                        const StreamTopics& topics) {
  auto lock = rt.state()->data_map_lock;
  for (;;) {
    auto item = co_await frames.pop();
    co_await turn.take();
    TurnHeld held{turn};
    auto r = co_await handle_stream_message(rt, *lock, std::move(item.topic), std::move(item.rows), &delivered,
                                            &topics);
    if (!r) co_return r;
  }
}

// Hands over, in the data loop's turn, the rows resynchronisations fetched
// past those handed over each time one rings: with those of the other
// topics closed meanwhile, in time order across topics.
Async<Unit> catch_up_rows(Runtime& rt, CatchUp& catch_up, Turn& turn, DeliveredRows& delivered,
                          const StreamTopics& topics) {
  auto lock = rt.state()->data_map_lock;
  for (;;) {
    auto [ec] = co_await catch_up.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return lx_core::fail("the hand-over of missed rows ended: " + ec.message());
    co_await turn.take();
    TurnHeld held{turn};
    auto missed = catch_up.rows.take();
    std::erase_if(missed, [&topics](const auto& kv) { return kv.second.empty() || !topics.by_key.contains(kv.first); });
    if (missed.empty()) continue;
    LX_DEBUG(kLogTarget, "[Runtime] Handing over rows of " + std::to_string(missed.size()) +
                             " topics fetched by a resynchronisation");
    const RowRoute none;
    datasource::Rows own;
    auto r = co_await catch_up_from(rt, *lock, delivered, &topics, none, std::move(own), std::move(missed));
    if (!r) co_return r;
  }
}
}  // namespace

Async<Performance> live_data_loop(Runtime& rt, std::shared_ptr<const ResyncPlace> at) {
  LX_INFO(kLogTarget, "[Runtime] Initializing connection to websocket.");
  const strategy::LiveStrategyParams& p = *rt.config().live_params();
  auto& delivered = *at->delivered;

  datasource::ResyncHooks hooks;
  hooks.fetch = [config = rt.config(), n = p.data_count, rest = rt.options().rest]()
      -> asio::awaitable<lx_core::Res<std::pair<std::vector<std::string>, datasource::TopicMap>>> {
    auto r = co_await Runtime::retrieve_resync_data(config, n, rest);
    co_return r;
  };
  // The rows that closed while the stream was away follow the resync
  // handlers at once, before the next row of their topic.
  hooks.place = [at](std::vector<std::string> topics, datasource::TopicMap m) -> asio::awaitable<lx_core::Res<Unit>> {
    auto r = co_await place_resync(*at, std::move(topics), std::move(m), true);
    co_return r;
  };

  auto opened = co_await datasource::DataSourceClient::subscribe_persist(at->topics.subscribed, p.api_key,
                                                                         p.api_secret, std::move(hooks),
                                                                         rt.options().stream);
  if (!opened) co_return lx_core::fail(opened.error().to_string());
  std::unique_ptr<datasource::PersistentStream> stream = std::move(opened).value();
  const auto ex = co_await asio::this_coro::executor;
  Turn turn(ex);
  Frames frames(ex);
  auto ended = co_await (read_stream(*stream, frames) || hand_frames(rt, frames, turn, delivered, at->topics) ||
                         catch_up_rows(rt, *at->catch_up, turn, delivered, at->topics));
  auto r = std::visit([](auto& x) { return std::move(x); }, ended);
  if (!r) co_return error_of(r);
  co_return lx_core::fail("the live data loop ended");
}

}  // namespace orvane::runtime::live
