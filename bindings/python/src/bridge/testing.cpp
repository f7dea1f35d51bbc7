#include "bridge/testing.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nanobind/stl/string.h>

#include "bridge/future.hpp"
#include "bridge/logging.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {

std::atomic<int> g_cancelled{0};
std::atomic<int> g_finished{0};

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<long long> sleep_then_return(int ms, long long value) {
  try {
    co_await sleep_ms(ms);
  } catch (const boost::system::system_error&) {
    ++g_cancelled;
    throw;
  }
  ++g_finished;
  co_return value;
}

asio::awaitable<int> sleep_then_fail(int ms, std::string message) {
  co_await sleep_ms(ms);
  throw std::runtime_error(message);
}

// Waits for the outcome of a Python awaitable, then hands it back to Python.
asio::awaitable<PyOutcome> await_then_report(BindingPtr captured, BindingPtr current, std::shared_ptr<PyRef> aw) {
  co_return co_await await_python(std::move(captured), std::move(current), std::move(aw));
}

nb::object outcome_to_python(PyOutcome outcome) {
  if (outcome.ok()) return outcome.value();
  nb::object exc = outcome.exception();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

// Opaque handle to a captured binding.
struct Binding {
  BindingPtr ptr;
};

nb::object await_on(BindingPtr captured, nb::handle aw) {
  auto shared = std::make_shared<PyRef>(PyRef::borrow(aw));
  return spawn_for_python(
      [captured, shared](const BindingPtr& current) { return await_then_report(captured, current, shared); },
      &outcome_to_python);
}

// Runs `f` on an engine thread and waits for it without the interpreter lock.
template <class F>
void on_engine_thread(F f) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(lx_core::runtime::executor(), [&] {
    f();
    done.set_value();
  });
  nb::gil_scoped_release unlocked;
  fut.wait();
}

void engine_log(int level, const std::string& target, const std::string& message) {
  lx_core::log::write(static_cast<lx_core::log::Level>(level), target, message, "engine.cpp", 7);
}

}  // namespace

void init_testing(nb::module_& m) {
  nb::class_<Binding>(m, "Binding");

  m.def("sleep_then_return", [](int ms, long long value) { return spawn_for_python(sleep_then_return(ms, value)); });
  m.def("sleep_then_fail", [](int ms, std::string message) {
    return spawn_for_python(sleep_then_fail(ms, std::move(message)));
  });
  m.def("counters", [] { return nb::make_tuple(g_finished.load(), g_cancelled.load()); });

  m.def("await_coroutine", [](nb::handle aw) { return await_on(nullptr, aw); }, nb::arg("aw").none());
  m.def("capture_loop", [] { return Binding{capture_running_loop()}; });
  m.def(
      "await_on_captured", [](const Binding& b, nb::handle aw) { return await_on(b.ptr, aw); }, nb::arg("binding"),
      nb::arg("aw").none());
  // Waits on an engine thread for a Python awaitable scheduled on the captured
  // loop; for calling from a thread other than the loop's.
  m.def("await_from_engine_thread", [](const Binding& b, nb::handle aw) {
    auto shared = std::make_shared<PyRef>(PyRef::borrow(aw));
    BindingPtr captured = b.ptr;
    std::promise<PyOutcome> result;
    auto fut = result.get_future();
    asio::co_spawn(lx_core::runtime::executor(), await_python(captured, nullptr, shared),
                   [&result](std::exception_ptr, PyOutcome out) { result.set_value(std::move(out)); });
    shared.reset();
    PyOutcome out;
    {
      nb::gil_scoped_release unlocked;
      out = fut.get();
    }
    return outcome_to_python(std::move(out));
  });

  // Drops a reference on an engine thread; true when it had to be queued.
  m.def("drop_on_engine_thread", [](nb::handle obj) {
    auto ref = std::make_shared<PyRef>(PyRef::borrow(obj));
    bool queued = false;
    on_engine_thread([&] {
      // Another engine thread may drain the queue meanwhile: count what was queued.
      const std::size_t before = releases_queued();
      *ref = PyRef();
      queued = releases_queued() > before;
    });
    return queued;
  });
  m.def("pending_releases", [] { return pending_releases(); });

  m.def("log", &engine_log);
  // Whether the engine formats a record of `level` for `target` at all.
  m.def("enabled", [](int level, const std::string& target) {
    return lx_core::log::enabled(static_cast<lx_core::log::Level>(level), target);
  });
  m.def("log_from_engine_thread", [](int level, const std::string& target, const std::string& message) {
    on_engine_thread([&] { engine_log(level, target, message); });
  });
  // A record whose text is any bytes (not UTF-8 ones too), from an engine thread.
  m.def("log_bytes_from_engine_thread", [](int level, const std::string& target, nb::bytes message) {
    const std::string text(message.c_str(), message.size());
    on_engine_thread([&] { engine_log(level, target, text); });
  });
  // Keeps logging from an engine thread for `ms`; does not wait.
  m.def("log_in_background", [](int ms) {
    asio::post(lx_core::runtime::executor(), [ms] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < end) LX_INFO("orvane::testing", "background record");
    });
  });
  m.def("install_logging_bridge", &install_logging_bridge);
}

}  // namespace orvane::bindings::bridge
