// Engine values as the Python objects a strategy's handlers receive, and
// the handlers' results read back.

#include <cstring>
#include <utility>

#include "models/convert.hpp"
#include "models/record.hpp"
#include "models/types.hpp"
#include "runtime/handler_calls.hpp"

namespace orvane::bindings::runtime {

namespace {

// Gives the bare class name without its module, such as 'int' or 'NoneType', for the "got ..."
// part of the readers' messages. The module has to be looked up separately where it matters, as
// read_bool does.
std::string py_type_name(nb::handle value) { return nb::cast<std::string>(value.type().attr("__qualname__")); }

}  // namespace

// Returns a new reference, or null with a Python error set. ASCII text takes a shortcut: a string
// created with a maximum character of 127 stores one byte per character, so the bytes can be
// copied in unchanged. One byte of 0x80 or above sends the whole text through the UTF-8 decoder,
// where "replace" turns malformed bytes into U+FFFD instead of raising.
PyObject* text_to_py(std::string_view text) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  bool ascii = true;
  for (const char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return PyUnicode_DecodeUTF8(text.data(), n, "replace");
  PyObject* s = PyUnicode_New(n, 127);
  // The copy writes into the new string before anyone else holds it. For n == 0 Python may hand
  // back its shared empty string, which must not be written to.
  if (s != nullptr && n > 0) std::memcpy(PyUnicode_DATA(s), text.data(), text.size());
  return s;
}

// Builds one dict per row. With `names`, the key strings made for one row are kept by column
// position and used again for the next, so rows with the same columns in the same order create
// their key strings once.
nb::object row_to_py(const orvane::datasource::Row& row, FieldNames* names) {
  nb::object dict = bridge::own(PyDict_New());
  for (const auto& [k, v] : row) {
    nb::object key;
    if (names != nullptr) {
      // The number of keys already in the dict serves as the column position. For a row with the
      // columns close and open, close is looked up in slot 0 and open in slot 1.
      const std::size_t at = static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr()));
      // The name is compared and not just the position, so a row with other columns replaces the
      // slot instead of getting a wrong key.
      if (at >= names->size() || (*names)[at].first != k) {
        nb::object made = bridge::own(text_to_py(k));
        if (at >= names->size()) names->resize(at + 1);
        (*names)[at] = {k, PyRef::of(std::move(made))};
      }
      key = (*names)[at].second.object();
    } else {
      key = bridge::own(text_to_py(k));
    }
    nb::object value = bridge::own(text_to_py(v));
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  return dict;
}

nb::object rows_to_py(const orvane::datasource::Rows& rows, FieldNames* names) {
  // The list starts with null slots and PyList_SET_ITEM takes over a reference, hence the
  // release() below. If a row throws midway, the unfilled slots stay null, which the list's
  // destruction accepts.
  nb::object list = bridge::own(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), row_to_py(rows[i], names).release().ptr());
  return list;
}

