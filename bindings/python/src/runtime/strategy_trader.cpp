#include "runtime/strategy_trader.hpp"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "bridge/at_import.hpp"
#include "bridge/future.hpp"
#include "lx_core/log/log.hpp"
#include "models/convert.hpp"
#include "models/record.hpp"
#include "runtime/request_port.hpp"
#include "runtime/trader_results.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace {

namespace m = models;
namespace req = strategy::request;
using orvane::runtime::StrategyRequest;
using orvane::runtime::StrategyRequestFn;
using orvane::runtime::StrategyResponse;
using Outcome = lx_core::Res<StrategyResponse>;

// ---------------------------------------------------------------- the port of a runtime

class FnPort final : public RequestPort {
 public:
  explicit FnPort(StrategyRequestFn fn) : fn_(std::move(fn)) {}
  std::optional<Outcome> try_now(const StrategyRequest& request) const override { return fn_.try_now(request); }
  std::optional<Outcome> try_now_taking(StrategyRequest& request) const override {
    return fn_.try_now_taking(request);
  }
  bool try_start(StrategyRequest& request, Done done, Ticket& ticket) const override {
    ticket = fn_.try_start(request, std::move(done));
    return ticket != nullptr;
  }
  void withdraw(const Ticket& ticket) const override { (void)StrategyRequestFn::withdraw(ticket); }
  orvane::runtime::Async<StrategyResponse> send(StrategyRequest request) const override {
    return fn_(std::move(request));
  }
  bool takes_unnumbered() const noexcept override { return true; }

 private:
  StrategyRequestFn fn_;
};

}  // namespace

// ---------------------------------------------------------------- the port of a connected runtime

void RunPort::attach(StrategyRequestFn fn) { fn_ = std::move(fn); }

RunPort::Use::Use(const RunPort& p) : port(p), on((p.state_.fetch_add(2, std::memory_order_acquire) & 1) == 0) {}

RunPort::Use::~Use() {
  // The last call out after the cut drops the function.
  if (port.state_.fetch_sub(2, std::memory_order_acq_rel) == 3) port.drop();
}

void RunPort::drop() const {
  if (!dropped_.exchange(true, std::memory_order_acq_rel)) fn_ = StrategyRequestFn();
}

void RunPort::cut() const {
  if (state_.fetch_or(1, std::memory_order_acq_rel) == 0) drop();
}

std::optional<Outcome> RunPort::try_now(const StrategyRequest& request) const {
  Use use(*this);
  if (!use.on) return Outcome(lx_core::Err<lx_core::Error>{orvane::runtime::run_ended_error()});
  return fn_.try_now(request);
}

std::optional<Outcome> RunPort::try_now_taking(StrategyRequest& request) const {
  Use use(*this);
  if (!use.on) return Outcome(lx_core::Err<lx_core::Error>{orvane::runtime::run_ended_error()});
  return fn_.try_now_taking(request);
}

bool RunPort::try_start(StrategyRequest& request, Done done, Ticket& ticket) const {
  Use use(*this);
  if (!use.on) return false;
  ticket = fn_.try_start(request, std::move(done));
  return ticket != nullptr;
}

void RunPort::withdraw(const Ticket& ticket) const {
  // A call of a run whose port was cut has been answered or refused.
  (void)StrategyRequestFn::withdraw(ticket);
}

orvane::runtime::Async<StrategyResponse> RunPort::send(StrategyRequest request) const {
  Use use(*this);
  if (use.on) return fn_(std::move(request));
  return [](StrategyRequest) -> orvane::runtime::Async<StrategyResponse> {
    co_return lx_core::Err<lx_core::Error>{orvane::runtime::run_ended_error()};
  }(std::move(request));
}

