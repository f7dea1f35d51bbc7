/*
 * Turns the failures of Python handlers into log lines and into the exception a run ends with. A
 * failure that ends the run is stored by report, and raise_run_error later attaches it as the
 * cause; any other is logged when its text is new and counted when it repeats. flush tells the
 * counts still owed and starts afresh. One mutex guards the counts and the stored exception, while
 * tracebacks are formatted and lines logged outside it.
 */
#include "runtime/failures.hpp"

#include <atomic>
#include <vector>

#include <nanobind/stl/string.h>

#include "bridge/at_import.hpp"
#include "bridge/logging.hpp"
#include "lx_core/log/held.hpp"
#include "lx_core/log/log.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace {

constexpr std::string_view kUtilsTarget = "orvane::utils";

// Shared by all instances: advance_clock shifts the time that every HandlerFailures reads.
std::atomic<std::int64_t> g_clock_offset_ms{0};

// With the lock held: the traceback of `exception`, or "" when it has none.
std::string traceback_of(nb::handle exception) {
  if (!exception.is_valid() || exception.is_none() || nb::getattr(exception, "__traceback__", nb::none()).is_none())
    return {};
  try {
    nb::object lines = nb::module_::import_("traceback").attr("format_exception")(exception);
    std::string text = nb::cast<std::string>(nb::str("").attr("join")(lines));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (nb::python_error&) {
    // Catching here takes the error out of Python's state, so a traceback that can't be formatted
    // is left out and the failure itself is still reported.
    return {};
  }
}

std::string times(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " more time" : " more times"); }

// What a count line says of the failures it counts: their text, or that
// they are those past the texts logged each on its own.
std::string counted(const std::string& text) {
  return text.empty() ? ", with texts other than the " + std::to_string(HandlerFailures::kTextsPerHandler) + " logged"
                      : " with: " + text;
}

}  // namespace

std::string handler_message(std::string_view name) {
  return "An error occurred while calling Python's `" + std::string(name) + "` handler: ";
}

std::chrono::steady_clock::time_point HandlerFailures::now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_clock_offset_ms.load());
}

void HandlerFailures::advance_clock(std::chrono::milliseconds by) { g_clock_offset_ms += by.count(); }

// Returns the text for the caller to use: with the traceback appended when the failure ends the
// run, unchanged otherwise.
std::string HandlerFailures::report(std::string_view handler, const std::string& text, nb::handle exception) {
  if (failure_ends_run(handler)) {
    const std::string traceback = traceback_of(exception);
    std::string told = traceback.empty() ? text : text + "\n" + traceback;
    if (exception.is_valid() && !exception.is_none()) {
      std::lock_guard lock(mutex_);
      // Kept with the same heading and traceback as the returned text, because
      // take_ending_exception looks for this whole string in the run's error.
      ending_text_ = handler_message(handler) + told;
      ending_exception_ = bridge::PyRef::borrow(exception);
    }
    return told;
  }
  lx_core::log::RunScope scope(run_);
  const auto at = now();
  std::string line;
  bool first = false;  // the first line of this failure, which carries its traceback
  {
    std::lock_guard lock(mutex_);
    std::pair<std::string, std::string> key(handler, text);
    auto it = counts_.find(key);
    if (it == counts_.end()) {
      std::size_t& texts = texts_[key.first];
      if (texts < kTextsPerHandler) {
        ++texts;
        // `it` stays at end(), so the block below is skipped: a first failure is logged whole and
        // never counted as a repeat.
        counts_.emplace(std::move(key), Count{0, at});
        line = handler_message(handler) + text;
        first = true;
      } else {
        // Past the limit, further texts of this handler share one entry under the empty text,
        // which bounds the map however much the messages vary.
        key.second.clear();
        it = counts_.try_emplace(std::move(key), Count{0, at}).first;
      }
    }
    if (it != counts_.end()) {
      Count& c = it->second;
      ++c.untold;
      // Checked only when a failure arrives, as there is no timer. If three repeats come within
      // kPeriod and a fourth after it, the line says "4 more times", with the seconds really
      // elapsed since the last line.
      if (at - c.told >= kPeriod) {
        line = "`" + std::string(handler) + "` failed " + times(c.untold) + " in the last " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at - c.told).count()) + " s" +
               counted(it->first.second);
        c.untold = 0;
        c.told = at;
      }
    }
  }
  if (line.empty()) return text;
  // The first failure's record carries the exception, as logger.exception
  // makes it; where records are held back, its traceback follows the line.
  const bool with_exception = first && exception.is_valid() && !exception.is_none();
  if (with_exception && lx_core::log::records_held()) {
    const std::string traceback = traceback_of(exception);
    if (!traceback.empty()) line += "\n" + traceback;
  } else if (with_exception) {
    // `carried` must be in scope while the record is made, so this branch logs for itself instead
    // of falling through.
    RecordException carried(exception.ptr());
    LX_ERROR(kUtilsTarget, line);
    return text;
  }
  LX_ERROR(kUtilsTarget, line);
  return text;
}

