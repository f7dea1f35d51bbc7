#pragma once
// The generic record mechanism of the data model.
//
// A record class is a plain C++ struct plus a table of fields. The table
// drives everything the Python class does: attribute reads (a new Python
// value each time), assignments (converted, then copied in), the compact
// JSON text of __repr__, and the argument conversions of constructors. The
// value kinds are chosen by the C++ type of each member through Conv<T>:
//
//   std::string          text             double        float
//   std::int64_t         integer          std::uint64_t unsigned integer
//   std::uint8_t/16_t    small unsigned   bool          bool
//   DateTime             datetime         enumerations  enumeration
//   record structs       record           std::vector   list
//   std::map<string, X>  map              std::optional optional
//
// Each kind also names its Python type as annotations write it
// (`Conv<T>::annotation()`, for example "list[Level]" or "float | None"),
// so that every class can publish the types of its fields.
//
// Conversion functions return false with a Python error set.

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/enums.hpp"
#include "models/text.hpp"

namespace orvane::bindings::models {

// --- Errors ----------------------------------------------------------------

// TypeError "'<type of value>' object cannot be converted to '<target>'".
void set_wrong_type(PyObject* value, const char* target);
// Rewrites a pending TypeError (exactly that class) as
// "argument '<name>': <message>", keeping its cause; other errors stay.
void add_argument_name(const char* name);
// Raises the builtin Exception class itself with `message`.
void set_plain_exception(const std::string& message);
// A bool (Python's or numpy's) where a number is asked: Python counts True
// as 1, which would make an order's quantity of a flag. True, with the
// TypeError "'bool' object cannot be converted to '<target>'" set, for one.
bool refused_bool(PyObject* value, const char* target);

// Thrown by JSON writers for values that have no text; turned into the
// "Failed to serialize ..." exception by __repr__.
struct JsonWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- Datetimes -------------------------------------------------------------

bool is_datetime(PyObject* o);
// A datetime whose tzinfo compares equal to datetime.timezone.utc.
bool datetime_from_py(PyObject* o, DateTime& out);
// A new aware datetime in datetime.timezone.utc (microseconds, truncated).
PyObject* datetime_to_py(const DateTime& t);

// --- Records -----------------------------------------------------------------

enum class JsonStyle {
  Default,
  Skip,        // the field has no key in the text form
  PlainFloat,  // a float written as a string of positional decimal text
  UnixNanos,   // a datetime written as a string of nanoseconds since the epoch
  Secret,      // a text written as a mask unless it is "none"
};

struct FieldDesc {
  const char* name;
  std::string key;
  const char* doc;
  getter get;
  setter set;
  void (*json)(const void* record, std::string& out);  // nullptr: not written
  std::string annotation;  // the Python type read from the attribute
  // The value as a pickled record keeps it, exactly (a datetime to the
  // nanosecond), and back.
  getter state_get = nullptr;
  setter state_set = nullptr;
};

struct RecordClass {
  const char* name;
  const char* summary;              // the class's one-line docstring
  const char* signature = nullptr;  // text signature of the constructor
  bool has_repr = true;
  newfunc ctor = nullptr;           // nullptr: "No constructor defined"
  std::vector<FieldDesc> fields;
  // Records compare equal by their fields; a hashable one also hashes by
  // them (a value used as a dict key), the others are unhashable.
  bool hashable = false;
  // Filled by the class's registration.
  PyObject* (*make_default)() = nullptr;  // a new object of the default value
  std::size_t basicsize = 0;
  destructor dealloc = nullptr;
  reprfunc repr = nullptr;
  std::vector<PyGetSetDef> getset;
  std::string doc;
  std::string qualified_name;
  PyTypeObject* type = nullptr;
};

// The Python object of a record of type T. `borrow` counts readers (> 0) or
// marks a writer (-1).
template <class T>
struct PyRecord {
  PyObject_HEAD
  Py_ssize_t borrow;
  T value;
};

template <class T>
struct RecordSlot {
  inline static RecordClass* cls = nullptr;
};

// Marks the structs that are record classes (specialised next to them).
template <class T>
inline constexpr bool kIsRecord = false;
// The Python class name of a record struct (specialised with kIsRecord).
template <class T>
inline constexpr const char* kRecordName = nullptr;

template <class T>
concept Record = kIsRecord<T>;

// Writes the compact JSON object of a record.
void write_record_json(const RecordClass& cls, const void* record, std::string& out);

// Shared and exclusive access to an object's value.
bool borrow_shared(Py_ssize_t& flag);
bool borrow_exclusive(Py_ssize_t& flag);

// A new Python object of class T whose value `make()` returns, built in
// place (a record made for it costs no move of its texts). nullptr with an
// error set when the class is not registered or allocation fails.
template <class T, class Make>
PyObject* to_python_made(Make&& make) {
  RecordClass* cls = RecordSlot<T>::cls;
  if (cls == nullptr || cls->type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "orvane.models is not initialised");
    return nullptr;
  }
  PyObject* obj = cls->type->tp_alloc(cls->type, 0);
  if (obj == nullptr) return nullptr;
  auto* rec = reinterpret_cast<PyRecord<T>*>(obj);
  rec->borrow = 0;
  new (&rec->value) T(make());
  return obj;
}