namespace {

// ---------------------------------------------------------------- the Python object

struct TraderObject {
  PyObject_HEAD
  std::shared_ptr<const RequestPort> port;
  // Where the placements hold the strategy's order updates back; none for a
  // trader outside a strategy's handlers.
  std::shared_ptr<PlacementHold> hold;
};

PyTypeObject* g_type = nullptr;

void trader_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<TraderObject*>(self)->port.~shared_ptr();
  reinterpret_cast<TraderObject*>(self)->hold.~shared_ptr();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// ---------------------------------------------------------------- arguments

// Matches positional and keyword arguments to `params`, the first
// `required` of them required. Missing optional ones are nullptr.
bool bind(const char* method, std::initializer_list<const char*> params, std::size_t required, PyObject* args,
          PyObject* kwargs, PyObject** out) {
  return m::bind_call_arguments(method, m::MissingArguments::FirstWithPosition, params, required, args, kwargs, out);
}

template <class T>
bool arg(PyObject* o, const char* name, T& out) {
  return m::convert_argument<T>(o == nullptr ? Py_None : o, name, out);
}

bool exchange_arg(PyObject* o, entities::Exchange& out) {
  m::Exchange e{};
  if (!arg(o, "exchange", e)) return false;
  out = m::exchange_to_engine(e);
  return true;
}

bool symbol_arg(PyObject* o, entities::CurrencyPair& out) {
  m::Symbol s;
  if (!arg(o, "symbol", s)) return false;
  out = entities::CurrencyPair(std::move(s.base), std::move(s.quote));
  return true;
}

bool side_arg(PyObject* o, entities::OrderSide& out) {
  m::OrderSide s{};
  if (!arg(o, "side", s)) return false;
  out = s == m::OrderSide::Buy ? entities::OrderSide::Buy : entities::OrderSide::Sell;
  return true;
}

bool time_in_force_arg(PyObject* o, entities::TimeInForce& out) {
  std::optional<m::TimeInForce> t;
  if (!arg(o, "time_in_force", t)) return false;
  out = t ? static_cast<entities::TimeInForce>(*t) : entities::TimeInForce::GTC;
  return true;
}

bool flag_arg(PyObject* o, const char* name, bool& out) {
  std::optional<bool> b;
  if (!arg(o, name, b)) return false;
  out = b.value_or(false);
  return true;
}

// ---------------------------------------------------------------- answers

struct Prefixes {
  const char* request;     // the request's name, for internal errors
  const char* round_trip;  // the round trip failed
  const char* engine;      // the engine answered with its error text
  const char* call;        // the method as the strategy calls it, for errors at the call
};

PyObject* raise_plain(const char* prefix, const std::string& text) {
  m::set_plain_exception(prefix + text);
  return nullptr;
}

// The Python value of an answer, or nullptr with the method's exception set.
template <class Reply, class Convert>
PyObject* resolve(const Prefixes& p, Outcome&& outcome, Convert convert) {
  if (!outcome) return raise_plain(p.round_trip, outcome.error().to_string());
  auto* reply = std::get_if<Reply>(&*outcome);
  if (reply == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "internal error: the engine answered %s with another kind of response",
                 p.request);
    return nullptr;
  }
  if (!reply->outcome) return raise_plain(p.engine, reply->outcome.error());
  return convert(std::move(reply->outcome).value());
}

const bridge::MadeAtImport g_get_running_loop{[] {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  PyObject* f = asyncio ? PyObject_GetAttrString(asyncio, "get_running_loop") : nullptr;
  Py_XDECREF(asyncio);
  return f;
}};

// The loop of the backtest playing rows on this thread (see
// BacktestLoopScope), borrowed; null when none is.
thread_local PyObject* t_backtest_loop = nullptr;

// The running loop (a new reference). While a backtest plays its rows, its
// handlers' calls take the loop its task runs on without asking asyncio,
// whose lookup reads the process id (a system call on Python 3.11) on
// every call.
// While a backtest plays its rows: `{"loop": t_backtest_loop}`, the keyword
// arguments of its futures, made at the first and dropped with the scope
// (null otherwise).
thread_local PyObject* t_loop_kwargs = nullptr;

PyObject* running_loop() {
  if (t_backtest_loop != nullptr) return Py_NewRef(t_backtest_loop);
  return PyObject_CallNoArgs(g_get_running_loop.get().ptr());
}

// An interned name for the method calls below, made once.
PyObject* interned(const char* text, PyObject*& slot) {
  if (slot == nullptr) slot = PyUnicode_InternFromString(text);
  return slot;
}

// The future of a call the engine took: asyncio's Future whose cancel()
// first gives the call up (orvane/_runtime/call_future.py).
const bridge::MadeAtImport g_call_future{[]() -> PyObject* {
  PyObject* module = PyImport_ImportModule("orvane._runtime.call_future");
  if (module == nullptr) return nullptr;
  PyObject* made = PyObject_GetAttrString(module, "_CallFuture");
  Py_DECREF(module);
  return made;
}};

