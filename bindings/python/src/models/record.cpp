/*
 * Turns RecordClass descriptions into Python types and supplies what those types share: value
 * conversion, error texts, JSON text, comparison, hashing, copying, pickling and argument binding.
 * create_record_type builds a type and enters its RecordClass in a process-wide list, where the
 * shared slots later look it up by the object's type. Equality, hashing, copying and pickling read
 * fields through state_get, restoring writes them through state_set, and the text form uses the
 * fields' json writers. Failing calls set a Python error and return null, false or -1. Copying and
 * pickling need add_record_restore to have run first.
 */
#include "models/record.hpp"

#include <datetime.h>

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

namespace orvane::bindings::models {

// --- Errors ----------------------------------------------------------------

void set_wrong_type(PyObject* value, const char* target) {
  PyObject* name = PyType_GetName(Py_TYPE(value));
  if (name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name, target);
  Py_DECREF(name);
}

// Rewrites the pending error so its text starts with the argument's name, as in "argument 'size':
// 'str' object cannot be converted to 'int'". Does nothing when no error is pending. PyErr_Fetch
// clears the error and hands over its three references, so each path below must either restore
// them or release them.
void add_argument_name(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  // A wrong type, or a value of the right type that is refused (a datetime
  // outside UTC, an integer out of the field's range): the error names the
  // argument and keeps its class.
  PyTypeObject* const kind = value != nullptr ? Py_TYPE(value) : nullptr;
  // Compared by exact class, not by subclass: the error is rebuilt from one message string, which
  // a subclass may not accept. UnicodeDecodeError, a ValueError whose constructor takes five
  // arguments, is therefore put back unchanged.
  if (kind != reinterpret_cast<PyTypeObject*>(PyExc_TypeError) &&
      kind != reinterpret_cast<PyTypeObject*>(PyExc_ValueError) &&
      kind != reinterpret_cast<PyTypeObject*>(PyExc_OverflowError)) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyObject* message = PyUnicode_FromFormat("argument '%s': %S", name, value);
  PyObject* renamed = message ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(kind), message) : nullptr;
  Py_XDECREF(message);
  if (renamed == nullptr) {  // keep the original error rather than lose it
    PyErr_Restore(type, value, tb);
    return;
  }
  // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so
  // nothing is released here. Carrying over cause and traceback keeps the renamed error pointing
  // at the place where the first one arose.
  if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(renamed, cause);
  if (tb != nullptr) PyException_SetTraceback(renamed, tb);
  Py_DECREF(type);
  Py_DECREF(value);
  Py_XDECREF(tb);
  PyErr_SetObject(reinterpret_cast<PyObject*>(kind), renamed);
  Py_DECREF(renamed);
}

namespace {

// Matches by type name, so numpy need not be imported or linked. Both spellings are needed because
// the scalar's name differs between numpy's major versions.
bool numpy_bool(PyObject* o) {
  const char* type_name = Py_TYPE(o)->tp_name;
  return std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0;
}

}  // namespace

// Python's bool is a subclass of int, so an integer conversion would take True as 1 unless this
// ran first. Returns true when the value was refused, with the TypeError already set; false means
// the caller goes on converting.
bool refused_bool(PyObject* value, const char* target) {
  if (!PyBool_Check(value) && !numpy_bool(value)) return false;
  set_wrong_type(value, target);
  return true;
}

// Raises the base Exception class with the message as its argument. Bytes that are not valid UTF-8
// become replacement characters, so a malformed message still gives this error and not a decoding
// error.
void set_plain_exception(const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(PyExc_Exception, text);
  Py_DECREF(text);
}

// --- Datetimes -------------------------------------------------------------

namespace {

// PyDateTimeAPI is a static pointer that starts out null in each source file including datetime.h,
// and the datetime macros read through it. Whatever uses them here calls this first; when the
// import fails, Python's import error stays set.
bool datetime_api() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

}  // namespace

bool is_datetime(PyObject* o) { return datetime_api() && PyDateTime_Check(o); }

