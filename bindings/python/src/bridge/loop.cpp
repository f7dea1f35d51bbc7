#include "bridge/loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lx_core/log/log.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {
constexpr const char* kTarget = "orvane::bridge";
}

BindingPtr capture_running_loop() {
  nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  nb::object context = nb::module_::import_("contextvars").attr("copy_context")();
  auto b = std::make_shared<LoopBinding>();
  b->loop = PyRef::of(std::move(loop));
  b->context = PyRef::of(std::move(context));
  return b;
}

bool loop_is_closed(const LoopBinding& binding) {
  return nb::cast<bool>(binding.loop.handle().attr("is_closed")());
}

BindingPtr resolve_loop(const BindingPtr& captured, const BindingPtr& current) {
  if (captured && !loop_is_closed(*captured)) return captured;
  BindingPtr fallback;
  if (current && current != captured && !loop_is_closed(*current)) {
    fallback = current;
  } else {
    fallback = capture_running_loop();  // raises when this thread runs no loop
  }
  if (captured && !captured->warned_closed.exchange(true)) {
    // Each call run by asyncio.run of its own (a notebook's cells) is a
    // use the calls allow, not a fault: said, not warned of.
    LX_INFO(kTarget, "The captured event loop is closed; falling back to the current event loop");
  }
  return fallback;
}

std::shared_ptr<LoopWakeup> LoopWakeup::make() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<LoopWakeup>(fd);
}

LoopWakeup::~LoopWakeup() { ::close(fd_); }

void LoopWakeup::wake() const noexcept {
  // Fails otherwise only with the counter at its maximum, when a wake-up is
  // pending anyway.
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void LoopWakeup::take() const noexcept {
  std::uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace orvane::bindings::bridge