// A new future of the running `loop`: `loop.create_future()`. A loop whose
// create_future is asyncio's own (which makes a plain asyncio.futures.Future
// of the running loop) gets a future of `own_type` made here (a plain
// Future when none), without the Python-level call, and `own` is set; any
// other loop, or one whose method was replaced, is asked.
PyObject* new_future(PyObject* loop, PyObject* own_type = nullptr, bool* own = nullptr, PyObject** made_as = nullptr) {
  static PyObject* create_future = nullptr;
  static PyObject* future_name = nullptr;
  static PyObject* base_create_future = nullptr;  // BaseEventLoop.create_future
  static PyObject* futures_dict = nullptr;        // asyncio.futures' namespace
  static bool looked_up = false;
  if (own != nullptr) *own = false;
  if (made_as != nullptr) *made_as = nullptr;
  if (!looked_up) {
    looked_up = true;
    PyObject* events = PyImport_ImportModule("asyncio.base_events");
    PyObject* base = events ? PyObject_GetAttrString(events, "BaseEventLoop") : nullptr;
    base_create_future = base ? PyObject_GetAttrString(base, "create_future") : nullptr;
    PyObject* futures = PyImport_ImportModule("asyncio.futures");
    futures_dict = futures ? PyModule_GetDict(futures) : nullptr;
    Py_XINCREF(futures_dict);
    Py_XDECREF(futures);
    Py_XDECREF(base);
    Py_XDECREF(events);
    PyErr_Clear();  // without them every loop is asked
  }
  PyObject* name = interned("create_future", create_future);
  if (name == nullptr) return nullptr;
  // The method as the attribute lookup finds it: the type's own function
  // (`unbound`, not shadowed by the instance) or the bound attribute.
  PyObject* method = nullptr;
#if PY_VERSION_HEX < 0x030C0000
  // Private; it spares the bound method. Checked on 3.11; later Pythons take
  // the public lookup.
  const bool unbound = _PyObject_GetMethod(loop, name, &method) != 0;
#else
  const bool unbound = false;
  method = PyObject_GetAttr(loop, name);
#endif
  if (method == nullptr) return nullptr;
  const bool base = base_create_future != nullptr && futures_dict != nullptr &&
                    (unbound ? method == base_create_future
                             : PyMethod_Check(method) && PyMethod_GET_FUNCTION(method) == base_create_future &&
                                   PyMethod_GET_SELF(method) == loop);
  if (base) {
    PyObject* type = own_type != nullptr ? own_type : PyDict_GetItemWithError(futures_dict, interned("Future", future_name));
    if (type != nullptr) {
      Py_DECREF(method);
      if (own != nullptr) *own = own_type != nullptr;
      if (made_as != nullptr) *made_as = type;
      // `Future(loop=loop)`, as create_future makes it: the future is not
      // left to look up the running loop again. A backtest's loop keeps its
      // keyword dict while it plays, rather than one built per call.
      static PyObject* loop_name = nullptr;
      if (loop == t_backtest_loop) {
        if (t_loop_kwargs == nullptr) {
          PyObject* loop_text = interned("loop", loop_name);
          PyObject* kwargs = loop_text != nullptr ? PyDict_New() : nullptr;
          if (kwargs == nullptr) return nullptr;
          if (PyDict_SetItem(kwargs, loop_text, loop) < 0) {
            Py_DECREF(kwargs);
            return nullptr;
          }
          t_loop_kwargs = kwargs;
        }
        static PyObject* no_args = PyTuple_New(0);
        if (no_args == nullptr) return nullptr;
        return PyObject_Call(type, no_args, t_loop_kwargs);
      }
      static PyObject* loop_kwnames = nullptr;
      if (loop_kwnames == nullptr) {
        PyObject* loop_text = interned("loop", loop_name);
        loop_kwnames = loop_text != nullptr ? PyTuple_Pack(1, loop_text) : nullptr;
        if (loop_kwnames == nullptr) return nullptr;
      }
      PyObject* const args[] = {loop};
      return PyObject_Vectorcall(type, args, 0, loop_kwnames);
    }
    if (PyErr_Occurred()) {
      Py_DECREF(method);
      return nullptr;
    }
  }
  PyObject* future = unbound ? PyObject_CallOneArg(method, loop) : PyObject_CallNoArgs(method);
  Py_DECREF(method);
  return future;
}

