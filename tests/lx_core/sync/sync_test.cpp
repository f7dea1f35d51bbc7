#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/runtime/block_on.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_core/sync/notifier.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "lx_core/sync/rw_lock.hpp"
#include "lx_core/sync/signal.hpp"

namespace lx_core::sync {
namespace {

namespace asio = boost::asio;
using lx_core::runtime::block_on;
using lx_core::runtime::executor;
using namespace std::chrono_literals;

// Runs a task on the pool; its result through a future.
template <class T>
std::future<T> spawn(asio::awaitable<T> task) {
  return std::async(std::launch::async, [t = std::make_shared<asio::awaitable<T>>(std::move(task))]() mutable {
    return block_on(std::move(*t));
  });
}

std::future<void> spawn(asio::awaitable<void> task) {
  return asio::co_spawn(executor(), std::move(task), asio::use_future);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// --- Broadcast ------------------------------------------------------------------

TEST(BroadcastChannel, ReceiversSeeLaterValuesLagWhenBehindAndSeeClosure) {
  auto [tx, rx] = broadcast_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  auto late = rx.resubscribe();  // positioned after 1
  ASSERT_TRUE(tx.send(2));
  ASSERT_TRUE(tx.send(3));  // capacity 2: 1 is gone

  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (RecvError{RecvError::Kind::Lagged, 1}));
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*late.try_recv(), 2);
  EXPECT_EQ(*late.try_recv(), 3);
  EXPECT_EQ(late.try_recv().error().kind, RecvError::Kind::Empty);
  EXPECT_TRUE(late.idle());  // idle exactly when try_recv would answer Empty
  EXPECT_FALSE(rx.idle());
  ASSERT_TRUE(tx.send(4));  // a value sent after an empty answer is seen
  EXPECT_FALSE(late.idle());
  EXPECT_EQ(*late.try_recv(), 4);

  { auto gone = std::move(tx); }
  EXPECT_FALSE(late.idle());  // closed: try_recv has that to tell
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(*rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
  EXPECT_FALSE(rx.idle());
  EXPECT_FALSE(BroadcastReceiver<int>().idle());
}

// An unbounded channel keeps every value its slowest reader has yet to
// read, however many, and still lets go of what every reader has read.
TEST(BroadcastChannel, AnUnboundedChannelNeverLags) {
  auto [tx, rx] = broadcast_channel<std::shared_ptr<int>>(kUnbounded);
  auto other = rx.resubscribe();
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 10'000; ++i) {
    auto v = std::make_shared<int>(i);
    sent.push_back(v);
    ASSERT_TRUE(tx.send(std::move(v)));
  }
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(**rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Empty);
  EXPECT_FALSE(sent.front().expired());  // `other` has yet to read them
  std::vector<std::shared_ptr<int>> bulk;
  ASSERT_EQ(*other.try_recv_many(bulk, 20'000), 10'000u);
  EXPECT_EQ(*bulk.back(), 9'999);
  bulk.clear();
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const auto& w) { return w.expired(); }));
}