// A new Python object holding `value` (moved in).
template <class T>
PyObject* to_python(T value) {
  return to_python_made<T>([&value]() -> T&& { return std::move(value); });
}

// The value held by a Python object of class T, or nullptr when `obj` is
// not one.
template <class T>
T* value_of(PyObject* obj) {
  RecordClass* cls = RecordSlot<T>::cls;
  if (cls == nullptr || obj == nullptr || Py_TYPE(obj) != cls->type) return nullptr;
  return &reinterpret_cast<PyRecord<T>*>(obj)->value;
}

// The same, but null also while the value is being written (a reader then
// takes the conversion's path, which raises).
template <class T>
const T* readable_value_of(PyObject* obj) {
  RecordClass* cls = RecordSlot<T>::cls;
  if (cls == nullptr || obj == nullptr || Py_TYPE(obj) != cls->type) return nullptr;
  auto* rec = reinterpret_cast<PyRecord<T>*>(obj);
  return rec->borrow < 0 ? nullptr : &rec->value;
}

// A new list of new objects, in order.
template <class T>
PyObject* list_to_python(std::vector<T> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = to_python<T>(std::move(values[i]));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// --- Value kinds -------------------------------------------------------------

template <class T, class = void>
struct Conv;

template <>
struct Conv<std::string> {
  static PyObject* to_py(const std::string& v) {
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
  }
  static bool from_py(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
      set_wrong_type(o, "str");
      return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
  }
  static void json(const std::string& v, std::string& out) { json::write_string(out, v); }
  static std::string annotation() { return "str"; }
};

template <>
struct Conv<double> {
  static PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
  static bool from_py(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
      out = PyFloat_AS_DOUBLE(o);
      return true;
    }
    if (refused_bool(o, "float")) return false;
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    out = d;
    return true;
  }
  static void json(double v, std::string& out) { json::write_f64(out, v); }
  static std::string annotation() { return "float"; }
};

template <>
struct Conv<bool> {
  static PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
  static bool from_py(PyObject* o, bool& out);
  static void json(bool v, std::string& out) { out += v ? "true" : "false"; }
  static std::string annotation() { return "bool"; }
};

template <>
struct Conv<std::int64_t> {
  static PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
  static bool from_py(PyObject* o, std::int64_t& out) {
    if (refused_bool(o, "int")) return false;
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  static void json(std::int64_t v, std::string& out) { out += std::to_string(v); }
  static std::string annotation() { return "int"; }
};

template <>
struct Conv<std::uint64_t> {
  static PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
  static bool from_py(PyObject* o, std::uint64_t& out);
  static void json(std::uint64_t v, std::string& out) { out += std::to_string(v); }
  static std::string annotation() { return "int"; }
};

// Small unsigned integers: converted as an integer, then range-checked.
template <class U>
struct Conv<U, std::enable_if_t<std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint16_t>>> {
  static PyObject* to_py(U v) { return PyLong_FromLong(v); }
  static bool from_py(PyObject* o, U& out) {
    if (refused_bool(o, "int")) return false;
    const long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%R is out of range: it must be 0 .. %u", o,
                     static_cast<unsigned>(std::numeric_limits<U>::max()));
      }
      return false;
    }
    if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<U>::max()) {
      PyErr_Format(PyExc_OverflowError, "%ld is out of range: it must be 0 .. %u", v,
                   static_cast<unsigned>(std::numeric_limits<U>::max()));
      return false;
    }
    out = static_cast<U>(v);
    return true;
  }
  static void json(U v, std::string& out) { out += std::to_string(v); }
  static std::string annotation() { return "int"; }
};