// `type`'s own set_result, for a future of that very type made here: still
// pending, so it is set without asking done() and without looking the
// method up on the future. Null when it cannot be had.
PyObject* own_set_result(PyObject* type) {
  static PyObject* cached_type = nullptr;  // held, with its method
  static PyObject* cached_method = nullptr;
  static PyObject* set_result_name = nullptr;
  if (type == cached_type) return cached_method;
  PyObject* name = interned("set_result", set_result_name);
  PyObject* method = name != nullptr ? PyObject_GetAttr(type, name) : nullptr;
  if (method == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  Py_XDECREF(cached_method);
  Py_XDECREF(cached_type);
  cached_type = Py_NewRef(type);
  cached_method = method;
  return method;
}

// An asyncio future of `loop` already holding the outcome of `value`
// (nullptr: the pending Python error).
PyObject* ready_future(PyObject* loop, PyObject* value) {
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* tb = nullptr;
  if (value == nullptr) PyErr_Fetch(&type, &exc, &tb);  // kept across the making of the future
  PyObject* made_as = nullptr;
  PyObject* future = new_future(loop, nullptr, nullptr, &made_as);
  if (future == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(type);
    Py_XDECREF(exc);
    Py_XDECREF(tb);
    return nullptr;
  }
  if (value == nullptr) {
    PyErr_Restore(type, exc, tb);
  } else if (made_as != nullptr && Py_TYPE(future) == reinterpret_cast<PyTypeObject*>(made_as)) {
    if (PyObject* set_result = own_set_result(made_as)) {
      PyObject* const args[] = {future, value};
      PyObject* set = PyObject_Vectorcall(set_result, args, 2, nullptr);
      Py_DECREF(value);
      if (set == nullptr) Py_CLEAR(future);
      Py_XDECREF(set);
      return future;
    }
  }
  if (!bridge::settle_future(future, value)) Py_CLEAR(future);
  return future;
}

// The answer of a request started on the engine, set on the loop's thread.
template <class Reply, class Convert>
struct Delivery {
  bridge::PyRef future;
  const Prefixes* prefixes;
  Convert convert;
  Outcome outcome;

  void operator()() {
    PyObject* value = resolve<Reply>(*prefixes, std::move(outcome), convert);
    if (!bridge::settle_future(future.handle(), value)) PyErr_WriteUnraisable(future.handle().ptr());
  }
};

// What gives up a started call: the call future's `_give_up`, called with
// no argument as the future is cancelled; or, where the loop makes its own
// futures, a done-callback given the future, which gives the call up when
// the future was cancelled (at the loop's next turn, then). Either way the
// engine never sends the call unless it has begun it.
struct GiveUpObject {
  PyObject_HEAD
  std::shared_ptr<const RequestPort> port;
  RequestPort::Ticket ticket;
};

PyTypeObject* g_give_up_type = nullptr;

void give_up_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<GiveUpObject*>(self)->port.~shared_ptr();
  reinterpret_cast<GiveUpObject*>(self)->ticket.~shared_ptr();
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* give_up_call(PyObject* self, PyObject* args, PyObject*) {
  static PyObject* cancelled_name = nullptr;
  auto* g = reinterpret_cast<GiveUpObject*>(self);
  if (PyTuple_GET_SIZE(args) == 1) {
    if (cancelled_name == nullptr) cancelled_name = PyUnicode_InternFromString("cancelled");
    if (cancelled_name == nullptr) return nullptr;
    PyObject* cancelled = PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(args, 0), cancelled_name);
    if (cancelled == nullptr) return nullptr;
    const int yes = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (yes < 0) return nullptr;
    if (yes == 0) Py_RETURN_NONE;
  } else if (PyTuple_GET_SIZE(args) != 0) {
    Py_RETURN_NONE;
  }
  g->port->withdraw(g->ticket);
  Py_RETURN_NONE;
}

PyTypeObject* give_up_type() {
  if (g_give_up_type != nullptr) return g_give_up_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&give_up_dealloc)},
      {Py_tp_call, reinterpret_cast<void*>(&give_up_call)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvane.runtime._GiveUp", static_cast<int>(sizeof(GiveUpObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_give_up_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_give_up_type;
}

// Ties the give-up of call `ticket` to `future`: its `_give_up` when it is a
// call future (`own`), else a done-callback; false with a Python error set
// when it could not.
bool give_up_on_cancel(PyObject* future, bool own, std::shared_ptr<const RequestPort> port,
                       RequestPort::Ticket ticket) {
  static PyObject* add_name = nullptr;
  static PyObject* slot_name = nullptr;
  if (add_name == nullptr) add_name = PyUnicode_InternFromString("add_done_callback");
  if (slot_name == nullptr) slot_name = PyUnicode_InternFromString("_give_up");
  PyTypeObject* type = give_up_type();
  if (type == nullptr || add_name == nullptr || slot_name == nullptr) return false;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return false;
  new (&reinterpret_cast<GiveUpObject*>(obj)->port) std::shared_ptr<const RequestPort>(std::move(port));
  new (&reinterpret_cast<GiveUpObject*>(obj)->ticket) RequestPort::Ticket(std::move(ticket));
  if (own) {
    const int set = PyObject_SetAttr(future, slot_name, obj);
    Py_DECREF(obj);
    return set == 0;
  }
  PyObject* added = PyObject_CallMethodOneArg(future, add_name, obj);
  Py_DECREF(obj);
  if (added == nullptr) return false;
  Py_DECREF(added);
  return true;
}

