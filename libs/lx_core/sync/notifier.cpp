#include "lx_core/sync/notifier.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lx_core::sync {

namespace asio = boost::asio;

namespace {

// The notice and the waits, under one mutex. A wait that ends (at a notice,
// cancelled, or with the notifier) is taken out of `waiting` by whoever
// ends it, under the mutex: it ends once, and a wait no longer in it takes
// no notice. The notice is kept whenever nobody waits, past a cancelled
// wait as well. (A buffered asio channel, once the wait it held is
// cancelled, counts itself full and drops the next notice.)
struct State {
  // A waiting coroutine's handler, which resumes it.
  struct Handler {
    virtual ~Handler() = default;
    virtual void resume() = 0;
  };
  template <class H>
  struct HandlerOf final : Handler {
    explicit HandlerOf(H&& handler) : h(std::move(handler)) {}
    void resume() override { std::move(h)(); }
    H h;
  };
  struct Waiting {
    std::uint64_t id;
    std::unique_ptr<Handler> handler;
    asio::any_io_executor executor;  // the waiter's
  };
  std::mutex mutex;
  bool pending = false;
  std::uint64_t next_id = 0;
  std::vector<Waiting> waiting;  // in the order they began

  // Resumes the waiter on its own executor, never inside the caller (who may
  // hold a lock the waiter takes next).
  static void resume(Waiting w) {
    asio::post(w.executor, [h = std::move(w.handler)] { h->resume(); });
  }

  // Takes wait `id` out of `waiting`, if it is still there.
  std::optional<Waiting> take(std::uint64_t id) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->id != id) continue;
      std::optional<Waiting> out(std::move(*it));
      waiting.erase(it);
      return out;
    }
    return std::nullopt;
  }
};

// The wait itself, begun by a plain function: the coroutine below awaits it
// from a local, with no temporary in the awaiting expression (GCC 12 may
// destroy those twice).
asio::awaitable<void> notice(std::shared_ptr<State> state, asio::any_io_executor executor) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state = std::move(state), executor = std::move(executor)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_ptr<State::Handler> h =
            std::make_unique<State::HandlerOf<decltype(handler)>>(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (std::exchange(state->pending, false)) {
          lock.unlock();
          State::resume(State::Waiting{0, std::move(h), std::move(executor)});
          return;
        }
        const std::uint64_t id = state->next_id++;
        if (slot.is_connected()) {
          // Called on cancellation only; once the wait has ended it finds
          // nothing to end.
          slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
            if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                          asio::cancellation_type::total)))
              return;
            const auto held = weak.lock();
            if (!held) return;
            std::optional<State::Waiting> cancelled;
            {
              std::lock_guard inner(held->mutex);
              cancelled = held->take(id);
            }
            if (cancelled) State::resume(std::move(*cancelled));
          });
        }
        state->waiting.push_back(State::Waiting{id, std::move(h), std::move(executor)});
      },
      asio::use_awaitable);
}

}  // namespace

struct Notifier::Impl {
  std::shared_ptr<State> state = std::make_shared<State>();
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}

Notifier::~Notifier() {
  State& s = *impl_->state;
  std::vector<State::Waiting> left;
  {
    std::lock_guard lock(s.mutex);
    left = std::exchange(s.waiting, {});
  }
  for (auto& w : left) State::resume(std::move(w));
}

void Notifier::notify() {
  State& s = *impl_->state;
  std::optional<State::Waiting> woken;
  {
    std::lock_guard lock(s.mutex);
    if (s.waiting.empty()) {
      s.pending = true;
      return;
    }
    woken.emplace(std::move(s.waiting.front()));
    s.waiting.erase(s.waiting.begin());
  }
  State::resume(std::move(*woken));
}

asio::awaitable<void> Notifier::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto waited = notice(impl_->state, std::move(executor));
  co_await std::move(waited);
}

}  // namespace lx_core::sync