template <>
struct Conv<DateTime> {
  static PyObject* to_py(const DateTime& v) { return datetime_to_py(v); }
  static bool from_py(PyObject* o, DateTime& out) { return datetime_from_py(o, out); }
  static void json(const DateTime& v, std::string& out) { json::write_datetime(out, v); }
  static std::string annotation() { return "datetime.datetime"; }
};

template <class E>
struct Conv<E, std::enable_if_t<std::is_enum_v<E>>> {
  static PyObject* to_py(E v) { return enum_member(EnumSpec<E>::descr, static_cast<long>(v)); }
  static bool from_py(PyObject* o, E& out) {
    const EnumDescr& d = EnumSpec<E>::descr;
    const long value = enum_value(d, o);
    if (value < 0) {
      set_wrong_type(o, d.name);
      return false;
    }
    out = static_cast<E>(value);
    return true;
  }
  static void json(E v, std::string& out) { json::write_string(out, json_name(v)); }
  static std::string annotation() { return EnumSpec<E>::descr.name; }
};

// An optional value as None or as `Inner` converts the value.
template <class Inner, class X>
struct OptionalConv {
  static PyObject* to_py(const std::optional<X>& v) {
    if (!v) Py_RETURN_NONE;
    return Inner::to_py(*v);
  }
  static bool from_py(PyObject* o, std::optional<X>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    X x{};
    if (!Inner::from_py(o, x)) return false;
    out = std::move(x);
    return true;
  }
};

template <class X>
struct Conv<std::optional<X>> : OptionalConv<Conv<X>, X> {
  static void json(const std::optional<X>& v, std::string& out) {
    if (v)
      Conv<X>::json(*v, out);
    else
      out += "null";
  }
  static std::string annotation() { return Conv<X>::annotation() + " | None"; }
};

template <class X>
struct Conv<std::vector<X>> {
  static PyObject* to_py(const std::vector<X>& v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyObject* item = Conv<X>::to_py(v[i]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }
  static bool from_py(PyObject* o, std::vector<X>& out) {
    if (PyUnicode_Check(o)) {
      PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
      return false;
    }
    if (!PySequence_Check(o)) {
      set_wrong_type(o, "Sequence");
      return false;
    }
    std::vector<X> items;
    const Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0)
      PyErr_Clear();
    else
      items.reserve(static_cast<std::size_t>(hint));
    PyObject* it = PyObject_GetIter(o);
    if (it == nullptr) return false;
    while (PyObject* item = PyIter_Next(it)) {
      X x{};
      const bool ok = Conv<X>::from_py(item, x);
      Py_DECREF(item);
      if (!ok) {
        Py_DECREF(it);
        return false;
      }
      items.push_back(std::move(x));
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return false;
    out = std::move(items);
    return true;
  }
  static void json(const std::vector<X>& v, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Conv<X>::json(v[i], out);
    }
    out += ']';
  }
  static std::string annotation() { return "list[" + Conv<X>::annotation() + "]"; }
};