// A request the engine took: the future it answers through the loop's
// inbox, or nullptr with `request` untouched when the engine did not take it
// (or the loop has no inbox) and nothing is pending.
template <class Reply, class Convert>
PyObject* start_on_engine(PyObject* loop, const std::shared_ptr<const RequestPort>& port_ref, const Prefixes& p,
                          StrategyRequest& request, Convert convert) {
  const RequestPort& port = *port_ref;
  std::shared_ptr<bridge::LoopInbox> inbox = bridge::loop_inbox(loop);
  if (!inbox) return nullptr;
  bool own = false;
  PyObject* future = new_future(loop, g_call_future.get().ptr(), &own);
  if (future == nullptr) return nullptr;
  // Shared, as the engine's callback must be copyable; it runs once.
  auto answer = std::make_shared<Delivery<Reply, Convert>>(
      Delivery<Reply, Convert>{bridge::PyRef::borrow(future), &p, convert, Outcome(lx_core::fail(""))});
  RequestPort::Ticket ticket;
  const bool started = port.try_start(
      request,
      [inbox, answer](Outcome outcome) mutable {
        answer->outcome = std::move(outcome);
        inbox->deliver(lx_core::Job([answer = std::move(answer)] { (*answer)(); }));
      },
      ticket);
  if (!started) {
    Py_DECREF(future);
    return nullptr;
  }
  if (ticket && !give_up_on_cancel(future, own, port_ref, ticket)) {
    // Without it a cancel would not reach the engine: given up now.
    port.withdraw(ticket);
    Py_DECREF(future);
    return nullptr;
  }
  return future;
}

// A call made on a thread that runs no event loop (a worker thread, as
// asyncio.to_thread makes, or no loop at all): its answer would have no loop
// to reach, so it is refused naming the call. Other failures to find the
// loop pass as they are.
PyObject* raise_off_loop(const Prefixes& p) {
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return nullptr;
  PyErr_Clear();
  PyErr_Format(PyExc_RuntimeError,
               "trader.%s() must be called from the run's event loop thread: this thread runs no event loop",
               p.call);
  return nullptr;
}

// The call frame shared by every method: answered in place when the engine
// serves in place, taken into a live engine's call queue, and otherwise
// (a loop that watches no descriptors) a round trip. A
// `placement` (order, open, close) answered later holds the order updates
// back until its awaitable is done.
template <class Reply, class Convert>
PyObject* dispatch(PyObject* self, const Prefixes& p, StrategyRequest request, Convert convert,
                   bool placement = false) {
  PyObject* loop = running_loop();
  if (loop == nullptr) return raise_off_loop(p);
  std::shared_ptr<const RequestPort> port = reinterpret_cast<TraderObject*>(self)->port;
  // What the call logs, here and on the engine's threads, is its run's.
  std::optional<lx_core::log::RunScope> scope;
  if (port->run() != lx_core::log::current_run()) scope.emplace(port->run());
  if (!port->takes_unnumbered()) strategy::ensure_request_id(request);
  if (auto now = port->try_now_taking(request)) {
    PyObject* value = resolve<Reply>(p, std::move(*now), convert);
    PyObject* future = ready_future(loop, value);
    Py_DECREF(loop);
    return future;
  }
  // On to the engine's queue or a round trip, which match answers by id.
  strategy::ensure_request_id(request);
  PyObject* started = nullptr;
  try {
    started = start_on_engine<Reply>(loop, port, p, request, convert);
  } catch (nb::python_error& e) {
    Py_DECREF(loop);
    e.restore();
    return nullptr;
  }
  Py_DECREF(loop);
  PlacementHold* hold = placement ? reinterpret_cast<TraderObject*>(self)->hold.get() : nullptr;
  if (started != nullptr) {
    if (hold != nullptr) hold->hold_until_done(started);
    return started;
  }
  if (PyErr_Occurred()) return nullptr;
  try {
    nb::object future = bridge::spawn_for_python(
        [port, request = std::move(request)](const bridge::BindingPtr&) mutable {
          return port->send(std::move(request));
        },
        [p, convert](Outcome outcome) -> nb::object {
          PyObject* value = resolve<Reply>(p, std::move(outcome), convert);
          if (value == nullptr) throw nb::python_error();
          return nb::steal(value);
        });
    if (hold != nullptr) hold->hold_until_done(future);
    return future.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

PyObject* none_of(lx_core::Unit) { Py_RETURN_NONE; }
PyObject* float_of(double v) { return PyFloat_FromDouble(v); }
PyObject* config_of(const boost::json::value& v) { return json_to_python(v); }

constexpr Prefixes kConfig{"GetConfig", "Failed getting user config: ", "Failed getting user config: ",
                           "get_user_config"};
constexpr Prefixes kResync{"ResyncDataMap", "Failed resyncing data map: ", "Failed resyncing data map: ",
                           "resync_data_map"};
constexpr Prefixes kOrder{"Open/Order", "Failed strategy order: ", "Failed strategy order: ", "order"};
constexpr Prefixes kOpen{"Open/Order", "Failed strategy order: ", "Failed strategy order: ", "open"};
constexpr Prefixes kCancel{"Cancel", "Failed cancel order: ", "Failed cancel order: ", "cancel"};
constexpr Prefixes kClose{"Close", "Failed close order: ", "Failed close order: ", "close"};
constexpr Prefixes kAvailable{"GetCurrentAvailableBalance", "Failed getting current available balance: ",
                              "Failed to retrieve current available balance: ", "get_current_available_balance"};
constexpr Prefixes kBalance{"GetBalanceData", "Failed getting balance data: ", "Failed to retrieve balance data: ",
                            "get_balance_data"};
constexpr Prefixes kPrice{"GetCurrentPrice", "Failed getting current price: ", "Failed getting current price: ",
                          "get_current_price"};
constexpr Prefixes kOpenOrders{"GetOpenOrders", "Failed getting open orders: ", "Failed getting open orders: ",
                               "get_open_orders"};
constexpr Prefixes kOrderBook{"GetOrderBook", "Failed getting order book: ", "Failed getting order book: ",
                              "get_order_book"};
constexpr Prefixes kPosition{"Position", "Failed getting position: ", "Failed getting position: ", "position"};
constexpr Prefixes kAllPosition{"AllPosition", "Failed getting all positions: ", "Failed getting all positions: ",
                                "all_position"};
constexpr Prefixes kOrderDetail{"OrderDetail", "Failed getting order details: ", "Failed getting order details: ",
                                "get_order_details"};
constexpr Prefixes kSymbolInfo{"SymbolInfo", "Failed getting symbol info: ", "Failed getting symbol info: ",
                               "get_symbol_info"};

// ---------------------------------------------------------------- methods

PyObject* t_open(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[11];
  if (!bind("open",
            {"exchange", "symbol", "side", "quantity", "client_order_id", "time_in_force", "is_hedge_mode",
             "is_post_only", "limit", "take_profit", "stop_loss"},
            4, args, kwargs, a))
    return nullptr;
  req::Open r;
  if (!exchange_arg(a[0], r.exchange) || !symbol_arg(a[1], r.symbol) || !side_arg(a[2], r.side) ||
      !arg(a[3], "quantity", r.quantity) || !arg(a[4], "client_order_id", r.client_order_id) ||
      !time_in_force_arg(a[5], r.time_in_force) || !flag_arg(a[6], "is_hedge_mode", r.is_hedge_mode) ||
      !flag_arg(a[7], "is_post_only", r.is_post_only) || !arg(a[8], "limit", r.limit) ||
      !arg(a[9], "take_profit", r.take_profit) || !arg(a[10], "stop_loss", r.stop_loss))
    return nullptr;
  r.id = strategy::new_request_id();
  return dispatch<strategy::OpenReply>(self, kOpen, std::move(r), &order_response_to_python, true);
}

// An order's request, its params moved in once; its id is drawn only if
// the order is not answered in place.
StrategyRequest order_request(strategy::OrderParams&& params) {
  return StrategyRequest(std::in_place_type<req::Order>, strategy::Uuid{}, std::move(params));
}

// The one call a strategy makes per order: taken without an argument tuple,
// and its OrderParams read where it lies rather than copied out first.
PyObject* t_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!m::bind_vector_call_arguments("order", m::MissingArguments::FirstWithPosition, {"params"}, 1, args,
                                     static_cast<std::size_t>(nargs), kwnames, a))
    return nullptr;
  if (const m::OrderParams* held = m::readable_value_of<m::OrderParams>(a[0]))
    return dispatch<strategy::OrderReply>(self, kOrder, order_request(order_params_to_engine(*held)),
                                          &order_response_to_python, true);
  // Not one, or one being written: the conversion raises as for any argument.
  m::OrderParams params;
  if (!arg(a[0], "params", params)) return nullptr;
  return dispatch<strategy::OrderReply>(self, kOrder, order_request(order_params_to_engine(std::move(params))),
                                        &order_response_to_python, true);
}