void HandlerFailures::flush() {
  // Lines are gathered under the mutex and logged after it is released.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, c] : counts_) {
      if (c.untold == 0) continue;
      lines.push_back("`" + key.first + "` failed " + times(c.untold) + " before the run ended" + counted(key.second));
    }
    // Both maps are cleared together: with texts_ left full, a text seen next would go straight to
    // the shared entry instead of being logged.
    counts_.clear();
    texts_.clear();
  }
  lx_core::log::RunScope scope(run_);
  for (const auto& line : lines) LX_ERROR(kUtilsTarget, line);
}

nb::object HandlerFailures::take_ending_exception(std::string_view run_error) {
  bridge::PyRef exception;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Moved out, so a second call gives None.
    exception = std::move(ending_exception_);
    text = std::exchange(ending_text_, {});
  }
  // The exception counts as the cause only if the run's error contains its text; a run that ended
  // for another reason gets None.
  if (!exception || run_error.find(text) == std::string_view::npos) return nb::none();
  return exception.object();
}

void raise_run_error(const std::string& text, HandlerFailures& failures) {
  nb::object cause = failures.take_ending_exception(text);
  // "replace" substitutes invalid UTF-8, so a malformed message can't hide the run's error behind
  // a decoding error. If either object can't be made, Python's own error is already set and is
  // thrown below.
  nb::object error = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (error.is_valid()) error = nb::steal(PyObject_CallOneArg(PyExc_Exception, error.ptr()));
  if (!error.is_valid()) throw nb::python_error();
  // Setting the cause also hides the context, as `raise ... from` does.
  if (!cause.is_none()) PyException_SetCause(error.ptr(), cause.release().ptr());
  PyErr_SetObject(PyExc_Exception, error.ptr());
  throw nb::python_error();
}

namespace {
const bridge::MadeAtImport g_isawaitable{
    [] { return nb::object(nb::module_::import_("inspect").attr("isawaitable")).release().ptr(); }};
}  // namespace

// Raises TypeError for a result that can't be awaited: a plain `def on_init` gives "`on_init`
// returned NoneType, which cannot be awaited".
void require_awaitable(nb::handle result, std::string_view name) {
  // The usual `async def` result passes on a type check alone; only other objects, such as
  // futures, cost a call into Python.
  if (PyCoro_CheckExact(result.ptr())) return;
  if (nb::cast<bool>(g_isawaitable.get()(result))) return;
  const std::string message = "`" + std::string(name) + "` returned " +
                              nb::cast<std::string>(result.type().attr("__qualname__")) +
                              ", which cannot be awaited: the engine awaits it, so write it as `async def`";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw nb::python_error();
}

// Subclasses match as well, for all three exception types.
bool ends_program(nb::handle exception) {
  if (PyErr_GivenExceptionMatches(exception.ptr(), PyExc_KeyboardInterrupt) ||
      PyErr_GivenExceptionMatches(exception.ptr(), PyExc_SystemExit))
    return true;
  // No BdbQuit can have been raised before bdb was imported.
  PyObject* bdb = PyImport_GetModule(nb::str("bdb").ptr());
  // Null means the module isn't loaded or the lookup failed; clearing covers both, so no stale
  // error is left for the next Python call.
  if (bdb == nullptr) {
    PyErr_Clear();
    return false;
  }
  nb::object module = nb::steal(bdb);
  nb::object quit = nb::getattr(module, "BdbQuit", nb::none());
  return !quit.is_none() && PyErr_GivenExceptionMatches(exception.ptr(), quit.ptr());
}

}  // namespace orvane::bindings::runtime