template <class X>
struct Conv<std::map<std::string, X>> {
  static PyObject* to_py(const std::map<std::string, X>& v) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto& [k, x] : v) {
      PyObject* key = Conv<std::string>::to_py(k);
      PyObject* val = key ? Conv<X>::to_py(x) : nullptr;
      const int rc = val ? PyDict_SetItem(dict, key, val) : -1;
      Py_XDECREF(key);
      Py_XDECREF(val);
      if (rc < 0) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  }
  static bool from_py(PyObject* o, std::map<std::string, X>& out) {
    if (!PyDict_Check(o)) {
      set_wrong_type(o, "dict");
      return false;
    }
    std::map<std::string, X> items;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    while (PyDict_Next(o, &pos, &key, &val)) {
      std::string k;
      X x{};
      Py_INCREF(key);
      Py_INCREF(val);
      const bool ok = Conv<std::string>::from_py(key, k) && Conv<X>::from_py(val, x);
      Py_DECREF(key);
      Py_DECREF(val);
      if (!ok) return false;
      items.insert_or_assign(std::move(k), std::move(x));
    }
    out = std::move(items);
    return true;
  }
  static void json(const std::map<std::string, X>& v, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, k);
      out += ':';
      Conv<X>::json(x, out);
    }
    out += '}';
  }
  static std::string annotation() { return "dict[str, " + Conv<X>::annotation() + "]"; }
};

template <Record R>
struct Conv<R> {
  static PyObject* to_py(const R& v) { return to_python<R>(R(v)); }
  static bool from_py(PyObject* o, R& out) {
    RecordClass* cls = RecordSlot<R>::cls;
    if (cls == nullptr || Py_TYPE(o) != cls->type) {
      set_wrong_type(o, cls ? cls->name : "record");
      return false;
    }
    auto* rec = reinterpret_cast<PyRecord<R>*>(o);
    if (!borrow_shared(rec->borrow)) return false;
    out = rec->value;
    --rec->borrow;
    return true;
  }
  static void json(const R& v, std::string& out) { write_record_json(*RecordSlot<R>::cls, &v, out); }
  static std::string annotation() { return kRecordName<R>; }
};

// Conv as a template of one parameter.
template <class T>
using AttributeConv = Conv<T>;

// The kinds as a pickled record keeps them: as the attribute reads, but a
// datetime as (seconds, nanoseconds) since the epoch, which keeps what a
// Python datetime cannot (nanoseconds, a leap second, any year).
template <class T>
struct StateConv {
  static PyObject* to_py(const T& v) { return Conv<T>::to_py(v); }
  static bool from_py(PyObject* o, T& out) { return Conv<T>::from_py(o, out); }
};

template <>
struct StateConv<DateTime> {
  static PyObject* to_py(const DateTime& v);
  static bool from_py(PyObject* o, DateTime& out);
};

template <>
struct StateConv<std::optional<DateTime>> : OptionalConv<StateConv<DateTime>, DateTime> {};

// --- Fields ------------------------------------------------------------------

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

// A field's attribute (K: Conv) or its pickled state (K: StateConv).
template <auto M, template <class> class K>
PyObject* field_get(PyObject* self, void*) {
  using C = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  auto* rec = reinterpret_cast<PyRecord<C>*>(self);
  if (!borrow_shared(rec->borrow)) return nullptr;
  PyObject* out = K<T>::to_py(rec->value.*M);
  --rec->borrow;
  return out;
}

template <auto M, template <class> class K>
int field_set(PyObject* self, PyObject* value, void* closure) {
  using C = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  const auto* field = static_cast<const FieldDesc*>(closure);
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  T converted{};
  if (!K<T>::from_py(value, converted)) {
    add_argument_name(field->name);
    return -1;
  }
  auto* rec = reinterpret_cast<PyRecord<C>*>(self);
  if (!borrow_exclusive(rec->borrow)) return -1;
  rec->value.*M = std::move(converted);
  rec->borrow = 0;
  return 0;
}

template <auto M, JsonStyle S>
void field_json(const void* record, std::string& out) {
  using C = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  const T& v = static_cast<const C*>(record)->*M;
  if constexpr (S == JsonStyle::PlainFloat) {
    static_assert(std::is_same_v<T, double>);
    json::write_string(out, plain_float_text(v));
  } else if constexpr (S == JsonStyle::UnixNanos) {
    static_assert(std::is_same_v<T, DateTime>);
    const auto nanos = unix_nanos(v);
    if (!nanos) throw JsonWriteError("timestamp out of range for nanosecond precision");
    json::write_string(out, std::to_string(*nanos));
  } else if constexpr (S == JsonStyle::Secret) {
    static_assert(std::is_same_v<T, std::string>);
    json::write_string(out, v == "none" ? std::string_view(v) : std::string_view("********"));
  } else {
    Conv<T>::json(v, out);
  }
}