// A value is let go once every receiver has read it, not when the ring
// wraps: a long-running channel holds only what some receiver still has to
// read. A receiver kept only to subscribe from holds nothing back.
TEST(BroadcastChannel, AValueIsLetGoOnceEveryReceiverHasReadIt) {
  auto [tx, fast] = broadcast_channel<std::shared_ptr<int>>(64);
  auto slow = fast.resubscribe();
  auto kept = fast.resubscribe();
  kept.only_subscribes();
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 3; ++i) {
    auto v = std::make_shared<int>(i);
    sent.push_back(v);
    ASSERT_TRUE(tx.send(std::move(v)));
  }
  auto held = [&] {
    int n = 0;
    for (const auto& w : sent) n += w.expired() ? 0 : 1;
    return n;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**fast.try_recv(), i);
  EXPECT_EQ(held(), 3);  // `slow` has read none of them
  EXPECT_EQ(**slow.try_recv(), 0);
  EXPECT_EQ(held(), 2);
  auto copy = slow;  // at the same place: it holds 1 and 2 as well
  EXPECT_EQ(**slow.try_recv(), 1);
  EXPECT_EQ(**slow.try_recv(), 2);
  EXPECT_EQ(held(), 2);
  copy.reset();  // a receiver that goes lets go of what only it still had to read
  EXPECT_EQ(held(), 0);

  // A receiver made from the kept one reads what is sent after it, and a
  // copy of the kept one reads from the channel's end.
  auto later = kept.resubscribe();
  auto copied = kept;
  auto v = std::make_shared<int>(7);
  std::weak_ptr<int> seven = v;
  ASSERT_TRUE(tx.send(std::move(v)));
  EXPECT_EQ(**later.try_recv(), 7);
  EXPECT_EQ(**copied.try_recv(), 7);
  EXPECT_EQ(**fast.try_recv(), 7);
  EXPECT_FALSE(seven.expired());  // `slow` has yet to read it
  EXPECT_EQ(**slow.try_recv(), 7);
  EXPECT_TRUE(seven.expired());

  // Nobody reads: a send still counts the receivers and holds nothing.
  auto [lone_tx, lone] = broadcast_channel<std::shared_ptr<int>>(8);
  lone.only_subscribes();
  auto w = std::make_shared<int>(1);
  std::weak_ptr<int> one = w;
  ASSERT_TRUE(lone_tx.send(std::move(w)));
  EXPECT_TRUE(one.expired());
  auto after = lone.resubscribe();
  ASSERT_TRUE(lone_tx.send(std::make_shared<int>(2)));
  EXPECT_EQ(**after.try_recv(), 2);
}

