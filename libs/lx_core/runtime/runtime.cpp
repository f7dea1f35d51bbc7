#include "lx_core/runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/crypto.h>

namespace lx_core::runtime {

namespace {

// How long the process's exit waits for the threads to finish the task each
// is in. A thread still busy after that is left behind, as if there were no
// wait at all.
constexpr auto kExitGrace = std::chrono::seconds(2);

class Pool {
 public:
  explicit Pool(std::size_t threads) : ioc_(static_cast<int>(threads)), work_(ioc_.get_executor()) {
    for (std::size_t i = 0; i < threads; ++i) {
      ++running_;
      std::thread([this] { run(); }).detach();
    }
  }

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Stops the scheduler and waits (bounded) for its threads to return.
  void stop_at_exit() {
    ioc_.stop();
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, kExitGrace, [&] { return running_ == 0; });
  }

 private:
  void run() {
    ioc_.run();
    // OpenSSL keeps per-thread state (its random generators among others)
    // that it would free from this thread's exit handlers, while the exiting
    // process may already be tearing OpenSSL down: free it here, before the
    // exit wait is told this thread is done.
    OPENSSL_thread_stop();
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_.notify_all();
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

Pool& pool();

void stop_pool_at_exit() { pool().stop_at_exit(); }

Pool& pool() {
  // Never destroyed: a thread still busy at exit must find it intact.
  static Pool* const p = [] {
    // OpenSSL registers its own exit clean-up when first initialised. Doing
    // that before registering ours makes ours run first (exit handlers run
    // in reverse order), so no thread of the pool is still using OpenSSL
    // while it cleans up.
    OPENSSL_init_crypto(0, nullptr);
    auto* made = new Pool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    std::atexit(&stop_pool_at_exit);
    return made;
  }();
  return *p;
}

}  // namespace

boost::asio::any_io_executor executor() { return pool().executor(); }

}  // namespace lx_core::runtime