// Lower camel case of a snake-case name: "trade_count" -> "tradeCount".
std::string camel_key(const char* name);

template <auto M, JsonStyle S = JsonStyle::Default>
FieldDesc field(const char* name, const char* doc, const char* key = nullptr) {
  using T = typename MemberOf<decltype(M)>::Type;
  FieldDesc f{name,    key ? std::string(key) : camel_key(name), doc, &field_get<M, AttributeConv>,
              &field_set<M, AttributeConv>, nullptr, Conv<T>::annotation(), &field_get<M, StateConv>,
              &field_set<M, StateConv>};
  if constexpr (S != JsonStyle::Skip) f.json = &field_json<M, S>;
  return f;
}

// --- Classes -------------------------------------------------------------------

template <class T>
void record_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyRecord<T>*>(self)->value.~T();
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* record_repr_impl(const RecordClass& cls, const void* value, Py_ssize_t& borrow);

template <class T>
PyObject* record_repr(PyObject* self) {
  auto* rec = reinterpret_cast<PyRecord<T>*>(self);
  return record_repr_impl(*RecordSlot<T>::cls, &rec->value, rec->borrow);
}

// Fills the class's slots and creates its type object, whose
// `__annotations__` maps each field to its annotation. Returns a new
// reference or nullptr with an error set.
PyObject* create_record_type(RecordClass& cls);

// Adds to the models module `module` the function that pickled records are
// rebuilt by: a record pickles (and copies) as its class and the values of
// its fields by name, every field (a secret too), which are set on a default
// record in turn.
bool add_record_restore(PyObject* module);

template <class T>
PyObject* register_record(RecordClass& cls) {
  cls.make_default = [] { return to_python<T>(T{}); };
  cls.basicsize = sizeof(PyRecord<T>);
  cls.dealloc = &record_dealloc<T>;
  cls.repr = cls.has_repr ? &record_repr<T> : nullptr;
  RecordSlot<T>::cls = &cls;
  return create_record_type(cls);
}

// --- Constructor arguments -----------------------------------------------------

// How a call names its missing required arguments: all of them at once
// ("missing 2 required positional arguments: 'a' and 'b'"), or the first
// with its position ("missing required argument 'a' (pos 1)").
enum class MissingArguments { AllListed, FirstWithPosition };

// Matches positional and keyword arguments to `params` (the first
// `required` of them are required) for `callable`, the name the TypeError
// texts show before "()". Missing optional ones are nullptr.
bool bind_call_arguments(const char* callable, MissingArguments missing_style,
                         std::initializer_list<const char*> params, std::size_t required, PyObject* args,
                         PyObject* kwargs, PyObject** out);

// The same for a vectorcall: `nargsf` positional arguments in `args`,
// followed by the values of the keywords `kwnames` (which may be null).
bool bind_vector_call_arguments(const char* callable, MissingArguments missing_style,
                                std::initializer_list<const char*> params, std::size_t required,
                                PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out);

// Where one constructor keeps how the last call's keywords bound. A call
// site passes the same keyword-name tuple each time: a call with that very
// tuple (held here, so that the pointer stays its own) and the same number
// of positional arguments binds the same way, without comparing names.
struct KeywordCache {
  PyObject* kwnames = nullptr;
  std::size_t nargs = 0;
  std::array<std::uint8_t, 16> slot{};  // the parameter of each keyword
};

// The same for a record class's constructor ("<cls>.__new__()"), in either form.
bool bind_arguments(const char* cls, std::initializer_list<const char*> params, std::size_t required,
                    PyObject* args, PyObject* kwargs, PyObject** out);
bool bind_vector_arguments(const char* cls, std::initializer_list<const char*> params, std::size_t required,
                           PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out,
                           KeywordCache* cache = nullptr);

// Converts one constructor argument as the kind of T, naming it on failure.
template <class T>
bool convert_argument(PyObject* o, const char* name, T& out) {
  if (Conv<T>::from_py(o, out)) return true;
  add_argument_name(name);
  return false;
}

// An argument that counts as not given when missing or None.
inline bool given(PyObject* o) { return o != nullptr && o != Py_None; }

}  // namespace orvane::bindings::models