// Taking what waits in one go gives what try_recv would, one value after
// the other: in order, at most `max`, a lag or the closure when nothing is
// left to give. A value the other receivers still have to read stays whole
// for them; the last to read it takes it and it is let go at once.
TEST(BroadcastChannel, ReadingInBulkGivesWhatSingleReadsWouldAndLetsGoAsItReads) {
  auto [tx, fast] = broadcast_channel<std::shared_ptr<int>>(4);
  auto slow = fast.resubscribe();
  std::vector<std::weak_ptr<int>> sent;
  auto send = [&](int i) {
    auto v = std::make_shared<int>(i);
    sent.push_back(v);
    ASSERT_TRUE(tx.send(std::move(v)));
  };
  auto held = [&] {
    int n = 0;
    for (const auto& w : sent) n += w.expired() ? 0 : 1;
    return n;
  };
  auto values = [](const std::vector<std::shared_ptr<int>>& got) {
    std::vector<int> out;
    for (const auto& v : got) out.push_back(v ? *v : -1);  // -1: a value taken from under a reader
    return out;
  };
  for (int i = 0; i < 3; ++i) send(i);

  std::vector<std::shared_ptr<int>> got;
  EXPECT_EQ(*fast.try_recv_many(got, 2), 2u);  // at most `max`
  EXPECT_EQ(*fast.try_recv_many(got, 8), 1u);
  EXPECT_EQ(fast.try_recv_many(got, 8).error().kind, RecvError::Kind::Empty);
  EXPECT_EQ(values(got), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(held(), 3);  // `slow` has read none of them
  got.clear();
  EXPECT_EQ(**slow.try_recv(), 0);  // a single read after a bulk one
  EXPECT_EQ(*slow.try_recv_many(got, 8), 2u);
  EXPECT_EQ(values(got), (std::vector<int>{1, 2}));
  got.clear();
  EXPECT_EQ(held(), 0);

  // Behind by more than the capacity: the lag first, with nothing taken,
  // then the values held.
  for (int i = 3; i < 9; ++i) send(i);
  for (auto* r : {&fast, &slow}) {
    auto lag = r->try_recv_many(got, 8);
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error(), (RecvError{RecvError::Kind::Lagged, 2}));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(*r->try_recv_many(got, 8), 4u);
    EXPECT_EQ(values(got), (std::vector<int>{5, 6, 7, 8}));
    got.clear();
  }
  EXPECT_EQ(held(), 0);

  // A copy of a receiver kept only to subscribe from reads from the end,
  // and the value the others still have to read stays whole for it; the
  // closure comes once everything was read.
  auto kept = fast.resubscribe();
  kept.only_subscribes();
  auto copy = kept;
  send(9);
  EXPECT_EQ(*fast.try_recv_many(got, 8), 1u);
  EXPECT_EQ(*copy.try_recv_many(got, 8), 1u);
  EXPECT_EQ(values(got), (std::vector<int>{9, 9}));
  got.clear();
  tx.reset();
  EXPECT_EQ(*slow.try_recv_many(got, 8), 1u);
  EXPECT_EQ(slow.try_recv_many(got, 8).error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(slow.try_recv().error().kind, RecvError::Kind::Closed);
  got.clear();
  EXPECT_EQ(held(), 0);
}

// A sender and two receivers on threads of their own, one reading value by
// value, the other in bulk in batches of random sizes (seeded): both read
// every value in order, whole, and nothing stays held once both have read.
TEST(BroadcastChannel, ReceiversOnOtherThreadsReadEveryValueWholeAndInOrder) {
  constexpr int kCount = 20000;
  auto [tx, one] = broadcast_channel<std::shared_ptr<int>>(64);
  auto bulk = one.resubscribe();
  one.pace_senders();
  bulk.pace_senders();
  std::vector<std::weak_ptr<int>> sent(kCount);
  auto produce = [&sent](BroadcastSender<std::shared_ptr<int>> s) -> asio::awaitable<bool> {
    for (int i = 0; i < kCount; ++i) {
      auto v = std::make_shared<int>(i);
      sent[static_cast<std::size_t>(i)] = v;
      if (!co_await s.send_waiting(std::move(v))) co_return false;
    }
    co_return true;
  };
  // The first value out of order or taken from under the reader; kCount when all came whole.
  auto read_singly = [](BroadcastReceiver<std::shared_ptr<int>> r) {
    int expected = 0;
    while (expected < kCount) {
      auto v = r.try_recv();
      if (!v) {
        if (v.error().kind != RecvError::Kind::Empty) return expected;
        std::this_thread::yield();
        continue;
      }
      if (!*v || **v != expected) return expected;
      ++expected;
    }
    return expected;
  };
  auto read_in_bulk = [](BroadcastReceiver<std::shared_ptr<int>> r, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::shared_ptr<int>> got;
    int expected = 0;
    while (expected < kCount) {
      got.clear();
      auto n = r.try_recv_many(got, std::uniform_int_distribution<std::size_t>(1, 100)(random));
      if (!n) {
        if (n.error().kind != RecvError::Kind::Empty) return expected;
        std::this_thread::yield();
        continue;
      }
      for (const auto& v : got) {
        if (!v || *v != expected) return expected;
        ++expected;
      }
    }
    return expected;
  };
  auto a = std::async(std::launch::async, read_singly, std::move(one));
  auto b = std::async(std::launch::async, read_in_bulk, std::move(bulk), 84u);
  auto produced = spawn(produce(tx));
  EXPECT_EQ(a.get(), kCount);
  EXPECT_EQ(b.get(), kCount);
  EXPECT_TRUE(produced.get());
  int held = 0;
  for (const auto& w : sent) held += w.expired() ? 0 : 1;
  EXPECT_EQ(held, 0);
}

TEST(BroadcastChannel, SendWithoutReceiverFailsAndHandsTheValueBack) {
  auto [tx, rx] = broadcast_channel<std::string>(4);
  { auto gone = std::move(rx); }
  auto r = tx.send("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, "x");
}

TEST(BroadcastChannel, WaitingReceiversWakeForEachValueAndForClosure) {
  auto [tx, rx] = broadcast_channel<int>(16);
  auto other = rx.resubscribe();
  auto collect = [](BroadcastReceiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        if (v.error().kind == RecvError::Kind::Closed) got.push_back(-1);
        co_return got;
      }
      got.push_back(*v);
    }
  };
  auto a = spawn(collect(std::move(rx)));
  auto b = spawn(collect(std::move(other)));
  std::this_thread::sleep_for(20ms);  // both are waiting now
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(tx.send(i));
    std::this_thread::sleep_for(2ms);
  }
  auto copy = tx;
  tx.reset();  // one sender left: still open
  ASSERT_TRUE(copy.send(4));
  copy.reset();
  const std::vector<int> expected{1, 2, 3, 4, -1};
  EXPECT_EQ(a.get(), expected);
  EXPECT_EQ(b.get(), expected);
}

