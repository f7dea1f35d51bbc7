/*
 * Gives Python tests two sources of traders: a port that answers from a script, and a real
 * backtest runtime. Each request the port accepts goes through `take`, which logs its debug text
 * and uses up the first answer that matches, and then `make_answer`, which builds the reply type
 * belonging to that request with the request's own id. The same script serves answers given in
 * place, from an engine thread or over the round trip. One mutex guards the script, the log and
 * the counter, because tests add and read from Python while engine threads may be taking answers.
 * Answers must be added before the request that is to use them.
 */
#include "runtime/trader_testing.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "lx_core/runtime/block_on.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/serde/read.hpp"
#include "models/convert.hpp"
#include "runtime/request_port.hpp"
#include "runtime/strategy_trader.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace {

namespace req = strategy::request;
using orvane::runtime::Async;
using orvane::runtime::StrategyRequest;
using orvane::runtime::StrategyResponse;
using Outcome = lx_core::Res<StrategyResponse>;

// Maps a request type to its reply type at compile time. A request without a line in the list
// below falls back to UpdateReply, so a new request with a reply of its own needs an ORVANE_REPLY
// line.
template <class Request>
struct ReplyOf {
  using type = strategy::UpdateReply;
};
// Relies on the reply being named after the request: ORVANE_REPLY(Open) maps req::Open to
// strategy::OpenReply.
#define ORVANE_REPLY(R)            \
  template <>                      \
  struct ReplyOf<req::R> {         \
    using type = strategy::R##Reply; \
  };
ORVANE_REPLY(Open)
ORVANE_REPLY(Order)
ORVANE_REPLY(Cancel)
ORVANE_REPLY(Close)
ORVANE_REPLY(GetCurrentAvailableBalance)
ORVANE_REPLY(GetBalanceData)
ORVANE_REPLY(GetCurrentPrice)
ORVANE_REPLY(GetOpenOrders)
ORVANE_REPLY(GetOrderBook)
ORVANE_REPLY(Position)
ORVANE_REPLY(AllPosition)
ORVANE_REPLY(SymbolInfo)
ORVANE_REPLY(OrderDetail)
ORVANE_REPLY(GetConfig)
ORVANE_REPLY(ResyncDataMap)
#undef ORVANE_REPLY

namespace entities = lx_core::domain::exchanges::entities;

// The serde reader takes text, so the part already parsed is written out as JSON again and read as
// T.
template <class T>
lx_core::Res<T> read_part(const boost::json::value& v) {
  auto r = lx_core::serde::from_str<T>(boost::json::serialize(v));
  if (!r) return lx_core::fail("bad scripted value: " + r.error().to_string());
  return std::move(r).value();
}

lx_core::Res<entities::Exchange> read_exchange(const boost::json::value& v) {
  return read_part<entities::Exchange>(v);
}

// Counts from the Unix epoch. `to_number` throws when the value is no number or does not fit
// exactly, as 1.5 would not.
lx_core::utils::time::UtcDateTime read_millis(const boost::json::value& v) {
  return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(v.to_number<std::int64_t>()));
}

// The records without a JSON reader of their own: the order type by its
// member name, times as milliseconds.
lx_core::Res<entities::UnifiedOrderBook> read_order_book(const boost::json::object& o) {
  entities::UnifiedOrderBook b;
  LX_TRY(b.symbol, read_part<entities::CurrencyPair>(o.at("symbol")));
  // The key must be present even when there is no id: `at` throws on a missing key, while null
  // leaves the field at its default. Throughout these readers, missing keys and wrong JSON kinds
  // throw, and failures of `read_part` come back as error results.
  if (!o.at("last_update_id").is_null()) b.last_update_id = o.at("last_update_id").to_number<std::uint64_t>();
  LX_TRY(b.bids, read_part<std::vector<entities::UnifiedLevel>>(o.at("bids")));
  LX_TRY(b.asks, read_part<std::vector<entities::UnifiedLevel>>(o.at("asks")));
  b.last_update_time = read_millis(o.at("last_update_time"));
  LX_TRY(b.exchange, read_exchange(o.at("exchange")));
  return b;
}

