/*
 * Binds a manager run to Python in two layers: synchronous functions that run under the
 * interpreter lock, checking arguments and claiming the slot, and asio coroutines that do the
 * engine's work. A successful connect leaves a ManagerLock in the object's slot, and the later
 * calls fetch it from there and take the runtime lock before they touch the core. connect has to
 * come first; set_param and retrieve_strategy_trader then need the lock free, while start holds it
 * until the run is over. connect, set_param and start reach Python as coroutines, while
 * retrieve_strategy_trader is a plain call that answers at once.
 */
#include "manager_runtime/manager_runtime.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nanobind/stl/string.h>

#include "bridge/at_import.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/future.hpp"
#include "bridge/signature.hpp"
#include "lx_core/log/log.hpp"
#include "models/record.hpp"
#include "models/types.hpp"
#include "orvane/manager_runtime/manager_runtime.hpp"
#include "runtime/driver.hpp"
#include "runtime/handler.hpp"
#include "runtime/protocol.hpp"
#include "runtime/request_port.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strategy_trader.hpp"

namespace nb = nanobind;

namespace orvane::bindings::manager_runtime {

namespace core = orvane::manager_runtime;
using bridge::BindingPtr;
using bridge::PyRef;
using runtime::HandlerShared;
using runtime::LockGuard;

namespace {

constexpr std::string_view kTarget = core::kLogTarget;
constexpr std::string_view kUtilsTarget = "orvane::utils";

// The core manager runtime behind the runtime lock's flag.
class ManagerLock : public runtime::TryLock {
 public:
  ManagerLock(std::shared_ptr<core::ManagerRuntime> core, std::shared_ptr<HandlerShared> handler)
      : core_(std::move(core)), handler_(std::move(handler)) {}
  // The ManagerRuntime is gone: the traders it handed out fail from now on
  // with "the run has ended", whatever keeps them, and its engine ends at
  // once with its connections and tasks.
  ~ManagerLock() override {
    // The traders are cut before the engine is ended, so a call made through one of them while the
    // engine goes down already finds the run over. Both members are still alive here, since
    // members are destroyed after the destructor's body.
    handler_->cut_traders();
    core_->strategy_request_fn().end_engine();
  }
  const std::shared_ptr<core::ManagerRuntime>& core() const noexcept { return core_; }
  const std::shared_ptr<HandlerShared>& handler() const noexcept { return handler_; }