// A receiver drained from a thread of its own: the wake-up is armed only
// when nothing waits, fires once, from the sender, for a value or the last
// sender's end, and goes with its receiver.
TEST(BroadcastChannel, AnArmedWakeUpFiresOnceForTheNextValueOrTheClosure) {
  auto [tx, rx] = broadcast_channel<int>(4);
  int woken = 0;
  auto wake = [&woken] { ++woken; };
  ASSERT_TRUE(tx.send(1));
  EXPECT_FALSE(rx.notify_on_send(wake));  // a value waits: nothing armed
  EXPECT_EQ(*rx.try_recv(), 1);
  ASSERT_TRUE(rx.notify_on_send(wake));
  ASSERT_TRUE(rx.notify_on_send(wake));  // armed again: still one wake-up
  ASSERT_TRUE(tx.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.try_recv(), 3);

  {  // a receiver that goes takes its wake-up along
    auto other = rx.resubscribe();
    ASSERT_TRUE(other.notify_on_send(wake));
  }
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(*rx.try_recv(), 4);
  ASSERT_TRUE(rx.notify_on_send(wake));
  ASSERT_TRUE(block_on(tx.send_waiting(5)));  // the waiting send wakes as the plain one
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(*rx.try_recv(), 5);

  ASSERT_TRUE(rx.notify_on_send(wake));
  tx.reset();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(rx.notify_on_send(wake));  // closed: try_recv has that to tell
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
}

// --- Signal and one-shot ----------------------------------------------------------

// A producer far faster than its consumer: the pacing receiver gets every
// value in order, while a receiver that does not pace is left behind.
TEST(BroadcastChannel, AWaitingSendNeverOverrunsAPacingReceiver) {
  constexpr int kCount = 5000;
  auto [tx, rx] = broadcast_channel<int>(8);
  auto bystander = rx.resubscribe();  // never reads, never holds the sender
  rx.pace_senders();
  auto produce = [](BroadcastSender<int> s) -> asio::awaitable<bool> {
    for (int i = 0; i < kCount; ++i) {
      auto sent = co_await s.send_waiting(i);
      if (!sent) co_return false;
    }
    co_return true;
  };
  auto consume = [](BroadcastReceiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < kCount) {
      auto v = co_await r.recv();
      if (!v) co_return got;  // a lag or a closure shows as a short list
      got.push_back(*v);
      if (got.size() % 1000 == 0) co_await sleep_for(20ms);  // the producer must wait here
    }
    co_return got;
  };
  auto consumed = spawn(consume(std::move(rx)));
  auto produced = spawn(produce(tx));
  const auto got = consumed.get();
  EXPECT_TRUE(produced.get());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  auto behind = bystander.try_recv();
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().kind, RecvError::Kind::Lagged);
}

TEST(BroadcastChannel, AWaitingSendEndsWhenThePacingReceiverGoesOrItIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  {  // the pacing receiver goes while a send waits: the send goes through
    auto [tx, rx] = broadcast_channel<int>(1);
    rx.pace_senders();
    ASSERT_TRUE(block_on(tx.send_waiting(1)));
    auto other = rx.resubscribe();  // after 1
    auto waiting = spawn(tx.send_waiting(2));
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    rx.reset();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(*other.try_recv(), 2);
  }
  {  // the last receiver goes while a send waits: the send fails
    auto [tx, rx] = broadcast_channel<int>(1);
    rx.pace_senders();
    ASSERT_TRUE(block_on(tx.send_waiting(1)));
    auto waiting = spawn(tx.send_waiting(2));
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    rx.reset();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
  }
  {  // a cancelled send leaves the channel usable
    auto [tx, rx] = broadcast_channel<int>(1);
    rx.pace_senders();
    ASSERT_TRUE(block_on(tx.send_waiting(1)));
    auto raced = block_on([](BroadcastSender<int> s) -> asio::awaitable<std::size_t> {
      auto r = co_await (s.send_waiting(2) || sleep_for(20ms));
      co_return r.index();
    }(tx));
    EXPECT_EQ(raced, 1u);
    EXPECT_EQ(*rx.try_recv(), 1);
    ASSERT_TRUE(block_on(tx.send_waiting(3)));
    EXPECT_EQ(*rx.try_recv(), 3);
  }
}