lx_core::Res<entities::UnifiedOrderUpdate> read_order_update(const boost::json::object& o) {
  entities::UnifiedOrderUpdate u;
  LX_TRY(u.symbol, read_part<entities::CurrencyPair>(o.at("symbol")));
  const std::string kind(o.at("order_type").as_string());
  bool found = false;
  // Finds the type by comparing the printed name of each kind, from 0 up to BinanceStopMarket. The
  // kinds must be numbered without gaps, and one added after BinanceStopMarket is found only if
  // this bound moves too.
  for (int k = 0; k <= static_cast<int>(entities::OrderType::Kind::BinanceStopMarket); ++k) {
    const entities::OrderType t(static_cast<entities::OrderType::Kind>(k));
    if (t.to_string() == kind) {
      u.order_type = t;
      found = true;
    }
  }
  if (!found) return lx_core::fail("bad scripted order type");
  LX_TRY(u.side, read_part<entities::OrderSide>(o.at("side")));
  LX_TRY(u.time_in_force, read_part<entities::TimeInForce>(o.at("time_in_force")));
  u.exchange_order_id = std::string(o.at("exchange_order_id").as_string());
  u.order_time = read_millis(o.at("order_time"));
  u.updated_time = read_millis(o.at("updated_time"));
  // `to_number<double>` also takes JSON integers, so a script may write 1 for 1.0.
  u.size = o.at("size").to_number<double>();
  u.filled_size = o.at("filled_size").to_number<double>();
  u.remain_size = o.at("remain_size").to_number<double>();
  u.price = o.at("price").to_number<double>();
  u.client_order_id = std::string(o.at("client_order_id").as_string());
  LX_TRY(u.status, read_part<entities::OrderStatus>(o.at("status")));
  LX_TRY(u.exchange, read_exchange(o.at("exchange")));
  u.is_reduce_only = o.at("is_reduce_only").as_bool();
  u.is_hedge_mode = o.at("is_hedge_mode").as_bool();
  return u;
}

// Picks the reader by T at compile time: no reading for Unit, the hand-written readers or direct
// access for the types listed, and the serde reader for the rest.
template <class T>
lx_core::Res<T> parse_value(const std::string& text) {
  if constexpr (std::is_same_v<T, lx_core::Unit>) {
    // The text is not looked at, so any payload gives success for a reply that carries no value.
    return lx_core::Unit{};
  } else if constexpr (std::is_same_v<T, boost::json::value> || std::is_same_v<T, double> ||
                       std::is_same_v<T, strategy::OrderResponse> || std::is_same_v<T, entities::UnifiedOrderBook> ||
                       std::is_same_v<T, entities::UnifiedOrderUpdate>) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return lx_core::fail("bad scripted JSON: " + ec.message());
    if constexpr (std::is_same_v<T, boost::json::value>) {
      return v;
    } else if constexpr (std::is_same_v<T, double>) {
      return v.to_number<double>();
    } else if constexpr (std::is_same_v<T, entities::UnifiedOrderBook>) {
      return read_order_book(v.as_object());
    } else if constexpr (std::is_same_v<T, entities::UnifiedOrderUpdate>) {
      return read_order_update(v.as_object());
    } else {
      const auto& o = v.as_object();
      strategy::OrderResponse r;
      LX_TRY(r.exchange, read_exchange(o.at("exchange")));
      r.exchange_order_id = entities::ExchangeOrderId(std::string_view(o.at("exchange_order_id").as_string()));
      r.client_order_id = entities::ClientOrderId(std::string_view(o.at("client_order_id").as_string()));
      return r;
    }
  } else {
    // Text that is no JSON fails here as "bad scripted JSON"; JSON of the wrong shape fails in
    // `read_part` as "bad scripted value", which tells a test author which of the two to mend.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) return lx_core::fail("bad scripted JSON: " + ec.message());
    return read_part<T>(v);
  }
}

// Takes the value type T out of a Reply<Tag, T>. The general form has no body, so a reply type
// that is not a strategy::Reply stops the build.
template <class T>
struct ValueOf;
template <class Tag, class T>
struct ValueOf<strategy::Reply<Tag, T>> {
  using type = T;
};