PyObject* t_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind("cancel", {"exchange", "symbol", "id"}, 3, args, kwargs, a)) return nullptr;
  req::Cancel r;
  if (!exchange_arg(a[0], r.exchange) || !symbol_arg(a[1], r.symbol) || !arg(a[2], "id", r.order_id))
    return nullptr;
  r.id = strategy::new_request_id();
  return dispatch<strategy::CancelReply>(self, kCancel, std::move(r), &order_response_to_python);
}

PyObject* t_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  if (!bind("close", {"exchange", "symbol", "side", "quantity", "time_in_force", "is_hedge_mode"}, 4, args, kwargs,
            a))
    return nullptr;
  req::Close r;
  if (!exchange_arg(a[0], r.exchange) || !symbol_arg(a[1], r.symbol) || !side_arg(a[2], r.order_side) ||
      !arg(a[3], "quantity", r.quantity) || !time_in_force_arg(a[4], r.time_in_force) ||
      !flag_arg(a[5], "is_hedge_mode", r.is_hedge_mode))
    return nullptr;
  r.id = strategy::new_request_id();
  return dispatch<strategy::CloseReply>(self, kClose, std::move(r), &none_of, true);
}

// The queries about one pair on one market.
template <class Request, class Reply, class Convert>
PyObject* pair_query(const char* name, PyObject* self, PyObject* args, PyObject* kwargs, const Prefixes& p,
                     Convert convert) {
  PyObject* a[2];
  if (!bind(name, {"exchange", "symbol"}, 2, args, kwargs, a)) return nullptr;
  Request r;
  if (!exchange_arg(a[0], r.exchange) || !symbol_arg(a[1], r.symbol)) return nullptr;
  r.id = strategy::new_request_id();
  return dispatch<Reply>(self, p, std::move(r), convert);
}

