#include "bridge/coroutine.hpp"
#include "bridge/at_import.hpp"
#include "bridge/source.hpp"

#include <map>
#include <string>

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {

// One coroutine function per name, made by `coroutine_function`.
constexpr const char* kSource = R"PY(
def coroutine_function(qualname):
    name = qualname.rpartition(".")[2]

    async def awaiting(awaitable):
        return await awaitable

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

nb::object as_coroutine(nb::object awaitable, const char* qualname) {
  return nb::handle(function_for(qualname))(awaitable);
}

}  // namespace orvane::bindings::bridge
