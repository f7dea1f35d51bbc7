/*
 * Exposes the backtest driver to Python and holds the Python functions that make, await and watch
 * its tasks. init_driver has to come first, since start_backtest_task and watch_signals_while call
 * through the stored pointers without testing them. A backtest goes from its lock to a driver
 * object, then to the task built around it, and the caller gets what `start` makes of that task.
 * Shutdown takes a separate path, as a coroutine on the engine's executor.
 */
#include "runtime/driver.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/future.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/labelled.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "runtime/backtest_driver.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace {

PyObject* g_start = nullptr;         // `start`, which awaits drive's task
PyObject* g_play = nullptr;          // `play`, which makes the task of `drive`
PyObject* g_watch_future = nullptr;  // `watch_future`

}  // namespace

void init_driver(nb::handle runtime_module) {
  // What the playback logs is its run's: each step the task takes opens the
  // run's scope (once per turn of the loop, not per row).
  using lx_core::log::RunScope;
  nb::class_<BacktestDriver>(runtime_module, "_BacktestDriver")
      .def("begin",
           [](BacktestDriver& d) {
             RunScope scope(d.run());
             d.begin();
           })
      .def(
          "advance",
          [](BacktestDriver& d, nb::handle outcome) {
            RunScope scope(d.run());
            return d.advance(outcome);
          },
          nb::arg("outcome").none())
      .def("result",
           [](BacktestDriver& d) {
             RunScope scope(d.run());
             return d.result();
           })
      .def("interrupt", &BacktestDriver::interrupt, nb::arg("signum"))
      .def("interrupted", &BacktestDriver::interrupted)
      .def("raised", &BacktestDriver::raised)
      .def("cancel",
           [](BacktestDriver& d) {
             RunScope scope(d.run());
             d.cancel();
           })
      .def("cancel_stopped", &BacktestDriver::cancel_stopped)
      .def("cancelled",
           [](BacktestDriver& d) {
             RunScope scope(d.run());
             d.cancelled();
           })
      .def("close", [](BacktestDriver& d) {
        RunScope scope(d.run());
        d.close();
      });
  // The three pointers are filled together, so one test covers them all, and a later call keeps
  // the references already held.
  if (g_play == nullptr) {
    nb::module_ scope = nb::module_::import_("orvane._runtime.driver");
    scope.attr("_hold") = bridge::task_holder();
    // release() leaves the reference without a C++ owner, so no static destructor touches Python
    // after the interpreter has ended.
    g_start = nb::object(scope.attr("start")).release().ptr();
    g_play = nb::object(scope.attr("play")).release().ptr();
    g_watch_future = nb::object(scope.attr("watch_future")).release().ptr();
  }
}

nb::object start_backtest_task(std::shared_ptr<RuntimeLock> lock, nb::handle loop, nb::handle context) {
  // Python owns the driver from here and deletes it with its last reference; the driver in turn
  // shares ownership of the lock.
  nb::object driver = nb::cast(new BacktestDriver(std::move(lock)), nb::rv_policy::take_ownership);
  nb::object task = nb::handle(g_play)(driver, loop, context);
  bridge::close_at_exit(task);
  return nb::handle(g_start)(task);
}

void spawn_shutdown(std::shared_ptr<orvane::runtime::Runtime> core) {
  // The runtime is passed as a parameter, not captured: the lambda is a temporary gone after this
  // statement, while a parameter lives in the coroutine's frame until shutdown() has finished.
  boost::asio::co_spawn(
      lx_core::runtime::carrying_run(lx_core::runtime::executor()),
      [](std::shared_ptr<orvane::runtime::Runtime> ending) -> boost::asio::awaitable<void> {
        (void)co_await ending->shutdown();
      }(std::move(core)),
      boost::asio::detached);
}

nb::object watch_signals_while(nb::handle loop, nb::object future, std::function<void(int)> on_signal) {
  nb::object callback = nb::cpp_function(std::move(on_signal));
  return nb::handle(g_watch_future)(loop, future, callback);
}

}  // namespace orvane::bindings::runtime