// One scripted answer, good for one request. The payload is the JSON value for "ok" and the
// message for "err" and "fail"; a mode other than the four is treated as "ok".
struct Answer {
  std::string mode;  // "ok", "err" (engine error text), "fail" (round trip), "wrong" (another kind)
  std::string payload;
  std::string match;  // answers only requests whose debug text contains it
  // Counts for started and round-trip answers; an answer given in place ignores it.
  int delay_ms = 0;
};

// Errors come out at two levels. "fail" makes the outcome itself an error, as if no response had
// arrived, while "err" gives a proper response whose reply holds the error, as when the engine
// refuses a request.
Outcome make_answer(const StrategyRequest& request, const Answer& a) {
  if (a.mode == "fail") return lx_core::fail(a.payload);
  const strategy::Uuid id = strategy::request_id(request);
  // For requests whose own reply is UpdateReply this is the right kind and reads as a success, so
  // the mode is useful only with requests listed under ORVANE_REPLY.
  if (a.mode == "wrong") return StrategyResponse(strategy::UpdateReply{id, lx_core::Unit{}});
  return std::visit(
      [&](const auto& r) -> Outcome {
        using Reply = typename ReplyOf<std::decay_t<decltype(r)>>::type;
        using T = typename ValueOf<Reply>::type;
        if (a.mode == "err") return StrategyResponse(Reply{id, lx_core::err(a.payload)});
        auto v = parse_value<T>(a.payload);
        // A payload that cannot be read as T ends like "fail", with the reader's message.
        if (!v) return lx_core::Err<lx_core::Error>{v.error()};
        return StrategyResponse(Reply{id, std::move(v).value()});
      },
      request);
}

// Records every request (its debug text) and answers from a script: in
// place, started on the engine (answered later from one of its threads), or
// over the round trip.
class ScriptedPort final : public RequestPort, public std::enable_shared_from_this<ScriptedPort> {
 public:
  ScriptedPort(bool in_place, bool started) : in_place_(in_place), started_(started) {}

  void add(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<std::string> requests() const {
    // Returns a copy made under the lock, since an engine thread may be appending to the log
    // meanwhile.
    std::lock_guard lock(mu_);
    return log_;
  }

  std::optional<Outcome> try_now(const StrategyRequest& request) const override {
    // Declines before `take`, so a request refused here is not logged and uses up no answer;
    // `try_start` does the same.
    if (!in_place_) return std::nullopt;
    const Answer a = take(request);
    return make_answer(request, a);
  }
  bool try_start(StrategyRequest& request, Done done, Ticket&) const override {
    if (!started_) return false;
    // Must come before `request` is moved into the coroutine below, as the match is made on its
    // text.
    const Answer a = take(request);
    // The lambda captures nothing and gets its data as by-value parameters, which live in the
    // coroutine frame. Captures would live in the temporary closure, which is gone before the
    // timer fires.
    boost::asio::co_spawn(
        lx_core::runtime::executor(),
        [](Answer scripted, StrategyRequest sent, Done answer) -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                          std::chrono::milliseconds(scripted.delay_ms));
          // With as_tuple a failed wait yields an error code instead of throwing, so `answer` is
          // still called.
          co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          answer(make_answer(sent, scripted));
        }(a, std::move(request), std::move(done)),
        boost::asio::detached);
    return true;
  }
  // How many requests came over the round trip.
  std::size_t round_trips() const {
    std::lock_guard lock(mu_);
    return round_trips_;
  }
  Async<StrategyResponse> send(StrategyRequest request) const override {
    // Holds the port alive in the coroutine frame while the timer runs. It requires that a
    // shared_ptr owns the port, as ScriptedHandle sees to.
    auto self = shared_from_this();
    {
      // The block ends the lock before `take`, which locks the same non-recursive mutex and would
      // otherwise deadlock.
      std::lock_guard lock(mu_);
      ++round_trips_;
    }
    const Answer a = self->take(request);
    if (a.delay_ms > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(a.delay_ms));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto out = make_answer(request, a);
    co_return out;
  }

 private:
  Answer take(const StrategyRequest& request) const {
    // Made before locking, so other threads do not wait while the text is built.
    const std::string text = strategy::debug_string(request);
    std::lock_guard lock(mu_);
    log_.push_back(text);
    // The earliest added match wins, not the closest. With answers matching "BTC" and then
    // anything, a request without "BTC" in its text takes the second, and the first stays for a
    // later request. A catch-all added first would therefore hide the ones after it.
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->match.empty() || text.find(it->match) != std::string::npos) {
        // Moved out before the erase, which destroys the element and invalidates `it`.
        Answer a = std::move(*it);
        answers_.erase(it);
        return a;
      }
    }
    // An unscripted request gets a failed round trip with this text instead of leaving the caller
    // waiting.
    return Answer{"fail", "no scripted answer", "", 0};
  }

  bool in_place_;
  bool started_;
  // Guards the three members below, mutable like it because the port's request methods are const.
  // The two flags are set at construction and only read, so they need no lock.
  mutable std::mutex mu_;
  mutable std::size_t round_trips_ = 0;
  mutable std::deque<Answer> answers_;
  mutable std::vector<std::string> log_;
};

