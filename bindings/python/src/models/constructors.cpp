// The constructors of the model classes but RuntimeConfig's, and the
// argument helpers they share.

#include "models/constructors.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "lx_core/fmt/escape.hpp"
#include "models/types.hpp"

namespace orvane::bindings::models {

// Turns the arguments of a Python constructor call into a model object. Each constructor binds its
// arguments into an array whose slots follow the names of the signature, converts slot after slot
// into the fields of a C++ value, and moves that value into a new Python object with to_python.
// The first step that fails ends the call with null. Symbol and OrderParams can be reached by
// tp_new or by vectorcall; the two ways differ only in the binding and share one function for the
// rest. For a wrong type, the error is set first and the argument's name added to it second.
void wrong_argument(PyObject* o, const char* target, const char* name) {
  set_wrong_type(o, target);
  add_argument_name(name);
}

namespace {

// UTF-8 of a str, with lone surrogates replaced by U+FFFD.
std::string utf8_lossy(PyObject* s) {
  Py_ssize_t n = 0;
  // The buffer belongs to the str, so it is copied, and by length, so that embedded NUL characters
  // survive.
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
  // A lone surrogate makes the strict encoding fail with an error set. It is cleared because the
  // slow path below still gives a result.
  PyErr_Clear();
  std::string out;
  // Counts code points, not bytes: "a", a lone surrogate and "b" are 3 steps and give 1 + 3 + 1 =
  // 5 bytes.
  const Py_ssize_t len = PyUnicode_GetLength(s);
  for (Py_ssize_t i = 0; i < len; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(s, i);
    // Lone surrogates become U+FFFD.
    lx_core::fmt::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// A text argument taken as str(value), lossily.
bool lossy_text(PyObject* o, const char* name, std::string& out) {
  // Only str and its subclasses pass; a number, say, is refused rather than turned into text.
  if (!PyUnicode_Check(o)) {
    wrong_argument(o, "str", name);
    return false;
  }
  // str() of a str is itself.
  if (PyUnicode_CheckExact(o)) {
    out = utf8_lossy(o);
    return true;
  }
  // A subclass of str may define its own `__str__`, so its text has to be asked for, and that call
  // can raise.
  PyObject* s = PyObject_Str(o);
  if (s == nullptr) {
    // A failing `__str__` does not fail the constructor: the error is reported as unraisable,
    // which also clears it, and a placeholder is used. A subclass Tick gives "<unprintable Tick
    // object>".
    PyErr_WriteUnraisable(o);
    PyObject* type_name = PyType_GetName(Py_TYPE(o));
    out = "<unprintable " + (type_name ? utf8_lossy(type_name) : std::string("?")) + " object>";
    Py_XDECREF(type_name);
    // Drops the error that a failed PyType_GetName would leave, since true must not be returned
    // with an error set.
    PyErr_Clear();
    return true;
  }
  out = utf8_lossy(s);
  Py_DECREF(s);
  return true;
}

}  // namespace

PyObject* new_exchange_config(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  // The number after the names is how many of them, from the left, are required. The array needs
  // one slot per name.
  if (!bind_arguments("ExchangeConfig", {"exchange", "environment"}, 2, args, kwargs, a)) return nullptr;
  ExchangeConfig v;
  if (!convert_argument(a[0], "exchange", v.exchange) || !convert_argument(a[1], "environment", v.environment))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_order_book_subscription_params(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind_arguments("OrderBookSubscriptionParams", {"depth", "speed", "extra_params"}, 1, args, kwargs, a))
    return nullptr;
  OrderBookSubscriptionParams v;
  if (!convert_argument(a[0], "depth", v.depth)) return nullptr;
  // An omitted optional argument skips its conversion, so the field keeps the default of
  // OrderBookSubscriptionParams. Only depth is required.
  if (given(a[1]) && !convert_argument(a[1], "speed", v.speed)) return nullptr;
  if (given(a[2]) && !convert_argument(a[2], "extra_params", v.extra_params)) return nullptr;
  return to_python(std::move(v));
}

namespace {

constexpr std::initializer_list<const char*> kSymbolParams{"base", "quote"};

// The parameter is a reference to an array of exactly 2, so an array of another size does not
// compile. Both texts go through lossy_text, so a lone surrogate in them is replaced instead of
// raising.
PyObject* symbol_of(PyObject* const (&a)[2]) {
  Symbol v;
  if (!lossy_text(a[0], "base", v.base) || !lossy_text(a[1], "quote", v.quote)) return nullptr;
  return to_python(std::move(v));
}

}  // namespace

PyObject* new_symbol(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("Symbol", kSymbolParams, 2, args, kwargs, a)) return nullptr;
  return symbol_of(a);
}

PyObject* call_symbol(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  PyObject* a[2];
  // Lives across calls and serves this one signature; call_order_params has its own.
  static KeywordCache cache;
  // nargsf is passed on as received: in the vectorcall protocol it can carry a flag bit beside the
  // count, so it must not be used as a plain number.
  if (!bind_vector_arguments("Symbol", kSymbolParams, 2, args, nargsf, kwnames, a, &cache)) return nullptr;
  return symbol_of(a);
}

PyObject* new_position(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_arguments("Position", {"symbol", "long", "short", "updated_time"}, 4, args, kwargs, a))
    return nullptr;
  Position v;
  // The Python names "long" and "short" are keywords in C++, hence the different field names.
  if (!convert_argument(a[0], "symbol", v.symbol) || !convert_argument(a[1], "long", v.long_side) ||
      !convert_argument(a[2], "short", v.short_side) || !convert_argument(a[3], "updated_time", v.updated_time))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_position_data(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("PositionData", {"quantity", "avg_price"}, 2, args, kwargs, a)) return nullptr;
  PositionData v;
  if (!convert_argument(a[0], "quantity", v.quantity) || !convert_argument(a[1], "avg_price", v.avg_price))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_order_size(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("OrderSize", {"unit", "value"}, 2, args, kwargs, a)) return nullptr;
  OrderSize v;
  if (!convert_argument(a[0], "unit", v.unit) || !convert_argument(a[1], "value", v.value)) return nullptr;
  return to_python(std::move(v));
}

PyObject* new_stop_params(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("StopParams", {"trigger_price", "trigger_direction"}, 2, args, kwargs, a)) return nullptr;
  StopParams v;
  if (!convert_argument(a[0], "trigger_price", v.trigger_price) ||
      !convert_argument(a[1], "trigger_direction", v.trigger_direction))
    return nullptr;
  return to_python(std::move(v));
}

