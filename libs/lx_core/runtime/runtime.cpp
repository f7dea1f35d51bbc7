#include "lx_core/runtime/runtime.hpp"
#include "lx_core/runtime/exit.hpp"
#include "lx_core/runtime/fork.hpp"
#include "lx_core/runtime/labelled.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

namespace lx_core::runtime {

namespace {

// How long the process's exit waits for the threads to finish the task each
// is in.
constexpr auto kExitGrace = std::chrono::seconds(2);

class Pool;

// When the step aside of the fork under way began, in nanoseconds of the
// steady clock; 0 when none is. Set before the first thread is asked to
// leave, cleared at the come-back (and in a child, whose pools are its own).
std::atomic<std::int64_t> g_fork_began_ns{0};

bool forking() noexcept { return g_fork_began_ns.load() != 0; }

// The pool whose thread this is, so that an exit called from a task does not
// wait for the thread it runs on.
thread_local const Pool* t_pool = nullptr;

class Pool {
 public:
  Pool(std::size_t threads, const char* name)
      : ioc_(static_cast<int>(threads)), work_(ioc_.get_executor()), name_(name), size_(static_cast<int>(threads)) {
    std::lock_guard lock(mu_);
    // Made while a fork steps aside (under g_making, which the step aside
    // takes once it is under way): its threads are made at the come-back.
    if (forking())
      away_.store(true, std::memory_order_release);
    else
      spawn(size_);
  }

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Stops the scheduler and waits (bounded) for its threads to return;
  // whether they all did.
  bool stop_at_exit() {
    ioc_.stop();
    const int self = t_pool == this ? 1 : 0;
    std::unique_lock lock(mu_);
    const bool all = idle_.wait_for(lock, kExitGrace, [&] { return running_ <= self; });
    // The threads that returned are joined (each has only its return left);
    // the calling thread, and any still in a task past the wait, are left to
    // the process's end.
    for (auto& t : threads_) {
      if (all && t.get_id() != std::this_thread::get_id())
        t.join();
      else
        t.detach();
    }
    threads_.clear();
    return all;
  }

  // Has every thread leave once the tasks queued before are done, and waits
  // (bounded) for them to be gone; whether they all are. Nothing queued or
  // under way is lost: come_back's threads take it up.
  bool step_aside(std::chrono::milliseconds grace) {
    if (t_pool == this) return false;
    std::unique_lock lock(mu_);
    leaving_ = running_;
    for (int i = 0; i < running_; ++i) boost::asio::post(ioc_, [this] { leave(); });
    if (!idle_.wait_for(lock, grace, [&] { return running_ == 0; })) return false;
    // Each has returned from run(); joined, it is no thread of the process.
    for (auto& t : threads_) t.join();
    threads_.clear();
    // The thread the name resolver keeps of its own (made at a stream's
    // first connect) leaves with them, once the lookup it is in is done.
    if (boost::asio::has_service<ResolverService>(ioc_)) {
      boost::asio::use_service<ResolverService>(ioc_).notify_fork(boost::asio::execution_context::fork_prepare);
      resolver_away_ = true;
    }
    away_.store(true, std::memory_order_release);
    return true;
  }

  // Makes the threads that left again; not while a fork steps aside (what
  // is posted meanwhile waits for the come-back).
  void come_back() {
    std::lock_guard lock(mu_);
    if (forking()) return;
    leaving_ = 0;  // a leave still queued makes no thread leave
    if (std::exchange(resolver_away_, false)) resolver_comes_back();
    away_.store(false, std::memory_order_release);
    spawn(size_ - running_);
  }

  // On every use of the pool: its threads come back first if they are away
  // and no fork is under way.
  void ensure_back() {
    if (away_.load(std::memory_order_acquire)) [[unlikely]]
      come_back();
  }

 private:
  void spawn(int n) {
    for (int i = 0; i < n; ++i) {
      ++running_;
      threads_.emplace_back([this] { run(); });
    }
  }

  // A leave queued by step_aside: the thread that runs it leaves.
  void leave() {
    std::lock_guard lock(mu_);
    if (leaving_ > 0) {
      --leaving_;
      t_leaving = true;
    }
  }