nb::object topic_map_to_py(const orvane::datasource::TopicMap& map) {
  nb::object dict = bridge::own(PyDict_New());
  for (const auto& [topic, rows] : map) {
    nb::object key = bridge::own(PyUnicode_DecodeUTF8(topic.data(), static_cast<Py_ssize_t>(topic.size()), "replace"));
    nb::object value = rows_to_py(rows);
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  return dict;
}

nb::object strings_to_py(const std::vector<std::string>& texts) {
  nb::object list = bridge::own(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace");
    // Checked before the slot is filled: SET_ITEM does no error checking, and the pending Python
    // error has to be raised here.
    if (s == nullptr) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

nb::object symbol_to_py(const entities::CurrencyPair& pair) {
  return bridge::own(models::to_python(models::Symbol{pair.base, pair.quote}));
}

// Converts a copy, so the caller's update stays intact whatever the rvalue overload does with its
// own.
nb::object order_update_to_py(const entities::UnifiedOrderUpdate& u) { return order_update_to_py(entities::UnifiedOrderUpdate(u)); }

nb::object order_update_to_py(entities::UnifiedOrderUpdate&& u) {
  PyObject* made = models::order_update_object(u);
  if (made == nullptr) throw nb::python_error();
  return bridge::own(made);
}

// All or nothing: the first order that cannot be converted raises ValueError for the whole list,
// so a handler is not given a shortened one.
nb::object active_orders_to_py(const std::vector<orvane::trader::ActiveOrder>& orders) {
  std::vector<models::ActiveOrder> out;
  out.reserve(orders.size());
  for (const auto& o : orders) {
    auto converted = models::active_order_from_engine(o);
    if (!converted) {
      // A market outside the Python Exchange enumeration.
      PyErr_SetString(PyExc_ValueError, ("Cannot hand an active order to Python: " + converted.error().to_string()).c_str());
      // python_error picks up the error set just above, so PyErr_SetString has to come first.
      throw nb::python_error();
    }
    out.push_back(std::move(converted).value());
  }
  return bridge::own(models::list_to_python(std::move(out)));
}

nb::object performance_to_py(const orvane::statistics::Performance& performance) {
  return bridge::own(models::to_python(models::performance_from_engine(performance)));
}

// Strict on purpose of type, not truthiness: 1, "yes" or None are refused with a message naming
// their type, and no Python exception is left pending.
lx_core::Res<bool> read_bool(nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (py_type_name(value) == "bool_" &&
      nb::cast<std::string>(value.type().attr("__module__")) == "numpy") {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
      // A failed truth test leaves its exception set. It is cleared because the failure travels in
      // the result, and a pending error would disturb the next Python call.
      PyErr_Clear();
      return lx_core::fail("expected a bool, got a numpy.bool_ without a truth value");
    }
    return truth == 1;
  }
  return lx_core::fail("expected a bool, got '" + py_type_name(value) + "'");
}

// Reads any sequence whose items pass read_bool; an empty one gives an empty vector. [True, 1]
// fails as "item 1: expected a bool, got 'int'", the index being the count of items read so far.
lx_core::Res<std::vector<bool>> read_bool_list(nb::handle value) {
  // A str is itself a sequence, so it is refused by name here; otherwise "" would pass as an empty
  // list.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    return lx_core::fail("expected a sequence of bool, got '" + py_type_name(value) + "'");
  std::vector<bool> out;
  nb::object iter = nb::steal(PyObject_GetIter(value.ptr()));
  if (!iter.is_valid()) {
    PyErr_Clear();
    return lx_core::fail("expected a sequence of bool, got '" + py_type_name(value) + "'");
  }
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    nb::object item = nb::steal(raw);
    auto b = read_bool(item);
    if (!b) return lx_core::fail("item " + std::to_string(out.size()) + ": " + b.error().to_string());
    out.push_back(*b);
  }
  // PyIter_Next returns null both at the end and when the iterator raises; only the pending error
  // tells them apart. Without this check a list cut short would count as complete.
  if (PyErr_Occurred()) {
    // Constructing python_error takes the pending exception over, which also clears it from the
    // interpreter.
    nb::python_error e;
    return lx_core::fail(bridge::exception_text(bridge::exception_object(e)));
  }
  return out;
}

// Reads a dict of topic to rows, each row a dict of str to str. One wrong key, row or value fails
// the whole read: {"t": [{"close": 1.5}]} is refused because 1.5 is not a str. An empty dict gives
// an empty map.
lx_core::Res<orvane::datasource::TopicMap> read_topic_map(nb::handle value) {
  if (!PyDict_Check(value.ptr())) return lx_core::fail("expected a dict, got '" + py_type_name(value) + "'");
  orvane::datasource::TopicMap map;
  PyObject* key = nullptr;
  PyObject* rows = nullptr;
  Py_ssize_t pos = 0;
  // Copies the text out, since the UTF-8 buffer belongs to the Python string. A str that cannot be
  // encoded, such as one with a lone surrogate, counts as unreadable and its error is cleared.
  auto text_of = [](PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) {
      PyErr_Clear();
      return false;
    }
    out.assign(s, static_cast<std::size_t>(n));
    return true;
  };
  // PyDict_Next lends key and value without a new reference, so both are used only within this
  // pass and the dict must not be changed during the loop.
  while (PyDict_Next(value.ptr(), &pos, &key, &rows)) {
    std::string topic;
    if (!text_of(key, topic)) return lx_core::fail("expected str topic keys, got '" + py_type_name(key) + "'");
    if (PyUnicode_Check(rows) || !PySequence_Check(rows))
      return lx_core::fail("topic '" + topic + "': expected a list of rows, got '" + py_type_name(rows) + "'");
    // A list or tuple comes back as itself and other sequences are copied into a list. `seq` keeps
    // the borrowed row pointers below alive.
    nb::object seq = nb::steal(PySequence_Fast(rows, "expected a list of rows"));
    if (!seq.is_valid()) {
      PyErr_Clear();
      return lx_core::fail("topic '" + topic + "': expected a list of rows");
    }
    orvane::datasource::Rows out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
      if (!PyDict_Check(row))
        return lx_core::fail("topic '" + topic + "': expected rows of dict, got '" + py_type_name(row) + "'");
      orvane::datasource::Row r;
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      Py_ssize_t p = 0;
      while (PyDict_Next(row, &p, &k, &v)) {
        std::string ks;
        std::string vs;
        if (!text_of(k, ks) || !text_of(v, vs))
          return lx_core::fail("topic '" + topic + "': expected rows of str to str");
        r.emplace(std::move(ks), std::move(vs));
      }
      out.push_back(std::move(r));
    }
    map[topic] = std::move(out);
  }
  return map;
}

}  // namespace orvane::bindings::runtime