bool datetime_from_py(PyObject* o, DateTime& out) {
  if (!datetime_api()) return false;
  if (!PyDateTime_Check(o)) {
    set_wrong_type(o, "datetime");
    return false;
  }
  // An aware datetime of any zone names one instant: its wall time less its
  // offset. One whose zone gives no offset is naive, as Python counts it.
  std::int64_t offset_secs = 0;
  std::int64_t offset_micros = 0;
  bool aware = false;
  PyObject* const tz = PyDateTime_DATE_GET_TZINFO(o);
  // The common case, the timezone.utc singleton, is recognised by address and skips the call to
  // utcoffset(). Its offset stays at the zeros set above.
  if (tz == PyDateTime_TimeZone_UTC) {
    aware = true;
  } else if (tz != Py_None) {
    PyObject* offset = PyObject_CallMethod(o, "utcoffset", nullptr);
    if (offset == nullptr) return false;
    if (offset != Py_None) {
      if (!PyDelta_Check(offset)) {
        Py_DECREF(offset);
        PyErr_SetString(PyExc_TypeError, "the datetime's utcoffset() is not a timedelta");
        return false;
      }
      aware = true;
      // A negative offset is stored with negative days and non-negative seconds: UTC-5 is days -1
      // and seconds 68400, giving -86400 + 68400 = -18000.
      offset_secs = std::int64_t{PyDateTime_DELTA_GET_DAYS(offset)} * 86400 + PyDateTime_DELTA_GET_SECONDS(offset);
      offset_micros = PyDateTime_DELTA_GET_MICROSECONDS(offset);
    }
    Py_DECREF(offset);
  }
  if (!aware) {
    PyErr_Format(PyExc_TypeError,
                 "expected a timezone-aware datetime, such as datetime(2024, 1, 1, tzinfo=timezone.utc), not a "
                 "naive one (its %s is None)",
                 tz == Py_None ? "tzinfo" : "utcoffset()");
    return false;
  }
  DateTime wall = datetime_from_civil(PyDateTime_GET_YEAR(o), static_cast<unsigned>(PyDateTime_GET_MONTH(o)),
                                      static_cast<unsigned>(PyDateTime_GET_DAY(o)),
                                      static_cast<unsigned>(PyDateTime_DATE_GET_HOUR(o)),
                                      static_cast<unsigned>(PyDateTime_DATE_GET_MINUTE(o)),
                                      static_cast<unsigned>(PyDateTime_DATE_GET_SECOND(o)), 0);
  // A timedelta keeps 0 <= microseconds < 10**6; a datetime the same.
  std::int64_t micros = PyDateTime_DATE_GET_MICROSECOND(o) - offset_micros;
  std::int64_t secs = wall.secs - offset_secs;
  // Each part lies in 0 .. 999999, so the difference is above -1000000 and one borrowed second is
  // enough. Wall microseconds 200000 less an offset part of 500000 give -300000, which becomes
  // 700000 with one second taken from secs.
  if (micros < 0) {
    micros += 1'000'000;
    secs -= 1;
  }
  out = DateTime{secs, static_cast<std::uint32_t>(micros) * 1000U};
  return true;
}

