#pragma once
// An executor whose work runs under a run's label (lx_core/log/log.hpp's
// RunScope): every handler it runs, every resumption of a coroutine spawned
// on it, writes its records with the label. The process's executors
// (runtime.hpp's, the REST I/O thread's) hand out one of these while a label
// is current on the calling thread, so what a run's work spawns carries the
// run's label along, whichever thread takes it up; carrying_run() labels
// work spawned on an executor made before the run (a strand an object keeps).

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "lx_core/log/log.hpp"

namespace lx_core::runtime {

template <class Inner>
class LabelledExecutor {
 public:
  LabelledExecutor(Inner inner, std::shared_ptr<const std::string> label) noexcept
      : inner_(std::move(inner)), label_(std::move(label)) {}

  template <class F>
  void execute(F&& f) const {
    if (!label_) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    inner_.execute([label = label_, f = std::forward<F>(f)]() mutable {
      lx_core::log::RunScope scope(label);
      std::move(f)();
    });
  }

  template <class P>
  auto query(const P& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> LabelledExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), label_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> LabelledExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), label_};
  }

  const std::shared_ptr<const std::string>& label() const noexcept { return label_; }

  friend bool operator==(const LabelledExecutor& a, const LabelledExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.label_ == b.label_;
  }
  friend bool operator!=(const LabelledExecutor& a, const LabelledExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const std::string> label_;
};

// `inner` running its work under `label`; `inner` itself without a label.
inline boost::asio::any_io_executor labelled(boost::asio::any_io_executor inner,
                                             std::shared_ptr<const std::string> label) {
  if (!label || label->empty()) return inner;
  return LabelledExecutor<boost::asio::any_io_executor>(std::move(inner), std::move(label));
}

// `inner` under the label current on this thread, if any.
inline boost::asio::any_io_executor with_current_run(boost::asio::any_io_executor inner) {
  const auto& label = lx_core::log::current_run();
  if (!label) return inner;
  return labelled(std::move(inner), label);
}

// `inner`, running its work as the run this thread writes for now (none
// outside a run: as `inner` itself), keeping its type: for work spawned on
// an executor made before the run (a strand an object keeps), where
// executor() could not label it.
template <class Inner>
LabelledExecutor<Inner> carrying_run(Inner inner) {
  return LabelledExecutor<Inner>(std::move(inner), lx_core::log::current_run());
}

}  // namespace lx_core::runtime
