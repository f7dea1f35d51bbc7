// Registration of the model classes: the enumerations and the records, each
// added to the module in its fixed order.

#include "models/classes.hpp"

#include <stdexcept>

#include <nanobind/nanobind.h>

#include "models/constructors.hpp"
#include "models/field_tables.hpp"
#include "models/types.hpp"

namespace nb = nanobind;

namespace orvane::bindings::models {

namespace {

// Creates the Python types of the models and publishes them in the module. add_model_classes runs
// a fixed chain of add_enum and add_record calls; each finds or makes its type and hands one
// reference to add_class. That function appends the name to `__all__`, making the list if there is
// none, sets the module attribute, and gives the reference up on success and failure alike. A null
// type is passed on as a failure. Made types stay in their descriptors, so a later run adds the
// same objects again.
bool add_class(PyObject* module, const char* name, PyObject* type) {
  if (type == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(type);
      return false;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  // `__all__` gets the name before the module gets the attribute. Both calls take references of
  // their own, so text, all and type are released below whatever the outcome.
  const bool ok = text != nullptr && PyList_Append(all, text) == 0 && PyObject_SetAttrString(module, name, type) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  Py_DECREF(type);
  return ok;
}

// An enumeration is nanobind's own (an enum.Enum), completed by
// finish_enum_class.
template <class E>
bool add_enum(PyObject* module) {
  EnumDescr& d = EnumSpec<E>::descr;
  if (d.type == nullptr) {
    try {
      nb::enum_<E> cls(nb::handle(module), d.name, d.doc);
      // A member's value is its index in the table: members[2] becomes static_cast<E>(2). The
      // table must therefore follow the order of E, with values from 0 up without gaps.
      for (std::size_t i = 0; i < d.count; ++i) cls.value(d.members[i].name, static_cast<E>(i));
      if (!finish_enum_class(d, cls)) return false;
    } catch (nb::python_error& e) {
      // Makes the caught error the current Python error again, so that false is returned with an
      // error set.
      e.restore();
      return false;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return false;
    }
  }
  // Pays for the reference that add_class gives up, so the pointer kept in d stays valid for later
  // calls.
  Py_INCREF(d.type);
  return add_class(module, d.name, reinterpret_cast<PyObject*>(d.type));
}

template <class T>
bool add_record(PyObject* module, RecordClass& (*cls)()) {
  RecordClass& c = cls();
  // A type made earlier gets an extra reference for add_class to release; a null from
  // register_record reaches add_class as a failure.
  PyObject* type = c.type ? (Py_INCREF(c.type), reinterpret_cast<PyObject*>(c.type)) : register_record<T>(c);
  return add_class(module, c.name, type);
}

// A call of the class itself goes straight to its vectorcall form; the
// slot is never inherited, and `Cls.__new__(Cls, ...)` keeps tp_new.
bool add_vector_constructors() {
  // Writes through the type pointers of both classes, so it has to run after their add_record
  // calls, at the end of the chain.
  symbol_class().type->tp_vectorcall = &call_symbol;
  order_params_class().type->tp_vectorcall = &call_order_params;
  return true;
}

}  // namespace

bool add_model_classes(PyObject* module) {
  return add_enum<Exchange>(module) && add_enum<Environment>(module) && add_enum<OrderSide>(module) &&
         add_enum<OrderType>(module) && add_enum<OrderStatus>(module) && add_enum<TimeInForce>(module) &&
         add_enum<PositionSide>(module) && add_enum<PositionMargin>(module) && add_enum<Interval>(module) &&
         add_enum<Direction>(module) && add_enum<RuntimeMode>(module) && add_enum<OrderSizeUnit>(module) &&
         add_record<ExchangeConfig>(module, exchange_config_class) &&
         add_record<OrderBookSubscriptionParams>(module, order_book_subscription_params_class) &&
         add_record<Symbol>(module, symbol_class) && add_record<Candle>(module, candle_class) &&
         add_record<Trade>(module, trade_class) && add_record<OrderResponse>(module, order_response_class) &&
         add_record<OrderUpdate>(module, order_update_class) && add_record<Position>(module, position_class) &&
         add_record<PositionData>(module, position_data_class) &&
         add_record<ExchangePosition>(module, exchange_position_class) &&
         add_record<Balance>(module, balance_class) && add_record<Order>(module, order_class) &&
         add_record<Level>(module, level_class) && add_enum<LevelAction>(module) &&
         add_record<LocalOrderBookUpdate>(module, local_order_book_update_class) &&
         add_record<OrderBookSnapshot>(module, order_book_snapshot_class) &&
         add_record<OrderSize>(module, order_size_class) && add_record<RuntimeConfig>(module, runtime_config_class) &&
         add_record<StopParams>(module, stop_params_class) && add_record<OrderParams>(module, order_params_class) &&
         add_record<OpenedTrade>(module, opened_trade_class) &&
         add_record<FloatWithTime>(module, float_with_time_class) &&
         add_record<Performance>(module, performance_class) && add_record<ActiveOrder>(module, active_order_class) &&
         add_record<ActiveOrderParams>(module, active_order_params_class) &&
         add_record<ManagerRuntimeConfig>(module, manager_runtime_config_class) &&
         add_record<SymbolInfo>(module, symbol_info_class) && add_vector_constructors();
}

}  // namespace orvane::bindings::models