// Gives an aware datetime in UTC, or null with an error set. Nanoseconds below a microsecond are
// cut off, not rounded: 1999 ns becomes 1 microsecond. The year is checked first because Python's
// datetime covers only years 1 to 9999.
PyObject* datetime_to_py(const DateTime& t) {
  if (!datetime_api()) return nullptr;
  const CivilTime c = civil_from_secs(t.secs);
  if (c.year < 1 || c.year > 9999) {
    PyErr_Format(PyExc_ValueError, "year %lld is out of range", static_cast<long long>(c.year));
    return nullptr;
  }
  std::uint32_t nanos = t.nanos;
  // A leap second is held as nanos of 1e9 or more on top of the second before it. With nanos
  // 1500000000 at 23:59:59 the result is 23:59:59.500000 plus a warning.
  const bool leap = nanos >= 1'000'000'000;
  if (leap) nanos -= 1'000'000'000;
  PyObject* out = PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
      static_cast<int>(c.hour), static_cast<int>(c.minute), static_cast<int>(c.second),
      static_cast<int>(nanos / 1000), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
  // PyErr_WarnEx returns a negative value when the warning filters turn warnings into exceptions.
  // The finished datetime must then be dropped, since a result may not be returned with an error
  // set.
  if (out != nullptr && leap &&
      PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// --- Value kinds -------------------------------------------------------------

PyObject* StateConv<DateTime>::to_py(const DateTime& v) {
  // State is the raw pair of seconds and nanoseconds, not a datetime, so equality, copies and
  // pickles keep the digits below a microsecond and the leap-second form that datetime_to_py
  // cannot carry.
  return Py_BuildValue("(LI)", static_cast<long long>(v.secs), static_cast<unsigned>(v.nanos));
}

bool StateConv<DateTime>::from_py(PyObject* o, DateTime& out) {
  long long secs = 0;
  unsigned long long nanos = 0;
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    PyErr_SetString(PyExc_TypeError, "a pickled datetime is a tuple (seconds, nanoseconds)");
    return false;
  }
  secs = PyLong_AsLongLong(PyTuple_GET_ITEM(o, 0));
  // -1 is both a valid number of seconds, one second before the epoch, and the C API's failure
  // value, so only a pending error tells the two apart.
  if (secs == -1 && PyErr_Occurred()) return false;
  nanos = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(o, 1));
  if (nanos == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  // Checked while still 64 bits wide. Anything below 2e9 fits the 32-bit field, so the cast
  // further down cannot cut the number.
  if (nanos >= 2'000'000'000ULL) {  // a leap second reaches up to 2e9
    PyErr_Format(PyExc_ValueError, "a pickled datetime's nanoseconds are below 2e9, not %llu", nanos);
    return false;
  }
  out = DateTime{secs, static_cast<std::uint32_t>(nanos)};
  return true;
}

// Takes only real booleans, Python's or numpy's. Truthiness is not applied to other objects, so 1,
// "yes" or an empty list gives a TypeError.
bool Conv<bool>::from_py(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  if (numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  set_wrong_type(o, "bool");
  return false;
}

bool Conv<std::uint64_t>::from_py(PyObject* o, std::uint64_t& out) {
  if (refused_bool(o, "int")) return false;
  // PyNumber_Index accepts ints and objects with __index__, such as numpy integers, and raises
  // TypeError for floats and strings, so 1.0 is not quietly turned into 1. It returns a new
  // reference, which both exits below release.
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative or too large: said as the small integers say it.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "%R is out of range: it must be 0 .. %llu", index,
                   static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max()));
    }
    Py_DECREF(index);
    return false;
  }
  Py_DECREF(index);
  out = v;
  return true;
}

// --- Records -----------------------------------------------------------------