struct ScriptedHandle {
  std::shared_ptr<ScriptedPort> port;
};

// Never destroyed: tearing runtimes down while static objects are destroyed
// at exit would wake their tasks on engine threads.
std::vector<std::shared_ptr<orvane::runtime::Runtime>>& kept_runtimes() {
  static auto* const kept = new std::vector<std::shared_ptr<orvane::runtime::Runtime>>();
  return *kept;
}

// Starts a core runtime for a fixed span of one hour: from 1'700'000'000'000 to 1'700'003'600'000
// in milliseconds.
nb::object backtest_trader(double initial_capital, std::vector<std::string> candle_topics) {
  orvane::strategy::BacktestStrategyParams p;
  p.candle_topics = std::move(candle_topics);
  p.initial_capital = initial_capital;
  p.data_count = 1;
  p.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(1'700'000'000'000));
  p.end_date = p.start_date + std::chrono::hours(1);
  p.permutation_id = "test";
  // Declared outside the block so the result outlives it; the error is a filler that the
  // assignment replaces.
  lx_core::Res<std::shared_ptr<orvane::runtime::Runtime>> made = lx_core::fail("not run");
  {
    // Frees the interpreter lock while this thread blocks, so other Python threads can run and an
    // engine thread that needs the lock cannot deadlock with it. Nothing inside the block may
    // touch Python objects.
    nb::gil_scoped_release unlocked;
    made = lx_core::runtime::block_on(orvane::runtime::Runtime::create(
        orvane::runtime::RuntimeConfig::backtest(std::move(p)), orvane::runtime::RuntimeHandler{}));
  }
  // Thrown once the lock is held again; nanobind turns it into a Python RuntimeError.
  if (!made) throw std::runtime_error(made.error().to_string());
  // The list has no mutex of its own and is changed only here, with the interpreter lock held. The
  // runtime stays alive after its trader is gone.
  kept_runtimes().push_back(*made);
  return make_strategy_trader((*made)->strategy_request_fn());
}

}  // namespace

void init_trader_testing(nb::module_& m) {
  nb::class_<ScriptedHandle>(m, "ScriptedPort")
      .def(
          "__init__",
          [](ScriptedHandle* h, bool in_place, bool started) {
            // nanobind passes `__init__` storage that is not yet constructed, so the handle is
            // built in place and not assigned.
            new (h) ScriptedHandle{std::make_shared<ScriptedPort>(in_place, started)};
          },
          nb::arg("in_place") = false, nb::arg("started") = false)
      .def(
          "answer",
          [](ScriptedHandle& h, std::string mode, std::string payload, std::string match, int delay_ms) {
            h.port->add(Answer{std::move(mode), std::move(payload), std::move(match), delay_ms});
          },
          nb::arg("mode"), nb::arg("payload") = "", nb::arg("match") = "", nb::arg("delay_ms") = 0)
      .def("requests", [](const ScriptedHandle& h) { return h.port->requests(); })
      .def("round_trips", [](const ScriptedHandle& h) { return h.port->round_trips(); })
      .def("trader", [](const ScriptedHandle& h) { return make_strategy_trader_over(h.port); });
  m.def("backtest_trader", &backtest_trader, nb::arg("initial_capital"), nb::arg("candle_topics"));
}

}  // namespace orvane::bindings::runtime