 private:
  std::shared_ptr<core::ManagerRuntime> core_;
  std::shared_ptr<HandlerShared> handler_;
};

using Slot = runtime::RuntimeSlot<ManagerLock>;

// The slot is shared, not held by value, because a connect under way keeps its own reference: if
// Python drops the object meanwhile, connect_body still has a slot to report to.
struct PyManagerRuntime {
  std::shared_ptr<Slot> slot = std::make_shared<Slot>("ManagerRuntime");
};

// All parameters are taken by value, so they live in the coroutine's frame across the suspension.
// ConnectEnd refers to *slot, and it is destroyed before the parameters are, so that reference
// holds to the end.
boost::asio::awaitable<void> connect_body(core::ManagerRuntimeConfig config, core::ManagerRuntimeHandler handler,
                                          std::shared_ptr<HandlerShared> shared, std::shared_ptr<Slot> slot) {
  // A failed or cancelled connect leaves the slot for a later connect.
  Slot::ConnectEnd ended{*slot, nullptr};
  core::ManagerRuntimeOptions options;
  options.watch_stop_signals = false;  // watched through the event loop
  options.request_timeout = runtime::request_timeout();
  // Taken before config is moved into create; the failure branch below still needs it to label its
  // log line.
  auto label = core::run_label(config);
  auto made = co_await core::ManagerRuntime::create(std::move(config), std::move(handler), std::move(options));
  // The scope is opened only here, after the co_await, and so is not held across a suspension.
  // fail_logged has to leave by an exception, since the code after this branch takes made's value
  // unconditionally.
  if (!made) {
    const lx_core::log::RunScope scope(std::move(label));
    runtime::fail_logged("Failed to create a runtime: " + made.error().to_string());
  }
  // The one place where made becomes non-null. Every earlier exit, by error or by cancellation,
  // lets ConnectEnd finish with null, which is how it tells a failed connect from a good one.
  ended.made = std::make_shared<ManagerLock>(std::move(made).value(), std::move(shared));
}

// Arguments are checked before begin_connect, so a wrong config or handler raises without touching
// the slot and connect can be called again with better ones.
nb::object connect(PyManagerRuntime& self, nb::handle config, nb::handle py_handler) {
  auto* cls = models::RecordSlot<models::ManagerRuntimeConfig>::cls;
  // An instance of a subclass passes. A class that is not registered yet counts as a wrong type,
  // and that test must come first because the type pointer is read through cls.
  if (cls == nullptr || cls->type == nullptr || !PyObject_TypeCheck(config.ptr(), cls->type)) {
    models::set_wrong_type(config.ptr(), "ManagerRuntimeConfig");
    models::add_argument_name("config");
    throw nb::python_error();
  }
  // This cast is valid only because of the type check above.
  const auto& value = reinterpret_cast<models::PyRecord<models::ManagerRuntimeConfig>*>(config.ptr())->value;
  // Copied field by field, so the coroutine never reads the Python object, which it could not do
  // without the interpreter lock. A field added to the config has to be added here too, or it
  // would keep its default.
  core::ManagerRuntimeConfig copy{value.exchange_keys_path, value.active_order_interval};
  const std::string fault = runtime::check_handler_object(py_handler, runtime::manager_handlers(), runtime::kManagerRun,
                                                          "a manager run", "orvane.manager_runtime.ManagerHandler");
  if (!fault.empty()) {
    PyErr_SetString(PyExc_TypeError, fault.c_str());
    throw nb::python_error();
  }
  // The connect's lines, and what it starts, are the manager's, as are its
  // handlers' failures and its traders' calls.
  auto label = core::run_label(copy);
  const lx_core::log::RunScope scope(label);
  // Comes before begin_connect: should this throw, the slot has not been claimed.
  BindingPtr captured = bridge::capture_running_loop();
  self.slot->begin_connect();
  auto shared = std::make_shared<HandlerShared>(PyRef::borrow(py_handler), captured, std::move(label));
  core::ManagerRuntimeHandler handler = runtime::make_manager_handler(shared);
  LX_DEBUG(kTarget, "Hooked the Python handler object to the manager runtime handler");
  // Calling connect_body only builds the awaitable; asio starts it when it is awaited, so
  // ConnectEnd does not exist until then. An awaitable can be moved but not copied, hence the
  // shared_ptr, which lets the callable below be copied. It is moved out on the first call, so the
  // callable serves for one connect.
  auto body = std::make_shared<boost::asio::awaitable<void>>(
      connect_body(std::move(copy), std::move(handler), std::move(shared), self.slot));
  nb::object over;
  nb::object future = bridge::spawn_for_python([body](const BindingPtr&) { return std::move(*body); },
                                               [](auto&&...) { return nb::none(); }, &over);
  return nb::make_tuple(future, over);
}

boost::asio::awaitable<void> set_param_body(std::shared_ptr<ManagerLock> lock, BindingPtr binding,
                                            std::string identifier, std::string value) {
  // The guard is a local of the coroutine and stays held across the co_await. While a handler's
  // set_param is still waiting on something, a start or retrieve_strategy_trader is therefore
  // refused.
  LockGuard guard = runtime::take_runtime_lock(lock, "ManagerRuntime", "set_param");
  // Set under the guard, as in start_body, so a run and a parameter call cannot replace each
  // other's binding.
  lock->handler()->set_current(binding);
  // A failing handler is reported by the call itself; the outcome is not
  // Python's business here.
  (void)co_await runtime::call_set_param(lock->handler(), std::move(identifier), std::move(value));
}

nb::object set_param(PyManagerRuntime& self, nb::handle identifier, nb::handle value) {
  runtime::check_str(identifier, "identifier");
  runtime::check_str(value, "value");
  auto lock = self.slot->require("set_param");
  const lx_core::log::RunScope scope(lock->handler()->run());
  // Converted to C++ strings while the interpreter lock is held; the coroutine then carries no
  // Python objects for its arguments.
  std::string id = nb::cast<std::string>(nb::str(identifier));
  std::string val = nb::cast<std::string>(nb::str(value));
  nb::object over;
  nb::object future = bridge::spawn_for_python(
      [lock, id, val](const BindingPtr& binding) { return set_param_body(lock, binding, id, val); },
      [](auto&&...) { return nb::none(); }, &over);
  return nb::make_tuple(future, over);
}

boost::asio::awaitable<runtime::RunOutcome> start_body(std::shared_ptr<ManagerLock> lock, BindingPtr binding,
                                                                std::shared_ptr<const runtime::RunGate> gate,
                                                                lx_core::sync::OneShotReceiver<lx_core::Unit> stop) {
  // Declared before the guard so that it is destroyed after it: the runtime lock is given back
  // first, then RunEnd does its work. It stays empty until the lock is taken, so a refused start
  // ends no run.
  std::optional<runtime::RunEnd> end;
  std::string refusal;
  LockGuard guard = runtime::try_runtime_lock(lock, "ManagerRuntime", "start", &refusal);
  // Example: a set_param is still awaiting its handler and holds the lock. start has already
  // marked the slot through begin_start, so undo_start takes the mark back before the refusal is
  // thrown.
  if (!guard) {
    // Nothing ran: start() may be called again.
    lock->undo_start();
    throw std::runtime_error(refusal);
  }
  end.emplace(lock->handler());
  lock->handler()->set_current(binding);
  lock->handler()->set_gate(std::move(gate));
  // A cancel stops the run and waits for its end, as the Runtime's does.
  // Built apart from the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  auto run = runtime::run_until_stopped(lock->core()->start(), std::move(stop));
  runtime::RunOutcome outcome = co_await std::move(run);
  co_return outcome;
}

nb::object start(PyManagerRuntime& self) {
  auto lock = self.slot->begin_start();
  const lx_core::log::RunScope scope(lock->handler()->run());
  nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  // The handlers run in the context of the code awaiting start().
  lock->handler()->set_context(nb::module_::import_("contextvars").attr("copy_context")(), loop);
  // No handler of the run begins once start() is done.
  auto gate = std::make_shared<runtime::RunGate>();
  // The stop has two ends: stopped goes to the engine's coroutine, and stop_engine goes to the
  // gate's future, which uses it when start() is cancelled.
  runtime::RunStop stop = runtime::make_run_stop();
  nb::object future = bridge::spawn_for_python(
      [lock, gate, stopped = std::move(stop.stopped)](const BindingPtr& binding) {
        // The captured lock keeps the ManagerLock alive for the run. Without it, dropping the
        // Python object midway could run the destructor, which ends the engine.
        return start_body(lock, binding, gate, stopped);
      },
      [handler = std::weak_ptr<runtime::HandlerShared>(lock->handler())](runtime::RunOutcome outcome) {
        return runtime::run_outcome_to_py(std::move(outcome), handler);
      });
  // Weak, so the signal watcher does not prolong the core's life; a signal that arrives after the
  // core has gone does nothing.
  std::weak_ptr<core::ManagerRuntime> weak = lock->core();
  // A cancelled start() is done once the run has ended and given the
  // runtime back. The manager's run calls no on_shutdown.
  return runtime::watch_signals_while(loop, gate->future_of(future, {}, std::move(stop.stop_engine)), [weak](int signum) {
    if (auto c = weak.lock()) c->interrupt(signum);
  });
}

nb::object retrieve_strategy_trader(PyManagerRuntime& self) {
  auto lock = self.slot->require("retrieve_strategy_trader");
  const lx_core::log::RunScope scope(lock->handler()->run());
  orvane::runtime::StrategyRequestFn fn;
  {
    // Tried, not waited for: during a run start_body holds the lock, so this call raises the
    // refusal. A strategy trader has to be fetched before start or after the run. The guard covers
    // only the copy of the request function and is released before the trader is built.
    std::string refusal;
    LockGuard guard = runtime::try_runtime_lock(lock, "ManagerRuntime", "retrieve_strategy_trader", &refusal);
    if (!guard) runtime::raise_exception(refusal);
    fn = lock->core()->strategy_request_fn();
  }
  return runtime::make_strategy_trader_over(lock->handler()->trader_port(fn), lock->handler()->placements());
}

// The work of each method, run by its coroutine when it first runs.
const bridge::MadeAtImport g_connect{[] {
  // release() hands over the reference as a raw pointer, so the function outlives the temporary
  // that made it.
  return nb::cpp_function([](PyManagerRuntime& self, nb::handle config, nb::handle handler) {
           return connect(self, config, handler);
         }).release().ptr();
}};
const bridge::MadeAtImport g_start_run{
    [] { return nb::cpp_function([](PyManagerRuntime& self) { return start(self); }).release().ptr(); }};
const bridge::MadeAtImport g_set_param{[] {
  return nb::cpp_function([](PyManagerRuntime& self, nb::handle identifier, nb::handle value) {
           return set_param(self, identifier, value);
         }).release().ptr();
}};

}  // namespace

void init_manager_runtime_module(nb::handle module) {
  // Each method returns a coroutine whose work begins when it first runs.
  nb::class_<PyManagerRuntime>(module, "ManagerRuntime",
                               "Runs a manager strategy over the exchange accounts of an exchange-keys file.",
                               nb::type_slots(runtime::runtime_gc_slots<PyManagerRuntime>), nb::is_weak_referenceable())
      .def(nb::init<>(), "An unconnected manager runtime.")
      .def(
          "connect",
          [](PyManagerRuntime& self, nb::handle config, nb::handle py_handler) {
            // nb::find gives the Python object that already wraps self, and the tuple keeps it
            // alive until the coroutine runs. Since connect's checks run inside the coroutine, a
            // wrong config raises when it is awaited, not at the call.
            return bridge::call_in_coroutine("ManagerRuntime.connect", g_connect.get(),
                                             nb::make_tuple(nb::find(&self), config, py_handler), true);
          },
          nb::arg("config"), nb::arg("py_handler"),
          nb::sig("def connect(self, config: orvane.models.ManagerRuntimeConfig, py_handler: ManagerHandler) -> "
                  "collections.abc.Coroutine[typing.Any, typing.Any, None]"),
          "Builds the manager runtime of `config` for the handler object; connecting twice fails.")
      .def(
          "set_param",
          [](PyManagerRuntime& self, nb::handle identifier, nb::handle value) {
            return bridge::call_in_coroutine("ManagerRuntime.set_param", g_set_param.get(),
                                             nb::make_tuple(nb::find(&self), identifier, value));
          },
          nb::arg("identifier"), nb::arg("value"),
          nb::sig("def set_param(self, identifier: str, value: str) -> "
                  "collections.abc.Coroutine[typing.Any, typing.Any, None]"),
          "Passes a parameter to the handler's set_param method.")
      .def(
          "start",
          [](PyManagerRuntime& self) {
            return bridge::call_in_coroutine("ManagerRuntime.start", g_start_run.get(),
                                             nb::make_tuple(nb::find(&self)));
          },
          nb::sig("def start(self) -> collections.abc.Coroutine[typing.Any, typing.Any, orvane.models.Performance]"),
          "Performs the run until it ends or Ctrl-C or SIGTERM stops it, and returns its Performance.")
      .def("retrieve_strategy_trader", &retrieve_strategy_trader,
           nb::sig("def retrieve_strategy_trader(self) -> orvane.runtime.StrategyTrader"),
           "A new StrategyTrader acting on the manager's exchange accounts.");
  module.attr("ManagerRuntime").attr("__module__") = "orvane.manager_runtime";
  static constexpr runtime::ProtocolClass kProtocols[] = {
      {"ManagerHandler", nullptr, runtime::kManagerRun,
       "The handlers a ManagerRuntime calls on its handler object by name, with positional arguments (set_param "
       "is optional)."},
  };
  // Public names left in the module here end up in its __all__, which finish_submodules collects
  // later from the names without a leading underscore.
  runtime::add_protocols(module, "orvane.manager_runtime", runtime::manager_handlers(), kProtocols);
  bridge::give_signatures(module.attr("ManagerRuntime"));
}

}  // namespace orvane::bindings::manager_runtime
