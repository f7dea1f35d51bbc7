#include "logging_bridge.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/gil.hpp"
#include "bridge/source.hpp"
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

// What Python's loggers let through, known without the interpreter lock:
// per target, the lowest level its logger takes, as of a generation of the
// logging configuration. Python drops its own cache of these answers
// (Manager._clear_cache) whenever a level changes or logging.disable is
// called; the bridge wraps that method to start a new generation, so a
// record its logger would drop is dropped on the engine's thread without
// taking the lock. A logger's `disabled` flag is not remembered: such
// records are refused by Python itself, under the lock.
std::atomic<std::uint64_t> g_generation{0};  // 0: nothing is remembered

struct Threshold {
  std::uint64_t generation = 0;
  int lowest = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

std::mutex g_threshold_mutex;
std::unordered_map<std::string, Threshold, TextHash, std::equal_to<>>& thresholds() {
  static auto* const map = new std::unordered_map<std::string, Threshold, TextHash, std::equal_to<>>();
  return *map;
}

// True when the target's logger is known to drop records of `level`.
bool known_dropped(std::string_view target, int level) {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (generation == 0) return false;
  std::lock_guard lock(g_threshold_mutex);
  auto& map = thresholds();
  auto it = map.find(target);
  return it != map.end() && it->second.generation == generation && level < it->second.lowest;
}

// With the lock held: remembers what the logger takes, as of `generation`.
void remember(std::string_view target, nb::handle logger, std::uint64_t generation) {
  if (generation == 0) return;
  const int effective = nb::cast<int>(logger.attr("getEffectiveLevel")());
  const int disabled = nb::cast<int>(logger.attr("manager").attr("disable"));
  std::lock_guard lock(g_threshold_mutex);
  thresholds()[std::string(target)] = Threshold{generation, std::max(effective, disabled + 1)};
}

constexpr const char* kWatchSource = R"PY(
_original = Manager._clear_cache
def _clear_cache(self):
    try:
        _original(self)
    finally:
        bump()
Manager._clear_cache = _clear_cache
)PY";

// Wraps logging.Manager._clear_cache so that each call starts a new
// generation. Without that method nothing is remembered.
void watch_logging_configuration() {
  nb::object manager = nb::module_::import_("logging").attr("Manager");
  if (!nb::hasattr(manager, "_clear_cache")) return;
  nb::object bump = nb::cpp_function([] { g_generation.fetch_add(1, std::memory_order_acq_rel); });
  nb::dict given;
  given["Manager"] = manager;
  given["bump"] = bump;
  (void)bridge::run_source(kWatchSource, "<orvane logging bridge>", "orvane._logging", std::move(given));
  g_generation.store(1, std::memory_order_release);
}

void deliver(const lxlog::Record& record) {
  // Records written without the facade's check are filtered here too.
  if (!lxlog::enabled(record.level, record.target)) return;
  const int level = python_level(static_cast<int>(record.level));
  if (known_dropped(record.target, level)) return;
  bridge::GilGuard gil;
  if (!gil) return;  // the interpreter is shutting down
  try {
    nb::handle logger = logger_for(record.target);
    const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    // Asked every time it is not known: Python caches the answer itself and
    // forgets it when the logging configuration changes.
    if (!nb::cast<bool>(logger.attr("isEnabledFor")(level))) {
      remember(record.target, logger, generation);
      return;
    }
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
  watch_logging_configuration();
  lxlog::set_filter(lxlog::Filter{lxlog::Level::Off,
                              {{"orvane", lxlog::Level::Info},
                               {"lx_core", lxlog::Level::Info},
                               {"lx_exchanges", lxlog::Level::Info},
                               {"exchanges_ws", lxlog::Level::Info}}});
}

}  // namespace orvane::bindings