namespace {

// order_params_of reads the slots by number, so a change of order here needs the same change
// there: "limit" is name 6 and is read from a[6]. The first 4 names are the required ones.
constexpr std::initializer_list<const char*> kOrderParamsParams{
    "side",  "quantity", "symbol",          "exchange",      "is_hedge_mode", "is_post_only",
    "limit", "stop",     "client_order_id", "time_in_force", "reduce",        "market_price"};

PyObject* order_params_of(PyObject* const (&a)[12]) {
  OrderParams v;
  // For the optional slots, `!given(...)` counts as success and leaves the default in place.
  // Conversion runs in signature order and stops at the first failure, so with several bad
  // arguments the leftmost one is reported.
  const bool ok =
      convert_argument(a[0], "side", v.side) && convert_argument(a[1], "quantity", v.quantity) &&
      convert_argument(a[2], "symbol", v.symbol) && convert_argument(a[3], "exchange", v.exchange) &&
      (!given(a[4]) || convert_argument(a[4], "is_hedge_mode", v.is_hedge_mode)) &&
      (!given(a[5]) || convert_argument(a[5], "is_post_only", v.is_post_only)) &&
      (!given(a[6]) || convert_argument(a[6], "limit", v.limit)) &&
      (!given(a[7]) || convert_argument(a[7], "stop", v.stop)) &&
      (!given(a[8]) || convert_argument(a[8], "client_order_id", v.client_order_id)) &&
      (!given(a[9]) || convert_argument(a[9], "time_in_force", v.time_in_force)) &&
      (!given(a[10]) || convert_argument(a[10], "reduce", v.reduce)) &&
      (!given(a[11]) || convert_argument(a[11], "market_price", v.market_price));
  if (!ok) return nullptr;
  return to_python(std::move(v));
}

}  // namespace

PyObject* new_order_params(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[12];
  if (!bind_arguments("OrderParams", kOrderParamsParams, 4, args, kwargs, a)) return nullptr;
  return order_params_of(a);
}

PyObject* call_order_params(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  PyObject* a[12];
  static KeywordCache cache;
  if (!bind_vector_arguments("OrderParams", kOrderParamsParams, 4, args, nargsf, kwnames, a, &cache)) return nullptr;
  return order_params_of(a);
}

PyObject* new_opened_trade(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_arguments("OpenedTrade", {"quantity", "side", "entry_price", "entry_time"}, 4, args, kwargs, a))
    return nullptr;
  OpenedTrade v;
  if (!convert_argument(a[0], "quantity", v.quantity) || !convert_argument(a[1], "side", v.side) ||
      !convert_argument(a[2], "entry_price", v.entry_price) || !convert_argument(a[3], "entry_time", v.entry_time))
    return nullptr;
  return to_python(std::move(v));
}

PyObject* new_manager_runtime_config(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_arguments("ManagerRuntimeConfig", {"exchange_keys_path", "active_order_interval"}, 2, args, kwargs, a))
    return nullptr;
  ManagerRuntimeConfig v;
  if (!convert_argument(a[0], "exchange_keys_path", v.exchange_keys_path) ||
      !convert_argument(a[1], "active_order_interval", v.active_order_interval))
    return nullptr;
  return to_python(std::move(v));
}

}  // namespace orvane::bindings::models
