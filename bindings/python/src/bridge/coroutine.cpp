#include "bridge/coroutine.hpp"
#include "bridge/at_import.hpp"
#include "bridge/gil.hpp"
#include "bridge/source.hpp"

#include <map>
#include <string>

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {

// One coroutine function per name, made by `coroutine_function`.
constexpr const char* kSource = R"PY(
import asyncio


async def _until_over(over):
    # Further cancels cannot make the call end sooner: they are taken, and
    # the one being delivered is raised once the call is over.
    while not over.done():
        try:
            await asyncio.shield(over)
        except asyncio.CancelledError:
            pass


def coroutine_function(qualname):
    name = qualname.rpartition(".")[2]

    async def awaiting(call, *args):
        awaitable = over = None
        try:
            made = call(*args)
            if type(made) is tuple:
                awaitable, over = made
            else:
                awaitable = made
            del made
            try:
                return await awaitable
            except asyncio.CancelledError:
                if over is not None:
                    await _until_over(over)
                raise
        finally:
            # What the call raises carries this frame in its traceback: it
            # keeps neither the object nor the arguments.
            call = args = awaitable = over = None

    awaiting.__code__ = awaiting.__code__.replace(co_name=name, co_qualname=qualname)
    awaiting.__name__ = name
    awaiting.__qualname__ = qualname
    return awaiting
)PY";

const MadeAtImport g_make{[] {
  nb::dict scope = run_source(kSource, "<orvane>", "orvane");
  return nb::object(scope["coroutine_function"]).release().ptr();
}};

PyObject* function_for(const char* qualname) {
  static std::map<std::string, PyObject*, std::less<>> made;  // kept for the life of the process
  if (auto it = made.find(qualname); it != made.end()) return it->second;
  nb::object fn = g_make.get()(qualname);
  // Another thread may have made one while this one ran Python: the first
  // one made is kept.
  auto [it, added] = made.try_emplace(qualname, fn.ptr());
  if (added) (void)fn.release();
  return it->second;
}

}  // namespace

nb::object call_in_coroutine(const char* qualname, nb::handle call, nb::tuple args) {
  nb::object all = bridge::own(PyTuple_New(PyTuple_GET_SIZE(args.ptr()) + 1));
  PyTuple_SET_ITEM(all.ptr(), 0, call.inc_ref().ptr());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
    PyTuple_SET_ITEM(all.ptr(), i + 1, nb::handle(PyTuple_GET_ITEM(args.ptr(), i)).inc_ref().ptr());
  return bridge::own(PyObject_CallObject(function_for(qualname), all.ptr()));
}

}  // namespace orvane::bindings::bridge