PyObject* t_available(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pair_query<req::GetCurrentAvailableBalance, strategy::GetCurrentAvailableBalanceReply>(
      "get_current_available_balance", self, args, kwargs, kAvailable, &float_of);
}
PyObject* t_balance(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pair_query<req::GetBalanceData, strategy::GetBalanceDataReply>("get_balance_data", self, args, kwargs,
                                                                        kBalance, &balance_to_python);
}
PyObject* t_price(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pair_query<req::GetCurrentPrice, strategy::GetCurrentPriceReply>("get_current_price", self, args, kwargs,
                                                                          kPrice, &float_of);
}
PyObject* t_open_orders(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pair_query<req::GetOpenOrders, strategy::GetOpenOrdersReply>("get_open_orders", self, args, kwargs,
                                                                      kOpenOrders, &active_orders_to_python);
}
PyObject* t_order_book(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pair_query<req::GetOrderBook, strategy::GetOrderBookReply>("get_order_book", self, args, kwargs, kOrderBook,
                                                                    &order_book_to_python);
}
PyObject* t_position(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pair_query<req::Position, strategy::PositionReply>("position", self, args, kwargs, kPosition,
                                                            &position_to_python);
}
PyObject* t_symbol_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pair_query<req::SymbolInfo, strategy::SymbolInfoReply>("get_symbol_info", self, args, kwargs, kSymbolInfo,
                                                                &symbol_info_to_python);
}

PyObject* t_all_position(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind("all_position", {"exchange"}, 1, args, kwargs, a)) return nullptr;
  req::AllPosition r;
  if (!exchange_arg(a[0], r.exchange)) return nullptr;
  r.id = strategy::new_request_id();
  return dispatch<strategy::AllPositionReply>(self, kAllPosition, std::move(r), &positions_to_python);
}

PyObject* t_order_details(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind("get_order_details", {"exchange", "symbol", "client_order_id"}, 3, args, kwargs, a)) return nullptr;
  req::OrderDetail r;
  if (!exchange_arg(a[0], r.exchange) || !symbol_arg(a[1], r.symbol) ||
      !arg(a[2], "client_order_id", r.client_order_id))
    return nullptr;
  r.id = strategy::new_request_id();
  return dispatch<strategy::OrderDetailReply>(self, kOrderDetail, std::move(r), &order_update_to_python);
}

PyObject* t_user_config(PyObject* self, PyObject*) {
  req::GetConfig r{strategy::new_request_id()};
  return dispatch<strategy::GetConfigReply>(self, kConfig, std::move(r), &config_of);
}

PyObject* t_resync(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind("resync_data_map", {"topic"}, 1, args, kwargs, a)) return nullptr;
  req::ResyncDataMap r;
  if (!arg(a[0], "topic", r.topic)) return nullptr;
  r.id = strategy::new_request_id();
  return dispatch<strategy::ResyncDataMapReply>(self, kResync, std::move(r), &none_of);
}

#define ORVANE_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS

