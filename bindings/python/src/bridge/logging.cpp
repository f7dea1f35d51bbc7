#include "bridge/logging.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The engine's own trees: the only targets whose records reach Python.
constexpr std::array<std::string_view, 4> kRoots{"orvane", "lx_core", "lx_exchanges", "exchanges_ws"};

// The engine level a target is let through at when its Python logger takes
// `python_level` and above: a record is formatted only for a logger that
// takes it (the filter is made anew at each change of Python's levels, see
// watch_logging_configuration). An info line of each REST request and reply,
// say, costs nothing where INFO is not shown.
lxlog::Level engine_level(int python_level) noexcept {
  if (python_level <= 5) return lxlog::Level::Trace;
  if (python_level <= 10) return lxlog::Level::Debug;
  if (python_level <= 20) return lxlog::Level::Info;
  if (python_level <= 30) return lxlog::Level::Warn;
  if (python_level <= 40) return lxlog::Level::Error;
  return lxlog::Level::Off;
}

std::string target_name(std::string_view logger) {
  std::string out;
  out.reserve(logger.size() + 8);
  for (const char c : logger) {
    if (c == '.') {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

// With the lock held: the engine's filter made from Python's logging levels.
// A rule for each tree, and one for each existing logger below it whose
// level differs from what the rules of its ancestors give (the filter takes
// the longest matching rule).
void refresh_filter() {
  nb::module_ logging = nb::module_::import_("logging");
  nb::handle manager = logging.attr("Logger").attr("manager");
  const int disabled = nb::cast<int>(manager.attr("disable"));
  const auto level_of = [&](nb::handle logger) {
    return engine_level(std::max(nb::cast<int>(logger.attr("getEffectiveLevel")()), disabled + 1));
  };
  lxlog::Filter filter{lxlog::Level::Off, {}};
  for (const auto root : kRoots)
    filter.rules.emplace_back(std::string(root), level_of(logging.attr("getLogger")(nb::str(root.data(), root.size()))));
  std::vector<std::pair<std::string, nb::object>> below;
  nb::handle logger_type = logging.attr("Logger");
  for (auto [name, logger] : nb::borrow<nb::dict>(manager.attr("loggerDict"))) {
    if (!nb::isinstance<nb::str>(name) || !PyObject_IsInstance(logger.ptr(), logger_type.ptr())) continue;
    std::string text = nb::cast<std::string>(name);
    for (const auto root : kRoots) {
      if (text.size() > root.size() && text.compare(0, root.size(), root) == 0 && text[root.size()] == '.') {
        below.emplace_back(std::move(text), nb::borrow(logger));
        break;
      }
    }
  }
  // Ancestors first.
  std::sort(below.begin(), below.end(), [](const auto& a, const auto& b) {
    const auto depth = [](const std::string& n) { return std::count(n.begin(), n.end(), '.'); };
    return depth(a.first) != depth(b.first) ? depth(a.first) < depth(b.first) : a.first < b.first;
  });
  for (const auto& [name, logger] : below) {
    std::string target = target_name(name);
    const lxlog::Level own = level_of(logger);
    if (own != lxlog::level_for(filter, target)) filter.rules.emplace_back(std::move(target), own);
  }
  lxlog::set_filter(std::move(filter));
}

// A failure of the bridge itself, told once as an unraisable exception
// (sys.unraisablehook): a record is never dropped without a word, and the
// code that logs never fails for it. With the lock held.
void tell_unraisable(nb::python_error& e) { e.discard_as_unraisable("orvane logging bridge"); }

void tell_unraisable(const char* what) {
  PyErr_SetString(PyExc_RuntimeError, what);
  nb::python_error e;
  tell_unraisable(e);
}

// Wraps logging.Manager._clear_cache (orvane._bridge.logging) so that each
// call starts a new generation and makes the engine's filter anew. Without
// that method nothing is remembered, and debug records never pass.
void watch_logging_configuration() {
  nb::object bump = nb::cpp_function([] {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    // A filter that cannot be made keeps the last one; a change of levels
    // must never fail.
    try {
      refresh_filter();
    } catch (nb::python_error& e) {
      tell_unraisable(e);
    } catch (const std::exception& e) {
      tell_unraisable((std::string("the engine's log filter could not be made anew: ") + e.what()).c_str());
    } catch (...) {
      tell_unraisable("the engine's log filter could not be made anew");
    }
  });
  nb::object watch = nb::module_::import_("orvane._bridge.logging").attr("watch");
  if (!nb::cast<bool>(watch(bump))) return;
  g_generation.store(1, std::memory_order_release);
}

// With the lock held: `bytes` as a str, each byte of them that is not UTF-8
// written as its escape (\xff), so that no record is lost for its text.
nb::str text_of(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
  if (text == nullptr) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

// The exception the record being written on this thread carries, if any.
thread_local PyObject* t_exception = nullptr;

// With the lock held: exc_info for `exception` ((type, value, traceback)),
// or None.
nb::object exc_info_of(PyObject* exception) {
  if (exception == nullptr || exception == Py_None) return nb::none();
  nb::handle e(exception);
  return nb::make_tuple(e.type(), e, nb::getattr(e, "__traceback__", nb::none()));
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
                                                text_of(record.file != nullptr ? record.file : ""), record.line,
                                                text_of(record.message), nb::tuple(), exc_info_of(t_exception));
    // The run it is of, for a filter to route runs apart (None outside a run).
    made.attr("orvane_run") = record.run.empty() ? nb::object(nb::none()) : nb::object(text_of(record.run));
    logger.attr("handle")(made);
  } catch (nb::python_error& e) {
    tell_unraisable(e);
  } catch (const std::exception& e) {
    tell_unraisable((std::string("a record could not be delivered to logging: ") + e.what()).c_str());
  } catch (...) {
    tell_unraisable("a record could not be delivered to logging");
  }
}

}  // namespace

RecordException::RecordException(PyObject* exception) noexcept : before_(t_exception) { t_exception = exception; }

RecordException::~RecordException() { t_exception = before_; }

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
  lxlog::Filter filter{lxlog::Level::Off, {}};
  for (const auto root : kRoots) filter.rules.emplace_back(std::string(root), lxlog::Level::Info);
  lxlog::set_filter(std::move(filter));
  watch_logging_configuration();
  if (g_generation.load(std::memory_order_acquire) != 0) refresh_filter();
}

}  // namespace orvane::bindings
