#include "bridge/coroutine.hpp"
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

PyObject* function_for(const char* qualname) {
  static PyObject* make = nullptr;
  static std::map<std::string, PyObject*, std::less<>> made;  // kept for the life of the process
  if (auto it = made.find(qualname); it != made.end()) return it->second;
  if (make == nullptr) {
    nb::dict scope = run_source(kSource, "<orvane>", "orvane");
    make = nb::object(scope["coroutine_function"]).release().ptr();
  }
  nb::object fn = nb::handle(make)(qualname);
  return made.emplace(qualname, fn.release().ptr()).first->second;
}

}  // namespace

nb::object as_coroutine(nb::object awaitable, const char* qualname) {
  return nb::handle(function_for(qualname))(awaitable);
}

}  // namespace orvane::bindings::bridge