PyMethodDef g_methods[] = {
    {"open", ORVANE_KW(t_open),
     "open($self, exchange, symbol, side, quantity, client_order_id=None, time_in_force=None, is_hedge_mode=None, "
     "is_post_only=None, limit=None, take_profit=None, stop_loss=None)\n--\n\n"
     "Places an order given by its parts, with an optional take-profit and stop-loss; resolves to its OrderResponse "
     "(the entry's ids) once its market has taken it."},
    {"order", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(t_order)), METH_FASTCALL | METH_KEYWORDS,
     "order($self, params)\n--\n\n"
     "Places the order an OrderParams describes (market, limit or stop); resolves to its OrderResponse once its "
     "market has taken it."},
    {"cancel", ORVANE_KW(t_cancel),
     "cancel($self, exchange, symbol, id)\n--\n\n"
     "Cancels the order of client order id `id` on a market; resolves to its OrderResponse. A backtest looks for it on "
     "that market only, and refuses a cancel on a market no candle topic feeds for the pair as it refuses an order "
     "there."},
    {"close", ORVANE_KW(t_close),
     "close($self, exchange, symbol, side, quantity, time_in_force=None, is_hedge_mode=None)\n--\n\n"
     "Closes `quantity` of the position on a market whose side is `side` (OrderSide.Buy for a long, "
     "OrderSide.Sell for a short) with a reduce-only market order of the opposite side; resolves to None, and "
     "the order's updates reach on_order_update."},
    {"get_current_available_balance", ORVANE_KW(t_available),
     "get_current_available_balance($self, exchange, symbol)\n--\n\n"
     "What new orders can spend on a market's account, a float (Balance.available_balance)."},
    {"get_balance_data", ORVANE_KW(t_balance),
     "get_balance_data($self, exchange, symbol)\n--\n\n"
     "The balance of a market's account, as a Balance. A backtest's is its one account's, whatever market is "
     "named, labelled with that market (`exchange`)."},
    {"get_current_price", ORVANE_KW(t_price),
     "get_current_price($self, exchange, symbol)\n--\n\n"
     "The pair's last close known on a market, a float, never 0.0 (a price not known yet is an error)."},
    {"get_open_orders", ORVANE_KW(t_open_orders),
     "get_open_orders($self, exchange, symbol)\n--\n\n"
     "The open orders of a market, as a list of ActiveOrder. In a backtest, none on a market no candle topic "
     "feeds for the pair."},
    {"get_order_book", ORVANE_KW(t_order_book),
     "get_order_book($self, exchange, symbol)\n--\n\n"
     "The order book of a market, as an OrderBookSnapshot; a backtest refuses it."},
    {"position", ORVANE_KW(t_position),
     "position($self, exchange, symbol)\n--\n\n"
     "The position in a market, as a Position. In a backtest, flat on a market no candle topic feeds for the "
     "pair."},
    {"get_symbol_info", ORVANE_KW(t_symbol_info),
     "get_symbol_info($self, exchange, symbol)\n--\n\n"
     "The precision and size limits of a market, as a SymbolInfo. Only the manager runtime's trader answers it; "
     "a live run and a backtest refuse it."},
    {"all_position", ORVANE_KW(t_all_position),
     "all_position($self, exchange)\n--\n\n"
     "Every position on an exchange market, as a list of Position. In a backtest, the pairs whose candle topics "
     "feed that market."},
    {"get_order_details", ORVANE_KW(t_order_details),
     "get_order_details($self, exchange, symbol, client_order_id)\n--\n\n"
     "The state of the order with the client order id `client_order_id`, as an OrderUpdate; a backtest refuses "
     "it."},
    {"get_user_config", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(t_user_config)), METH_NOARGS,
     "get_user_config($self)\n--\n\n"
     "The user configuration, a JSON document, as plain Python values; only the manager runtime's trader "
     "answers it."},
    {"resync_data_map", ORVANE_KW(t_resync),
     "resync_data_map($self, topic)\n--\n\n"
     "Reloads the rows of one topic (any topic of the run) from the data service into the strategy's data map "
     "(replace_data_map_topic, then replace_split_data_map_topic); live runs only, resolving to None when done."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ORVANE_KW

PyTypeObject* trader_type() {
  if (g_type != nullptr) return g_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&trader_dealloc)},
      {Py_tp_methods, g_methods},
      {Py_tp_doc, const_cast<char*>("Trades and queries on behalf of a running strategy; each method returns an asyncio.Future.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvane.runtime.StrategyTrader", static_cast<int>(sizeof(TraderObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_type;
}

}  // namespace

nb::object make_strategy_trader_over(std::shared_ptr<const RequestPort> port, std::shared_ptr<PlacementHold> hold) {
  PyTypeObject* type = trader_type();
  if (type == nullptr) throw nb::python_error();
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) throw nb::python_error();
  new (&reinterpret_cast<TraderObject*>(obj)->port) std::shared_ptr<const RequestPort>(std::move(port));
  new (&reinterpret_cast<TraderObject*>(obj)->hold) std::shared_ptr<PlacementHold>(std::move(hold));
  return nb::steal(obj);
}

nb::object make_strategy_trader(orvane::runtime::StrategyRequestFn request_fn, std::shared_ptr<PlacementHold> hold) {
  return make_strategy_trader_over(std::make_shared<FnPort>(std::move(request_fn)), std::move(hold));
}

void init_strategy_trader(PyObject* runtime_module) {
  PyTypeObject* type = trader_type();
  if (type == nullptr) throw nb::python_error();
  if (PyModule_AddObjectRef(runtime_module, "StrategyTrader", reinterpret_cast<PyObject*>(type)) < 0)
    throw nb::python_error();
}

BacktestLoopScope::BacktestLoopScope(PyObject* loop) noexcept : before_(t_backtest_loop), kwargs_before_(t_loop_kwargs) {
  t_backtest_loop = loop;
  t_loop_kwargs = nullptr;
}

BacktestLoopScope::~BacktestLoopScope() {
  // The dict holds the loop: it goes with the scope.
  Py_XDECREF(t_loop_kwargs);
  t_backtest_loop = before_;
  t_loop_kwargs = kwargs_before_;
}

}  // namespace orvane::bindings::runtime