  void run() {
    t_pool = this;
    pthread_setname_np(pthread_self(), name_);
    // One task at a time, so that a thread can leave between two. Returns 0
    // once the scheduler is stopped (the work guard keeps it from running out).
    while (!t_leaving && ioc_.run_one() != 0) {
    }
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

  using ResolverService = boost::asio::detail::resolver_service<boost::asio::ip::tcp>;
  // The name resolver's thread made again. Left to itself it is made at the
  // next lookup, and a lookup queued before the fork would wait for that:
  // one is started now.
  void resolver_comes_back() {
    boost::asio::use_service<ResolverService>(ioc_).notify_fork(boost::asio::execution_context::fork_parent);
    using Resolver = boost::asio::ip::tcp::resolver;
    auto resolver = std::make_shared<Resolver>(ioc_);
    resolver->async_resolve("127.0.0.1", "0", Resolver::numeric_host | Resolver::numeric_service,
                            [resolver](const boost::system::error_code&, const Resolver::results_type&) {});
  }

  static inline thread_local bool t_leaving = false;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable idle_;
  const char* name_;
  const int size_;
  int running_ = 0;  // under mu_: threads that have not returned from run()
  int leaving_ = 0;  // under mu_: leaves still to take
  std::atomic<bool> away_{false};  // every thread left for a fork
  bool resolver_away_ = false;     // under mu_: the name resolver's thread too
  // Under mu_. Joined by step_aside, and at exit those that returned (the
  // pool is never destroyed).
  std::vector<std::thread> threads_;
};

// The pools of this process. A child made by fork() has none of its
// parent's threads: it lets its parent's pools go unused (their state may be
// that of a thread caught mid-task) and makes its own on first use.
std::atomic<Pool*> g_pool{nullptr};
std::atomic<Pool*> g_stream_pool{nullptr};
// Held while a pool is made, and across fork(), so that a child never sees
// one half made.
std::mutex g_making;
bool g_pool_exit_taken = false;         // under g_making; inherited by a child
bool g_stream_pool_exit_taken = false;  // under g_making

bool stop_pool_at_exit() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  return p == nullptr || p->stop_at_exit();
}
bool stop_stream_pool_at_exit() {
  Pool* p = g_stream_pool.load(std::memory_order_acquire);
  return p == nullptr || p->stop_at_exit();
}

void before_fork() { g_making.lock(); }
void after_fork_in_parent() { g_making.unlock(); }
void after_fork_in_child() {
  g_pool.store(nullptr, std::memory_order_release);
  g_stream_pool.store(nullptr, std::memory_order_release);
  g_fork_began_ns.store(0);
  g_making.unlock();
}

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
}

// The number of cores this process may run on (what taskset or a container
// allows), not the machine's.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// The pool in `slot`, made on first use (and first use in a forked child).
// Never destroyed: a thread still busy at exit must find it intact.
Pool& pool_in(std::atomic<Pool*>& slot, std::size_t threads, const char* name, bool (*stop)(), bool& exit_taken) {
  if (Pool* p = slot.load(std::memory_order_acquire)) {
    p->ensure_back();
    return *p;
  }
  install_fork_handlers();
  std::lock_guard lock(g_making);
  if (Pool* p = slot.load(std::memory_order_relaxed)) return *p;
  auto* made = new Pool(threads, name);
  // The exit step reads the slot: one per process, a child's inherited.
  if (!std::exchange(exit_taken, true)) at_exit(stop);
  slot.store(made, std::memory_order_release);
  return *made;
}

Pool& pool() {
  return pool_in(g_pool, std::max<std::size_t>(2, usable_cores()), "lx-pool", &stop_pool_at_exit, g_pool_exit_taken);
}

Pool& stream_pool() {
  // One thread, and a scheduler told so: it runs a completion on the thread
  // that saw it, instead of waking another to go on waiting for the next.
  return pool_in(g_stream_pool, 1, "lx-ws-io", &stop_stream_pool_at_exit, g_stream_pool_exit_taken);
}

struct ExitStep {
  bool (*stop)();
};

// The steps, in static storage: the exit list keeps only the pointer it is
// given, which a leak checker does not look into, so a step allocated per
// call would be reported as leaked by every process.
constexpr std::size_t kMaxExitSteps = 8;
ExitStep g_exit_steps[kMaxExitSteps];
std::atomic<std::size_t> g_exit_step_count{0};

void take_exit_step(int status, void* step) {
  if (static_cast<const ExitStep*>(step)->stop()) return;
  // A thread is still inside a task. The rest of the exit would clean
  // OpenSSL up and destroy static objects under it, and it would crash in
  // them (or worse, go on with freed memory). Nothing of that clean-up is
  // needed to end a process: the system frees its memory and closes its
  // files. So the exit ends here, as _exit does, with the status exit was
  // given; only what still sits in the standard streams' buffers is written
  // out first, as exit would have.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

namespace {

// The other threads of the engine that step aside for a fork.
constexpr std::size_t kMaxForkSteps = 8;
struct ForkStep {
  bool (*step_aside)(std::chrono::steady_clock::time_point);
  void (*come_back)();
};
ForkStep g_fork_steps[kMaxForkSteps];
std::atomic<std::size_t> g_fork_step_count{0};

}  // namespace

bool step_aside_for_fork(std::chrono::milliseconds grace) {
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + grace;
  // A child must not inherit the fork as under way.
  install_fork_handlers();
  // From here no pool's threads come back, nor a new pool's start, before
  // the come-back: nothing posted from any thread (a completion of curl's
  // thread as it leaves, a program thread's call) makes a thread that the
  // fork would find. A pool being made now is in its slot once g_making is
  // free; one made later is made away.
  g_fork_began_ns.store(std::max<std::int64_t>(1, began.time_since_epoch().count()));
  { std::lock_guard making(g_making); }
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  bool all = true;
  for (std::atomic<Pool*>* slot : {&g_pool, &g_stream_pool}) {
    if (Pool* p = slot->load(std::memory_order_acquire)) all = p->step_aside(left()) && all;
  }
  const std::size_t n = std::min(g_fork_step_count.load(std::memory_order_acquire), kMaxForkSteps);
  for (std::size_t i = 0; i < n; ++i) all = g_fork_steps[i].step_aside(until) && all;
  return all;
}

void come_back_after_fork() {
  g_fork_began_ns.store(0);
  const std::size_t n = std::min(g_fork_step_count.load(std::memory_order_acquire), kMaxForkSteps);
  for (std::size_t i = 0; i < n; ++i) g_fork_steps[i].come_back();
  for (std::atomic<Pool*>* slot : {&g_pool, &g_stream_pool}) {
    if (Pool* p = slot->load(std::memory_order_acquire)) p->come_back();
  }
}

bool fork_under_way() noexcept { return forking(); }

std::chrono::steady_clock::time_point fork_began_or(std::chrono::steady_clock::time_point otherwise) noexcept {
  const std::int64_t ns = g_fork_began_ns.load();
  if (ns == 0) return otherwise;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
}

void on_fork(bool (*step_aside)(std::chrono::steady_clock::time_point), void (*come_back)()) {
  const std::size_t i = g_fork_step_count.load(std::memory_order_relaxed);
  if (i >= kMaxForkSteps) throw std::logic_error("lx_core::runtime::on_fork: more than 8 fork steps");
  g_fork_steps[i] = {step_aside, come_back};
  g_fork_step_count.store(i + 1, std::memory_order_release);
}

// Asked for under a run's label (a RunScope on this thread), the work they
// run carries the label (labelled.hpp).
boost::asio::any_io_executor executor() { return with_current_run(pool().executor()); }

boost::asio::any_io_executor stream_executor() { return with_current_run(stream_pool().executor()); }

void at_exit(bool (*stop)()) {
  // OpenSSL registers its clean-up as an exit handler when it is first
  // initialised for real (a call without options returns at once and
  // registers nothing). Initialising it here, before the step is
  // registered, puts its clean-up after the step, whether or not something
  // (curl, Python's ssl module) initialised it before. Had it been
  // initialised with OPENSSL_INIT_NO_ATEXIT, there is no clean-up at all,
  // which is as safe.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // on_exit, unlike atexit, hands the step the exit status; both put their
  // handlers on the same list. Unlike atexit it is not undone when a shared
  // object is unloaded: the engine's never is (Python keeps extension
  // modules to the end, and the pool itself is never destroyed).
  const std::size_t i = g_exit_step_count.fetch_add(1);
  if (i >= kMaxExitSteps) throw std::logic_error("lx_core::runtime::at_exit: more than 8 exit steps");
  g_exit_steps[i].stop = stop;
  ::on_exit(&take_exit_step, &g_exit_steps[i]);
}

}  // namespace lx_core::runtime
