#pragma once
// What a StrategyTrader sends its requests through. The runtime's request
// function is the one used in production; tests script their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "orvane/runtime/runtime.hpp"
#include "runtime/placement_hold.hpp"

namespace orvane::bindings::runtime {

class RequestPort {
 public:
  virtual ~RequestPort() = default;
  // The answer at once when the engine serves in place; nothing otherwise.
  virtual std::optional<lx_core::Res<orvane::runtime::StrategyResponse>> try_now(
      const orvane::runtime::StrategyRequest& request) const = 0;
  // The same, free to take from `request` what the answer needs; without an
  // answer the request is left whole for send(). Only a port that
  // takes_unnumbered() is given a request without an id here.
  virtual std::optional<lx_core::Res<orvane::runtime::StrategyResponse>> try_now_taking(
      orvane::runtime::StrategyRequest& request) const {
    return try_now(request);
  }
  // Takes the request into the engine's queue; `done` is then called once,
  // from any thread, with the answer (see StrategyRequestFn::try_start), and
  // `ticket` is set where the call can be withdrawn. False, with `request`
  // left whole for send(), otherwise.
  using Done = orvane::runtime::StrategyRequestFn::Done;
  using Ticket = orvane::runtime::StrategyRequestFn::Ticket;
  virtual bool try_start(orvane::runtime::StrategyRequest& request, Done done, Ticket& ticket) const {
    (void)request;
    (void)done;
    (void)ticket;
    return false;
  }
  // Gives up the call `ticket` of try_start, its caller having stopped
  // waiting: withdrawn at once when the engine has not begun it (see
  // StrategyRequestFn::withdraw).
  virtual void withdraw(const Ticket& ticket) const { (void)ticket; }
  // The round trip.
  virtual orvane::runtime::Async<orvane::runtime::StrategyResponse> send(
      orvane::runtime::StrategyRequest request) const = 0;
  // Whether try_now_taking takes a request whose id is nil (drawn where it
  // is needed, as the runtime's request function does).
  virtual bool takes_unnumbered() const noexcept { return false; }
  // The label of the run the calls are of (lx_core::log::RunScope), or null.
  const std::shared_ptr<const std::string>& run() const noexcept { return run_; }

 protected:
  RequestPort() = default;
  explicit RequestPort(std::shared_ptr<const std::string> run) noexcept : run_(std::move(run)) {}

 private:
  std::shared_ptr<const std::string> run_;
};

// The port every StrategyTrader of one connected runtime goes through: the
// traders hold it, never the runtime. The runtime cuts it as it lets go of
// its engine; from then on each call fails at once with "the run has
// ended", and the port holds nothing of the runtime, whatever traders the
// strategy keeps.
class RunPort final : public RequestPort {
 public:
  explicit RunPort(std::shared_ptr<const std::string> run = nullptr) noexcept : RequestPort(std::move(run)) {}
  // Once, before any call: the runtime's request function.
  void attach(orvane::runtime::StrategyRequestFn fn);
  // From any thread; the calls under way finish with the function.
  void cut() const;

  std::optional<lx_core::Res<orvane::runtime::StrategyResponse>> try_now(
      const orvane::runtime::StrategyRequest& request) const override;
  std::optional<lx_core::Res<orvane::runtime::StrategyResponse>> try_now_taking(
      orvane::runtime::StrategyRequest& request) const override;
  bool try_start(orvane::runtime::StrategyRequest& request, Done done, Ticket& ticket) const override;
  void withdraw(const Ticket& ticket) const override;
  orvane::runtime::Async<orvane::runtime::StrategyResponse> send(
      orvane::runtime::StrategyRequest request) const override;
  bool takes_unnumbered() const noexcept override { return true; }

 private:
  // A call's use of `fn_`: `on` unless the port was cut.
  struct Use {
    const RunPort& port;
    bool on;
    explicit Use(const RunPort& p);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };
  void drop() const;
  // Bit 0: cut; the rest counts the calls using `fn_`, in steps of 2. The
  // function is dropped once, by the cut or by the last call out after it.
  mutable std::atomic<std::uint64_t> state_{0};
  mutable std::atomic<bool> dropped_{false};
  mutable orvane::runtime::StrategyRequestFn fn_;
};

// With the lock held: a new StrategyTrader over `port` (see
// make_strategy_trader for `hold`).
nanobind::object make_strategy_trader_over(std::shared_ptr<const RequestPort> port,
                                           std::shared_ptr<PlacementHold> hold = nullptr);

}  // namespace orvane::bindings::runtime
