#include "bridge/coroutine.hpp"
#include "bridge/at_import.hpp"
#include "bridge/gil.hpp"
#include "bridge/signals.hpp"
#include "bridge/source.hpp"

#include <map>
#include <string>

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {

// One coroutine function per name, made by `coroutine_function`.
constexpr const char* kSource = R"PY(
import asyncio
import threading


async def _until_over(over):
    # Further cancels cannot make the call end sooner: they are taken, and
    # the one being delivered is raised once the call is over.
    while not over.done():
        try:
            await asyncio.shield(over)
        except asyncio.CancelledError:
            pass


class _SignalStop:
    """Ctrl-C or SIGTERM while the call runs cancels what it awaits (its
    engine work ends as on a cancel), and the call then raises
    KeyboardInterrupt. A second signal raises KeyboardInterrupt at once, in
    the main thread. Under asyncio.run, whose own SIGINT handler cancels its
    main task, the signals are left to it."""

    __slots__ = ("signalled", "_token", "_signals")

    def __init__(self, signals, awaitable):
        self.signalled = False
        self._signals = signals
        self._token = None
        if signals.runner_takes_sigint():
            return
        loop = asyncio.get_running_loop()
        on_main = threading.current_thread() is threading.main_thread()

        def cancel():
            if awaitable.cancel():
                self.signalled = True

        def on_signal(signum, frame):
            # A call already over has nothing left to cancel: the signal
            # is raised here, as Python's own handler would, rather than
            # lost.
            if self.signalled or awaitable.done():
                self.end()
                if on_main:
                    raise KeyboardInterrupt
                return
            try:
                loop.call_soon_threadsafe(cancel)
            except RuntimeError:
                pass  # the loop is closed: the call is over

        self._token = signals.add(loop, on_signal)

    def end(self):
        token, self._token = self._token, None
        if token is not None:
            self._signals.remove(token)


def coroutine_function(qualname, signals):
    name = qualname.rpartition(".")[2]

    async def awaiting(call, *args):
        awaitable = over = stop = None
        try:
            made = call(*args)
            if type(made) is tuple:
                awaitable, over = made
            else:
                awaitable = made
            del made
            if signals is not None and isinstance(awaitable, asyncio.Future):
                stop = _SignalStop(signals, awaitable)
            try:
                return await awaitable
            except asyncio.CancelledError:
                if over is not None:
                    await _until_over(over)
                if stop is not None and stop.signalled:
                    raise KeyboardInterrupt from None
                raise
        finally:
            if stop is not None:
                stop.end()
            # What the call raises carries this frame in its traceback: it
            # keeps neither the object nor the arguments.
            call = args = awaitable = over = stop = None

    awaiting.__code__ = awaiting.__code__.replace(co_name=name, co_qualname=qualname)
    awaiting.__name__ = name
    awaiting.__qualname__ = qualname
    return awaiting
)PY";

const MadeAtImport g_make{[] {
  nb::dict scope = run_source(kSource, "<orvane>", "orvane");
  return nb::object(scope["coroutine_function"]).release().ptr();
}};

PyObject* function_for(const char* qualname, bool stopped_by_signals) {
  static std::map<std::string, PyObject*, std::less<>> made;  // kept for the life of the process
  if (auto it = made.find(qualname); it != made.end()) return it->second;
  nb::object fn = g_make.get()(qualname, stopped_by_signals ? signal_owner() : nb::none());
  // Another thread may have made one while this one ran Python: the first
  // one made is kept.
  auto [it, added] = made.try_emplace(qualname, fn.ptr());
  if (added) (void)fn.release();
  return it->second;
}

}  // namespace

nb::object call_in_coroutine(const char* qualname, nb::handle call, nb::tuple args, bool stopped_by_signals) {
  nb::object all = bridge::own(PyTuple_New(PyTuple_GET_SIZE(args.ptr()) + 1));
  PyTuple_SET_ITEM(all.ptr(), 0, call.inc_ref().ptr());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
    PyTuple_SET_ITEM(all.ptr(), i + 1, nb::handle(PyTuple_GET_ITEM(args.ptr(), i)).inc_ref().ptr());
  return bridge::own(PyObject_CallObject(function_for(qualname, stopped_by_signals), all.ptr()));
}

}  // namespace orvane::bindings::bridge
