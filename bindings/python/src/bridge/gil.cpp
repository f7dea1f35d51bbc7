#include "bridge/gil.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lx_core/runtime/fork.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {

// Whether the interpreter has begun to finalize: public from 3.13 on, under
// its private name (the same function) on 3.11 and 3.12.
bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether engine threads may still take the interpreter lock, and how many of
// them are inside (or waiting for) it. Never destroyed: engine threads may use
// it while static objects are torn down at exit.
struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  std::atomic<bool> open{false};
  int inside = 0;
};

Gate& gate() {
  static auto* const g = new Gate();
  return *g;
}

struct ReleaseQueue {
  std::mutex mu;
  std::vector<PyObject*> objects;
  std::atomic<std::size_t> size{0};
  std::atomic<std::size_t> queued{0};  // ever queued
  std::atomic<bool> drain_scheduled{false};
};

ReleaseQueue& queue() {
  static auto* const q = new ReleaseQueue();
  return *q;
}

// How many GilGuards of this thread are inside the gate.
thread_local int t_inside = 0;

// Across fork(): a child has only the thread that forked, so only that
// thread's guards are inside its gate, and no release is scheduled yet.
void lock_for_fork() {
  gate().mu.lock();
  queue().mu.lock();
}
void unlock_in_parent() {
  queue().mu.unlock();
  gate().mu.unlock();
}
void unlock_in_child() {
  gate().inside = t_inside;
  queue().drain_scheduled.store(false, std::memory_order_relaxed);
  unlock_in_parent();
}

// With the lock held.
void drain() noexcept {
  auto& q = queue();
  if (q.size.load(std::memory_order_acquire) == 0) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(q.mu);
    objects.swap(q.objects);
    q.size.store(0, std::memory_order_release);
  }
  for (PyObject* o : objects) Py_DECREF(o);
}

int drain_pending_call(void*) {
  queue().drain_scheduled.store(false, std::memory_order_release);
  if (interpreter_alive()) drain();
  return 0;
}

// Runs first among the interpreter's exit steps that matter here: after this,
// no engine thread enters Python again, and none is left inside it.
void close_gate() {
  auto& g = gate();
  std::unique_lock lock(g.mu);
  g.open.store(false, std::memory_order_release);
  const bool wait = g.inside != 0;
  lock.unlock();
  if (wait) {
    // Let the threads already admitted finish their Python calls.
    nb::gil_scoped_release unlocked;
    lock.lock();
    g.idle.wait(lock, [&] { return g.inside == 0; });
    lock.unlock();
  }
  // What they let go of without the lock is released here, while the
  // interpreter still runs.
  drain();
}

// How long a fork waits for the engine's threads to leave the tasks they are
// in.
constexpr auto kForkGrace = std::chrono::seconds(1);

// Python's os.fork warns of a fork with other threads running (3.12 on), as
// the parent's warning filters say: the engine's threads leave for it, with
// the lock let go (their tasks may wait for it), and come back in the parent
// after it, whatever thread forked and whatever the others do: nothing of
// the engine waits on them to come back (a loop asleep with nothing due).
void engine_threads_leave() {
  nb::gil_scoped_release unlocked;
  (void)lx_core::runtime::step_aside_for_fork(kForkGrace);
}

[[maybe_unused]] int come_back_pending(void*) {
  lx_core::runtime::come_back_after_fork();
  return 0;
}

// Up to 3.12 the warning counts the threads before the parent's after-fork
// hooks run, from 3.13 on after them. There, a fork from the main thread,
// the one thread running, has them back at its next bytecode, which follows
// the fork at once (a pending call runs on the main thread only); from any
// other thread the warning is given anyway (that thread and the main one
// run), and they come back here.
[[maybe_unused]] bool on_main_thread() noexcept {
  try {
    nb::module_ threading = nb::module_::import_("threading");
    return threading.attr("main_thread")().attr("ident").equal(threading.attr("get_ident")());
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

void engine_threads_come_back() {
#if PY_VERSION_HEX >= 0x030D0000
  if (on_main_thread() && Py_AddPendingCall(&come_back_pending, nullptr) == 0) return;
#endif
  lx_core::runtime::come_back_after_fork();
}

}  // namespace

void install_interpreter_gate() {
  auto& g = gate();
  if (g.open.exchange(true)) return;
  ::pthread_atfork(&lock_for_fork, &unlock_in_parent, &unlock_in_child);
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_gate));
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("before") = nb::cpp_function(&engine_threads_leave),
                                                      nb::arg("after_in_parent") =
                                                          nb::cpp_function(&engine_threads_come_back));
}

bool interpreter_alive() noexcept {
  return gate().open.load(std::memory_order_acquire) && !finalizing();
}

GilGuard::GilGuard() noexcept {
  auto& g = gate();
  {
    std::lock_guard lock(g.mu);
    if (!g.open.load(std::memory_order_acquire) || finalizing()) return;
    ++g.inside;
    ++t_inside;
  }
  state_ = PyGILState_Ensure();
  held_ = true;
  drain();
}

GilGuard::~GilGuard() {
  if (!held_) return;
  drain();
  PyGILState_Release(state_);
  auto& g = gate();
  {
    std::lock_guard lock(g.mu);
    --g.inside;
    --t_inside;
  }
  g.idle.notify_all();
}

void release(PyObject* object) noexcept {
  if (object == nullptr) return;
  // A thread holding the lock lets go at once until the interpreter
  // finalizes: also an engine thread the gate let in before it closed, which
  // is finishing its call while the exit hook waits for it.
  if (!finalizing() && PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  if (!interpreter_alive()) return;  // leaked on purpose at exit
  auto& q = queue();
  {
    std::lock_guard lock(q.mu);
    q.objects.push_back(object);
    q.size.store(q.objects.size(), std::memory_order_release);
    q.queued.fetch_add(1, std::memory_order_relaxed);
  }
  // Ask the main thread to release it soon, in case no engine thread takes the
  // lock for a while. Allowed without the lock.
  if (!q.drain_scheduled.exchange(true, std::memory_order_acq_rel)) {
    if (Py_AddPendingCall(&drain_pending_call, nullptr) != 0) q.drain_scheduled.store(false);
  }
}

std::size_t pending_releases() noexcept { return queue().size.load(std::memory_order_acquire); }

std::size_t releases_queued() noexcept { return queue().queued.load(std::memory_order_relaxed); }

void park_ending_thread() noexcept {
  for (;;) ::pause();
}

}  // namespace orvane::bindings::bridge
