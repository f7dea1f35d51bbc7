#include "logging_bridge.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <unordered_map>

#include "bridge/gil.hpp"
#include "lx_core/log/log.hpp"

namespace nb = nanobind;
namespace lxlog = lx_core::log;

namespace orvane::bindings {

namespace {

std::string logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

// Python loggers by target, looked up once. Only touched with the interpreter
// lock held; the loggers live as long as the interpreter (logging keeps them).
std::unordered_map<std::string, PyObject*>& logger_cache() {
  static auto* const cache = new std::unordered_map<std::string, PyObject*>();
  return *cache;
}

nb::handle logger_for(std::string_view target) {
  auto& cache = logger_cache();
  auto it = cache.find(std::string(target));
  if (it != cache.end()) return it->second;
  nb::object logger = nb::module_::import_("logging").attr("getLogger")(logger_name(target));
  return cache.emplace(std::string(target), logger.release().ptr()).first->second;
}

void deliver(const lxlog::Record& record) {
  // Records written without the facade's check are filtered here too.
  if (!lxlog::enabled(record.level, record.target)) return;
  bridge::GilGuard gil;
  if (!gil) return;  // the interpreter is shutting down
  try {
    nb::handle logger = logger_for(record.target);
    const int level = python_level(static_cast<int>(record.level));
    // Asked every time: Python caches the answer itself and forgets it when
    // the logging configuration changes.
    if (!nb::cast<bool>(logger.attr("isEnabledFor")(level))) return;
    nb::object made = logger.attr("makeRecord")(logger.attr("name"), level,
                                                record.file != nullptr ? record.file : "", record.line,
                                                nb::str(record.message.data(), record.message.size()),
                                                nb::tuple(), nb::none());
    logger.attr("handle")(made);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("orvane logging bridge");
  } catch (...) {
    // A record that cannot be delivered is dropped; logging must never fail
    // the code that logs.
  }
}

}  // namespace

int python_level(int engine_level) noexcept {
  switch (static_cast<lxlog::Level>(engine_level)) {
    case lxlog::Level::Error: return 40;
    case lxlog::Level::Warn: return 30;
    case lxlog::Level::Info: return 20;
    case lxlog::Level::Debug: return 10;
    case lxlog::Level::Trace: return 5;
    case lxlog::Level::Off: break;
  }
  return 0;
}

void install_logging_bridge() {
  nb::module_::import_("logging");
  if (!lxlog::try_set_sink(&deliver)) {
    throw nb::import_error("installing the logging bridge failed: a logger is already installed");
  }
  lxlog::set_filter(lxlog::Filter{lxlog::Level::Off,
                              {{"orvane", lxlog::Level::Info},
                               {"lx_core", lxlog::Level::Info},
                               {"lx_exchanges", lxlog::Level::Info},
                               {"exchanges_ws", lxlog::Level::Info}}});
}

}  // namespace orvane::bindings