TEST(SignalChannel, CountsSignalsWakesTheReceiverAndClosesWithTheLastSender) {
  auto [tx, rx] = signal_channel();
  ASSERT_TRUE(tx.send());
  ASSERT_TRUE(tx.send());
  auto count = [](SignalReceiver r) -> asio::awaitable<int> {
    int n = 0;
    while (co_await r.recv()) ++n;
    co_return n;
  };
  auto counted = spawn(count(std::move(rx)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send());
  tx.reset();
  EXPECT_EQ(counted.get(), 3);  // pending signals are read before Closed
}

TEST(SignalChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = signal_channel();
  rx.reset();
  EXPECT_FALSE(tx.send());
}

// Whether `n` gives a wake-up within `limit` (a bound, never reached when it
// does). On a strand, the wait is under way before the timer starts: when
// the timer wins, a waiting wait is cancelled.
bool woken_within(Notifier& n, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  return asio::co_spawn(
             asio::make_strand(executor()),
             [](Notifier& waited, std::chrono::milliseconds bound) -> asio::awaitable<bool> {
               auto r = co_await (waited.wait() || sleep_for(bound));
               co_return r.index() == 0;
             }(n, limit),
             asio::use_future)
      .get();
}

TEST(Notifier, ANoticeWakesTheWaiterOrIsKeptForTheNextWaitEvenPastACancelledOne) {
  {  // notices with nobody waiting collapse into one, kept for the next wait
    Notifier n;
    n.notify();
    n.notify();
    EXPECT_TRUE(woken_within(n, 5s));
    EXPECT_FALSE(woken_within(n, 20ms));
  }
  {  // a wait given up leaves no one waiting: the next notice is kept
    Notifier n;
    EXPECT_FALSE(woken_within(n, 1ms));
    n.notify();
    EXPECT_TRUE(woken_within(n, 5s));
    EXPECT_FALSE(woken_within(n, 1ms));
    n.notify();
    EXPECT_TRUE(woken_within(n, 5s));
  }
  {  // a waiter on another thread wakes at the notice, and only once
    Notifier n;
    auto waiting = spawn([](Notifier& waited) -> asio::awaitable<void> { co_await waited.wait(); }(n));
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    n.notify();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(woken_within(n, 1ms));
  }
}

TEST(OneShot, DeliversTheValueOrClosedWhenTheSenderGoes) {
  auto [tx, rx] = oneshot<int>();
  auto got = spawn(rx.recv());
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(*got.get(), 7);

  auto [tx2, rx2] = oneshot<int>();
  tx2.drop();
  EXPECT_TRUE(rx2.ready());
  EXPECT_EQ(block_on(rx2.recv()).error().kind, RecvError::Kind::Closed);
}

// --- Read-write lock ---------------------------------------------------------------

TEST(AsyncRwLock, ReadersShareAndAWriterWaitsForThem) {
  AsyncRwLock<int> lock(1);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());

  auto writer = spawn([](AsyncRwLock<int>& l) -> asio::awaitable<int> {
    auto w = co_await l.write();
    *w += 1;
    co_return *w;
  }(lock));
  // A waiting writer holds back readers that come after it. The writer's task
  // may take a while to start on a loaded machine: wait until it is queued.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lock.try_read() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(lock.try_read());
  EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
  r1.reset();
  r2.reset();
  EXPECT_EQ(writer.get(), 2);
  auto r3 = lock.try_read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(**r3, 2);
}

TEST(AsyncRwLock, ACancelledWaitLeavesTheLockUsable) {
  using namespace asio::experimental::awaitable_operators;
  AsyncRwLock<int> lock(0);
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  // A reader gives up waiting: it neither holds the lock nor stays queued.
  auto gave_up = block_on([](AsyncRwLock<int>& l) -> asio::awaitable<bool> {
    auto r = co_await ([](AsyncRwLock<int>& lk) -> asio::awaitable<void> { (void)co_await lk.read(); }(l) ||
                       sleep_for(20ms));
    co_return r.index() == 1;
  }(lock));
  EXPECT_TRUE(gave_up);
  held.reset();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, WritersFromManyTasksNeverOverlap) {
  AsyncRwLock<int> lock(0);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.push_back(spawn([](AsyncRwLock<int>& l) -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto w = co_await l.write();
        const int seen = *w;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        *w = seen + 1;  // a lost update would show as a smaller total
      }
    }(lock)));
  for (auto& t : tasks) t.get();
  EXPECT_EQ(**lock.try_read(), 4000);
}

}  // namespace
}  // namespace lx_core::sync
