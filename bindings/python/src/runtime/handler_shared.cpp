// What every handler of one connected strategy shares: the loop and context
// they run on, the run's gate, the traders' port, and how a handler's
// KeyboardInterrupt or SystemExit stops the run.

#include <mutex>
#include <utility>

#include "lx_core/log/log.hpp"
#include "runtime/handler_calls.hpp"

namespace orvane::bindings::runtime {

using handler_detail::kRuntimeTarget;

nb::handle HandlerShared::raised_hook() const {
  if (!raised_hook_) {
    raised_hook_ = PyRef::of(nb::cpp_function([raised = raised_](nb::handle exception) {
      std::function<void()> stop;
      {
        std::lock_guard lock(raised->mutex);
        stop = raised->stop;
      }
      if (!stop) return false;
      if (!raised->exception) raised->exception = PyRef::borrow(exception);
      stop();
      return true;
    }));
  }
  return raised_hook_.handle();
}

void HandlerShared::set_stop(std::function<void()> stop) {
  std::lock_guard lock(raised_->mutex);
  raised_->stop = std::move(stop);
}

std::shared_ptr<const RunGate> HandlerShared::gate() const {
  std::lock_guard lock(mutex_);
  return gate_;
}

void HandlerShared::set_gate(std::shared_ptr<const RunGate> gate) {
  {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  placements_->restart();
}

BindingPtr HandlerShared::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

void HandlerShared::set_context(nb::handle context, nb::handle start_loop) {
  auto binding = std::make_shared<bridge::LoopBinding>();
  BindingPtr before = captured();
  if (before) binding->loop = PyRef::of(before->loop.object());
  if (before && !before->loop.handle().is(start_loop) && !bridge::loop_is_closed(*before) &&
      !nb::cast<bool>(before->loop.handle().attr("is_running")())) {
    LX_INFO(kRuntimeTarget,
            "connect() ran on another event loop, which runs no more; the run moves to the loop awaiting start()");
    binding->loop = PyRef::borrow(start_loop);
  }
  binding->context = PyRef::borrow(context);
  BindingPtr gone = binding;
  std::lock_guard lock(mutex_);
  captured_.swap(gone);  // `gone` is let go after the mutex
}

int HandlerShared::traverse(visitproc visit, void* arg) const {
  Py_VISIT(strategy_.handle().ptr());
  // A binding others share is theirs to visit too, except once the
  // interpreter has begun to end: no engine thread enters Python again, and
  // what it holds of the loop is never let go (gil.hpp). No other object
  // visits a binding, and no two records share one.
  const bool ending = !bridge::interpreter_alive();
  std::lock_guard lock(mutex_);
  for (const BindingPtr* binding : {&captured_, &current_}) {
    if (!*binding || (binding->use_count() != 1 && !ending)) continue;
    if (binding == &current_ && current_ == captured_) continue;
    Py_VISIT((*binding)->loop.handle().ptr());
    Py_VISIT((*binding)->context.handle().ptr());
  }
  return 0;
}

BindingPtr HandlerShared::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const RequestPort> HandlerShared::trader_port(const rt::StrategyRequestFn& fn) const {
  std::lock_guard lock(mutex_);
  if (!port_attached_) {
    port_attached_ = true;
    port_->attach(fn);
  }
  return port_;
}

void HandlerShared::cut_traders() const {
  std::lock_guard lock(mutex_);
  port_attached_ = true;  // nothing is attached once cut
  port_->cut();
}

void HandlerShared::set_current(BindingPtr binding) {
  std::lock_guard lock(mutex_);
  current_ = std::move(binding);
}

}  // namespace orvane::bindings::runtime
