#pragma once
// An executor that runs its work inside the log scope of one run
// (log::RunScope): the coroutines spawned on it, and every step of what they
// await, write their records as that run's, whichever pool thread resumes
// them. Work spawned for a run from a thread that writes for it carries the
// run along with carrying_run().

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "lx_core/log/log.hpp"

namespace lx_core::runtime {

template <class Inner>
class RunExecutor {
 public:
  RunExecutor(Inner inner, std::shared_ptr<const std::string> run) noexcept
      : inner_(std::move(inner)), run_(std::move(run)) {}

  template <class Property>
  auto query(const Property& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> RunExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), run_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> RunExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), run_};
  }

  template <class F>
  void execute(F&& f) const {
    if (!run_) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    inner_.execute([run = run_, f = std::forward<F>(f)]() mutable {
      log::RunScope scope(run);
      std::move(f)();
    });
  }

  friend bool operator==(const RunExecutor& a, const RunExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.run_ == b.run_;
  }
  friend bool operator!=(const RunExecutor& a, const RunExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const std::string> run_;
};

// `inner`, running its work as the run this thread writes for now (none
// outside a run: as `inner` itself).
template <class Inner>
RunExecutor<Inner> carrying_run(Inner inner) {
  return RunExecutor<Inner>(std::move(inner), log::current_run());
}

}  // namespace lx_core::runtime
