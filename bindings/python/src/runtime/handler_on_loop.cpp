// Handing a call to the run's loop from another thread, and telling the
// failure of a handler whose outcome came once its run had stopped.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/handler_calls.hpp"

namespace orvane::bindings::runtime::handler_detail {

void tell_late_failure(const HandlerShared& h, const std::string& name, PyOutcome out) {
  if (out.kind != PyOutcome::Kind::Error) return;
  GilGuard gil;
  if (!gil) return;
  try {
    nb::object exception = out.exception();
    out = PyOutcome{};
    if (!PyErr_GivenExceptionMatches(exception.ptr(), nb::module_::import_("asyncio").attr("CancelledError").ptr()))
      (void)h.failures().report(name, bridge::exception_text(exception), exception);
  } catch (nb::python_error&) {
    // Nothing to tell it with.
  }
}


bool on_this_thread(const bridge::LoopBinding& binding) {
  PyObject* running = PyObject_CallNoArgs(nb::module_::import_("asyncio").attr("_get_running_loop").ptr());
  const bool here = running == binding.loop.handle().ptr();
  Py_XDECREF(running);
  if (running == nullptr) PyErr_Clear();
  return here;
}

// With the lock held: hands `call` to `binding`'s loop, to run there in the
// binding's context with the lock held, and waits for its end without the
// lock; `limit` bounds the wait for it to begin. False when the loop did
// not take it in time: it never begins then. Raises when the loop cannot
// be handed it (closed).
bool call_on_loop(const bridge::LoopBinding& binding, const std::function<void()>& call,
                  std::chrono::milliseconds limit) {
  enum class State : std::uint8_t { Waiting, Running, Done, GivenUp };
  struct Handed {
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Waiting;
  };
  auto handed = std::make_shared<Handed>();
  // Borrowed by the loop's call: this thread waits for it to end, unless it
  // gave up before it began (then nothing of it is used).
  const std::function<void()>* borrowed = &call;
  nb::object on_loop = nb::cpp_function([handed, borrowed]() {
    {
      std::lock_guard lock(handed->mutex);
      if (handed->state != State::Waiting) return;
      handed->state = State::Running;
    }
    (*borrowed)();
    {
      std::lock_guard lock(handed->mutex);
      handed->state = State::Done;
    }
    handed->changed.notify_all();
  });
  nb::dict kwargs;
  kwargs["context"] = binding.context.handle();
  binding.loop.handle().attr("call_soon_threadsafe")(*nb::make_tuple(on_loop), **kwargs);
  // A loop that stops running or is closed meanwhile never takes it: the
  // wait looks every so often, and gives up then.
  constexpr std::chrono::milliseconds kLook{100};
  const auto until = std::chrono::steady_clock::now() + limit;
  nb::gil_scoped_release unlocked;
  std::unique_lock lock(handed->mutex);
  for (;;) {
    if (handed->changed.wait_for(lock, kLook, [&] { return handed->state != State::Waiting; })) {
      handed->changed.wait(lock, [&] { return handed->state == State::Done; });
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    lock.unlock();
    bool runs = false;
    {
      nb::gil_scoped_acquire locked;
      try {
        runs = !bridge::loop_is_closed(binding) && nb::cast<bool>(binding.loop.handle().attr("is_running")());
      } catch (nb::python_error&) {
        runs = false;
      }
    }
    lock.lock();
    if (!runs && handed->state == State::Waiting) break;
  }
  if (handed->state != State::Waiting) {
    handed->changed.wait(lock, [&] { return handed->state == State::Done; });
    return true;
  }
  handed->state = State::GivenUp;
  return false;
}

}  // namespace orvane::bindings::runtime::handler_detail