bool borrow_shared(Py_ssize_t& flag) {
  if (flag < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  ++flag;
  return true;
}

// Succeeds only from 0, so a single reader is enough to refuse it. A refused borrow leaves the
// flag as it was, and the caller then has nothing to give back.
bool borrow_exclusive(Py_ssize_t& flag) {
  if (flag != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  flag = -1;
  return true;
}

void write_record_json(const RecordClass& cls, const void* record, std::string& out) {
  out += '{';
  bool first = true;
  for (const FieldDesc& f : cls.fields) {
    // A field without a json writer is left out of the text altogether. The comma therefore
    // depends on what has been written, not on the field's index; otherwise a skipped first field
    // would leave a leading comma. With no writers at all the result is {}.
    if (f.json == nullptr) continue;
    if (!first) out += ',';
    first = false;
    json::write_string(out, f.key);
    out += ':';
    f.json(record, out);
  }
  out += '}';
}

// Drops each underscore and puts the letter after it in upper case: trigger_price becomes
// triggerPrice. A run of underscores acts as one, a trailing one vanishes, and a leading one
// capitalises the first letter.
std::string camel_key(const char* name) {
  std::string out;
  bool upper = false;
  for (const char* p = name; *p; ++p) {
    if (*p == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return out;
}

// Produces the JSON text while holding a shared borrow, so the record cannot be borrowed
// exclusively in the middle of writing. The C++ exceptions caught here are turned into Python
// errors, because none may pass through the interpreter's C frames, and control then reaches the
// decrement that gives the borrow back.
PyObject* record_repr_impl(const RecordClass& cls, const void* value, Py_ssize_t& borrow) {
  if (!borrow_shared(borrow)) return nullptr;
  PyObject* result = nullptr;
  try {
    std::string out;
    out.reserve(128);
    write_record_json(cls, value, out);
    result = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
  } catch (const JsonWriteError& e) {
    set_plain_exception(std::string("Failed to serialize ") + cls.name + " into JSON: " + e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  --borrow;
  return result;
}

namespace {

// Fills the tp_new slot of classes without a constructor. Left empty, the slot would be inherited
// from object, and calling the class would yield an instance whose record was never set up.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// Every record class made, for pickling.
std::vector<const RecordClass*>& record_classes() {
  static std::vector<const RecordClass*> classes;
  return classes;
}

const RecordClass* record_class_of(PyObject* type) {
  // Matching the exact type is enough: the types are created without Py_TPFLAGS_BASETYPE, so
  // Python code cannot subclass them.
  for (const RecordClass* c : record_classes())
    if (reinterpret_cast<PyObject*>(c->type) == type) return c;
  return nullptr;
}

// orvane.models._restore_record, which pickles name.
PyObject* g_restore = nullptr;

// {field: value} of a record.
PyObject* record_fields(PyObject* self, const RecordClass& cls) {
  PyObject* fields = PyDict_New();
  if (fields == nullptr) return nullptr;
  for (const FieldDesc& f : cls.fields) {
    // state_get returns a new reference and PyDict_SetItemString adds its own, so ours is released
    // whether or not the insertion worked.
    PyObject* value = f.state_get(self, const_cast<FieldDesc*>(&f));
    const int rc = value != nullptr ? PyDict_SetItemString(fields, f.name, value) : -1;
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(fields);
      return nullptr;
    }
  }
  return fields;
}

// Looks up the description for __reduce__ and the copy methods. It also requires g_restore, since
// both call or hand out that function; without it they would pass a null object on.
const RecordClass* pickled_class(PyObject* self) {
  const RecordClass* cls = record_class_of(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (cls != nullptr && g_restore != nullptr) return cls;
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

// (restore, (class, {field: value})), every field: a pickle gives back an
// equal record. A secret (api_secret) is in it as it is, as in a copy; only
// the texts (repr, str, logs) mask it.
PyObject* record_reduce(PyObject* self, PyObject*) {
  const RecordClass* cls = pickled_class(self);
  if (cls == nullptr) return nullptr;
  PyObject* fields = record_fields(self, *cls);
  if (fields == nullptr) return nullptr;
  // The N in the format gives our reference to fields to the tuple, while O takes new references
  // to the other two. Releasing fields afterwards would drop it twice.
  return Py_BuildValue("(O(ON))", g_restore, reinterpret_cast<PyObject*>(Py_TYPE(self)), fields);
}

// A new record of the same fields. Every field's state is a new value, so a
// copy is a deep one.
PyObject* record_copy(PyObject* self, PyObject*) {
  const RecordClass* cls = pickled_class(self);
  if (cls == nullptr) return nullptr;
  PyObject* fields = record_fields(self, *cls);
  if (fields == nullptr) return nullptr;
  // Calls the same function that unpickling calls, so a copy and a pickle round trip rebuild a
  // record by one path. Here the argument is borrowed, so fields is released afterwards.
  PyObject* out = PyObject_CallFunctionObjArgs(g_restore, reinterpret_cast<PyObject*>(Py_TYPE(self)), fields, nullptr);
  Py_DECREF(fields);
  return out;
}

PyObject* record_deepcopy(PyObject* self, PyObject*) { return record_copy(self, nullptr); }

// repr names the class around the record's JSON text (its str):
// StopParams({"triggerPrice":100.0,"triggerDirection":"up"}).
PyObject* record_typed_repr(PyObject* self) {
  const RecordClass* cls = record_class_of(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  // PyObject_Str runs the tp_str slot, which create_record_type always sets together with this
  // repr. Without it, object's own str would call repr again and recurse.
  PyObject* text = PyObject_Str(self);
  if (text == nullptr) return nullptr;
  PyObject* out = PyUnicode_FromFormat("%s(%U)", cls != nullptr ? cls->name : Py_TYPE(self)->tp_name, text);
  Py_DECREF(text);
  return out;
}

PyMethodDef record_methods[] = {
    {"__reduce__", &record_reduce, METH_NOARGS,
     "The record, pickled as its class and its fields by name, every field: api_secret too, in the clear."},
    {"__copy__", &record_copy, METH_NOARGS, "A copy of the record, secrets included."},
    {"__deepcopy__", &record_deepcopy, METH_O, "A copy of the record, secrets included."},
    {nullptr, nullptr, 0, nullptr},
};

// The field states of two records of one class, in field order, compared
// with ==: 1 when all are equal, 0 when one is not, -1 with an error set.
int same_fields(PyObject* a, PyObject* b, const RecordClass& cls) {
  for (const FieldDesc& f : cls.fields) {
    PyObject* x = f.state_get(a, const_cast<FieldDesc*>(&f));
    // The second state is read only if the first succeeded, so no further Python call is made with
    // an error already pending.
    PyObject* y = x != nullptr ? f.state_get(b, const_cast<FieldDesc*>(&f)) : nullptr;
    const int equal = y != nullptr ? PyObject_RichCompareBool(x, y, Py_EQ) : -1;
    Py_XDECREF(x);
    Py_XDECREF(y);
    if (equal <= 0) return equal;
  }
  return 1;
}

// == and != by the fields (a secret too); NotImplemented for anything but a
// record of the same class and for orderings.
PyObject* record_richcompare(PyObject* self, PyObject* other, int op) {
  const RecordClass* cls = record_class_of(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  // NotImplemented lets Python try the other operand's comparison. If that declines too, == falls
  // back to identity and an ordering raises TypeError.
  if ((op != Py_EQ && op != Py_NE) || cls == nullptr || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  const int equal = same_fields(self, other, *cls);
  if (equal < 0) return nullptr;
  // Two unequal records give equal 0; for != the expression is (false) == (false), which is True,
  // and for == it is (false) == (true), which is False.
  return PyBool_FromLong((equal == 1) == (op == Py_EQ));
}

// The hash of the tuple of the field states: equal records hash alike.
Py_hash_t record_hash(PyObject* self) {
  const RecordClass* cls = record_class_of(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  // -1 is the error value of a hash function, and PyObject_HashNotImplemented returns it together
  // with a TypeError.
  if (cls == nullptr) return PyObject_HashNotImplemented(self);
  PyObject* states = PyTuple_New(static_cast<Py_ssize_t>(cls->fields.size()));
  if (states == nullptr) return -1;
  for (std::size_t i = 0; i < cls->fields.size(); ++i) {
    const FieldDesc& f = cls->fields[i];
    PyObject* value = f.state_get(self, const_cast<FieldDesc*>(&f));
    if (value == nullptr) {
      Py_DECREF(states);
      return -1;
    }
    // PyTuple_SET_ITEM takes over the reference, so value is not released here. On an early exit
    // the tuple releases the states stored so far and skips its empty slots.
    PyTuple_SET_ITEM(states, static_cast<Py_ssize_t>(i), value);
  }
  const Py_hash_t out = PyObject_Hash(states);
  Py_DECREF(states);
  return out;
}

// Starts from a record with default values and sets each field found in the dict. A field the dict
// lacks keeps its default, while a key that names no field is a ValueError and the half-filled
// record is dropped.
PyObject* restore_record(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_restore_record() takes 2 positional arguments but %zd were given", nargs);
    return nullptr;
  }
  const RecordClass* cls = record_class_of(args[0]);
  if (cls == nullptr) {
    PyErr_Format(PyExc_TypeError, "_restore_record() takes a record class of orvane.models, not %R", args[0]);
    return nullptr;
  }
  if (!PyDict_Check(args[1])) {
    set_wrong_type(args[1], "dict");
    return nullptr;
  }
  PyObject* out = cls->make_default();
  if (out == nullptr) return nullptr;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(args[1], &pos, &key, &value)) {
    const FieldDesc* field = nullptr;
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    // A key that is no string, or cannot be encoded as UTF-8, is treated as an unknown field. Any
    // encoding error is cleared so that the ValueError below is the one reported.
    if (name == nullptr) PyErr_Clear();
    for (const FieldDesc& f : cls->fields)
      if (name != nullptr && std::strcmp(f.name, name) == 0) field = &f;
    if (field == nullptr) {
      PyErr_Format(PyExc_ValueError, "%s has no field %R", cls->name, key);
      Py_DECREF(out);
      return nullptr;
    }
    // PyDict_Next lends its references only. An own reference keeps the value alive while
    // state_set converts it.
    Py_INCREF(value);
    const int rc = field->state_set(out, value, const_cast<FieldDesc*>(field));
    Py_DECREF(value);
    if (rc < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

PyMethodDef restore_record_def = {"_restore_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&restore_record)),
                                  METH_FASTCALL, "Rebuilds a pickled record from its class and its fields by name."};

}  // namespace

bool add_record_restore(PyObject* module) {
  // Created once and kept, so every pickle refers to one function object. Pickle looks a function
  // up by module and name and insists on finding the identical object there.
  if (g_restore == nullptr) {
    // Pickle finds it by its module, as the classes ("orvane.models.Symbol").
    PyObject* name = PyUnicode_FromString("orvane.models");
    if (name == nullptr) return false;
    g_restore = PyCFunction_NewEx(&restore_record_def, nullptr, name);
    Py_DECREF(name);
    if (g_restore == nullptr) return false;
  }
  return PyObject_SetAttrString(module, restore_record_def.ml_name, g_restore) == 0;
}

// Builds the Python type from the description and returns a new reference to it. The type's getset
// table lies inside cls, and each entry's closure is the address of an element of cls.fields. So
// cls must live as long as the type, and neither vector may be resized or moved afterwards.
PyObject* create_record_type(RecordClass& cls) {
  cls.qualified_name = std::string("orvane.models.") + cls.name;
  // CPython reads a docstring that starts with the class name, its signature and a "--" line as
  // __text_signature__, and shows only what follows as __doc__. This is how inspect.signature and
  // help() learn the parameters.
  cls.doc = cls.signature ? std::string(cls.name) + cls.signature + "\n--\n\n" : std::string();
  cls.doc += cls.summary;
  cls.getset.clear();
  for (FieldDesc& f : cls.fields)
    cls.getset.push_back(PyGetSetDef{f.name, f.get, f.set, f.doc, &f});
  // The entry with a null name ends the table; CPython reads on until it finds one.
  cls.getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots{
      {Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)},
      {Py_tp_getset, cls.getset.data()},
      {Py_tp_new, reinterpret_cast<void*>(cls.ctor ? cls.ctor : &no_constructor)},
      {Py_tp_doc, const_cast<char*>(cls.doc.c_str())},
      {Py_tp_methods, record_methods},
      {Py_tp_richcompare, reinterpret_cast<void*>(&record_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(cls.hashable ? &record_hash : &PyObject_HashNotImplemented)},
  };
  if (cls.repr) {
    slots.push_back({Py_tp_str, reinterpret_cast<void*>(cls.repr)});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&record_typed_repr)});
  }
  slots.push_back({0, nullptr});

  PyType_Spec spec{cls.qualified_name.c_str(), static_cast<int>(cls.basicsize), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  PyObject* annotations = PyDict_New();
  bool ok = annotations != nullptr;
  for (const FieldDesc& f : cls.fields) {
    PyObject* text = ok ? PyUnicode_FromStringAndSize(f.annotation.data(), static_cast<Py_ssize_t>(f.annotation.size()))
                        : nullptr;
    ok = text != nullptr && PyDict_SetItemString(annotations, f.name, text) == 0;
    Py_XDECREF(text);
  }
  // Written straight into tp_dict because an immutable type refuses attribute assignment.
  // PyType_Modified below then tells the interpreter to drop what it has cached for the type.
  ok = ok && PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "__annotations__", annotations) == 0;
  Py_XDECREF(annotations);
  if (!ok) {
    Py_DECREF(type);
    return nullptr;
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  cls.type = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);  // the class keeps its type for the life of the process
  // Registered last, so a type that failed part way is never found by record_class_of.
  record_classes().push_back(&cls);
  return type;
}

// --- Constructor arguments -----------------------------------------------------

namespace {

// Joins names the way Python's own messages do: 'a', then 'a' and 'b', then 'a', 'b', and 'c',
// with the comma before "and" only from three names on.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

namespace {

// The binding shared by the tuple-and-dict and the vectorcall forms:
// `positional` holds `nargs` arguments; `keywords(match)` hands each keyword
// argument to `match` in call order, stopping at the first it refuses.
// `callable` and `suffix` together name the call in the TypeError texts;
// the suffix is kept apart so that no name is built unless one is raised.
template <class Keywords>
bool bind_core(const char* callable, const char* suffix, MissingArguments missing_style,
               std::initializer_list<const char*> params, std::size_t required, PyObject* const* positional,
               std::size_t nargs, Keywords keywords, PyObject** out) {
  const std::size_t n = params.size();
  // Checked before anything is written, because out has room for params.size() entries only.
  if (nargs > n) {
    if (required == n)
      PyErr_Format(PyExc_TypeError, "%s%s() takes %zu positional arguments but %zu were given", callable, suffix, n,
                   nargs);
    else
      PyErr_Format(PyExc_TypeError, "%s%s() takes from %zu to %zu positional arguments but %zu were given",
                   callable, suffix, required, n, nargs);
    return false;
  }
  // Every slot is set, so null afterwards means the argument was not given. The entries are
  // borrowed from the caller's arguments and stay valid only as long as those do.
  for (std::size_t i = 0; i < n; ++i) out[i] = i < nargs ? positional[i] : nullptr;
  const bool bound = keywords([&](PyObject* key, PyObject* value) {
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (name == nullptr) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s%s() keywords must be strings", callable, suffix);
      return false;
    }
    std::size_t j = 0;
    for (const char* p : params) {
      // Comparing the first character spares most strcmp calls. If no name matches, j ends equal
      // to n, which is the unknown-keyword case below.
      if (p[0] == name[0] && std::strcmp(p, name) == 0) break;
      ++j;
    }
    if (j == n) {
      PyErr_Format(PyExc_TypeError, "%s%s() got an unexpected keyword argument '%s'", callable, suffix, name);
      return false;
    }
    // Catches a name given both by position and by keyword: with parameters a and b, a call f(1,
    // a=2) finds out[0] already filled.
    if (out[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s%s() got multiple values for argument '%s'", callable, suffix, name);
      return false;
    }
    out[j] = value;
    return true;
  });
  if (!bound) return false;
  std::vector<const char*> missing;
  std::size_t i = 0;
  for (const char* p : params) {
    // The required parameters are the first ones in params. With a, b, c and two required, f(1,
    // c=3) leaves out[1] null and reports 'b', at position 2 in the style that gives one.
    if (i < required && out[i] == nullptr) {
      if (missing_style == MissingArguments::FirstWithPosition) {
        PyErr_Format(PyExc_TypeError, "%s%s() missing required argument '%s' (pos %zu)", callable, suffix, p, i + 1);
        return false;
      }
      missing.push_back(p);
    }
    ++i;
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s%s() missing %zu required positional argument%s: %s", callable, suffix,
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
  }
  return true;
}

bool bind_tuple(const char* callable, const char* suffix, MissingArguments missing_style,
                std::initializer_list<const char*> params, std::size_t required, PyObject* args, PyObject* kwargs,
                PyObject** out) {
  return bind_core(
      callable, suffix, missing_style, params, required, reinterpret_cast<PyTupleObject*>(args)->ob_item,
      static_cast<std::size_t>(PyTuple_GET_SIZE(args)),
      [kwargs](auto&& match) {
        if (kwargs == nullptr) return true;
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value))
          if (!match(key, value)) return false;
        return true;
      },
      out);
}

// Binds a vectorcall, where the keyword values follow the positional ones in args in the order of
// kwnames. The optional cache remembers which slot each keyword went to, so a repeated call needs
// no string comparison. One cache must serve one parameter list only, since the parameters are not
// part of its key.
bool bind_vector(const char* callable, const char* suffix, MissingArguments missing_style,
                 std::initializer_list<const char*> params, std::size_t required, PyObject* const* args,
                 std::size_t nargsf, PyObject* kwnames, PyObject** out, KeywordCache* cache) {
  // nargsf may carry a flag bit beside the count; PyVectorcall_NARGS removes it.
  const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  // The tuple is compared by address, which works because a call site usually passes the same
  // constant tuple each time. The positional count must match too, as it decides which slots are
  // already taken. With both equal, the same slots are filled as before, so the checks for
  // duplicate and missing arguments need not run again.
  if (cache != nullptr && kwnames != nullptr && kwnames == cache->kwnames && nargs == cache->nargs) {
    // The names, their order and the positional count of a call that bound.
    const std::size_t n = params.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    // With parameters a, b, c, one positional argument and the keywords c then b, slot holds 2, 1:
    // args[1] goes to out[2] and args[2] to out[1].
    for (std::size_t k = 0; k < count; ++k) out[cache->slot[k]] = args[nargs + k];
    return true;
  }
  const bool bound = bind_core(
      callable, suffix, missing_style, params, required, args, nargs,
      [args, nargs, kwnames](auto&& match) {
        if (kwnames == nullptr) return true;
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k)
          if (!match(PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)])) return false;
        return true;
      },
      out);
  // Only a call that bound is remembered. One with more keywords than slot can hold still succeeds
  // but is searched anew each time.
  if (bound && cache != nullptr && kwnames != nullptr &&
      static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) <= cache->slot.size()) {
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    for (std::size_t k = 0; k < count; ++k) {
      // Bound above: the name is a str among the parameters.
      const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k)));
      std::size_t j = 0;
      for (const char* p : params) {
        if (std::strcmp(p, name) == 0) break;
        ++j;
      }
      cache->slot[k] = static_cast<std::uint8_t>(j);
    }
    // The cache owns a reference to the tuple. Otherwise the tuple could be freed and its address
    // reused by another one, which the comparison by address would wrongly accept.
    Py_XSETREF(cache->kwnames, Py_NewRef(kwnames));
    cache->nargs = nargs;
  }
  return bound;
}

// Appended to the class name in the constructor's error texts, as in "Symbol.__new__() got an
// unexpected keyword argument 'x'".
constexpr const char* kConstructorSuffix = ".__new__";

}  // namespace

// The form for callables whose name stands alone in the error texts, hence the empty suffix. args
// must be a tuple, whose items are read directly, and kwargs a dict or null.
bool bind_call_arguments(const char* callable, MissingArguments missing_style,
                         std::initializer_list<const char*> params, std::size_t required, PyObject* args,
                         PyObject* kwargs, PyObject** out) {
  return bind_tuple(callable, "", missing_style, params, required, args, kwargs, out);
}

// Passes no cache, so the keywords are matched by name on every call.
bool bind_vector_call_arguments(const char* callable, MissingArguments missing_style,
                                std::initializer_list<const char*> params, std::size_t required,
                                PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out) {
  return bind_vector(callable, "", missing_style, params, required, args, nargsf, kwnames, out, nullptr);
}

// The constructor form: it names the call as the class's __new__ and lists all missing arguments
// in one error, not just the first.
bool bind_arguments(const char* cls, std::initializer_list<const char*> params, std::size_t required,
                    PyObject* args, PyObject* kwargs, PyObject** out) {
  return bind_tuple(cls, kConstructorSuffix, MissingArguments::AllListed, params, required, args, kwargs, out);
}

bool bind_vector_arguments(const char* cls, std::initializer_list<const char*> params, std::size_t required,
                           PyObject* const* args, std::size_t nargsf, PyObject* kwnames, PyObject** out,
                           KeywordCache* cache) {
  return bind_vector(cls, kConstructorSuffix, MissingArguments::AllListed, params, required, args, nargsf, kwnames,
                     out, cache);
}

}  // namespace orvane::bindings::models
