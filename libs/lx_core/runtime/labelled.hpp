#pragma once
// An executor whose work runs under a run's label (lx_core/log/log.hpp's
// RunScope): every handler it runs, every resumption of a coroutine spawned
// on it, writes its records with the label. The process's executors
// (runtime.hpp's, the REST I/O thread's) hand out one of these while a label
// is current on the calling thread, so what a run's work spawns carries the
// run's label along, whichever thread takes it up; carrying_run() labels
// work spawned on an executor made before the run (a strand an object keeps).
//
// The label sits on every post of a run's work, so it is kept cheap:
// - an io_context's executor is labelled as itself, not behind a type-erased
//   one, so the labelled executor fits in an any_io_executor's own storage
//   (copying it, as every asynchronous operation does, allocates nothing and
//   shares no count between threads);
// - a strand made on a labelled executor labels each turn of the strand
//   once, not each handler it runs, and carrying_run() leaves a strand that
//   already carries the run's label (or anything, outside a run) as it is;
// - a thread already writing as the run runs the work as it is, and one that
//   is not borrows the label the work carries, without touching its count.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "lx_core/log/lent_run.hpp"
#include "lx_core/log/log.hpp"

namespace lx_core::runtime {

namespace detail {

// `f`, run as the run `label` names.
template <class F>
class RunAs {
 public:
  template <class G>
  RunAs(std::shared_ptr<const std::string> label, G&& f) : label_(std::move(label)), f_(std::forward<G>(f)) {}

  void operator()() {
    if (lx_core::log::current_run() == label_) {
      std::move(f_)();
      return;
    }
    const lx_core::log::LentRunScope scope(label_);
    std::move(f_)();
  }

 private:
  std::shared_ptr<const std::string> label_;
  F f_;
};

}  // namespace detail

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
    inner_.execute(detail::RunAs<std::decay_t<F>>(label_, std::forward<F>(f)));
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
  const Inner& inner() const noexcept { return inner_; }

  friend bool operator==(const LabelledExecutor& a, const LabelledExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.label_ == b.label_;
  }
  friend bool operator!=(const LabelledExecutor& a, const LabelledExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const std::string> label_;
};

namespace detail {

using IoExecutor = boost::asio::io_context::executor_type;
using TrackedIoExecutor =
    std::decay_t<decltype(boost::asio::prefer(std::declval<const IoExecutor&>(),
                                              boost::asio::execution::outstanding_work.tracked))>;
using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;

// The label `ex` runs its work under, when it is a labelled executor of a
// kind these functions make (null otherwise, or when it has none).
inline const std::shared_ptr<const std::string>* label_of(const boost::asio::any_io_executor& ex) noexcept {
  if (const auto* l = ex.target<LabelledExecutor<IoExecutor>>()) return &l->label();
  if (const auto* l = ex.target<LabelledExecutor<TrackedIoExecutor>>()) return &l->label();
  if (const auto* l = ex.target<LabelledExecutor<boost::asio::any_io_executor>>()) return &l->label();
  return nullptr;
}

// `ex` with the label taken off: what it runs on.
inline boost::asio::any_io_executor unlabelled(const boost::asio::any_io_executor& ex) {
  if (const auto* l = ex.target<LabelledExecutor<IoExecutor>>()) return l->inner();
  if (const auto* l = ex.target<LabelledExecutor<TrackedIoExecutor>>()) return l->inner();
  if (const auto* l = ex.target<LabelledExecutor<boost::asio::any_io_executor>>()) return l->inner();
  return ex;
}

// Whether all that `ex` runs, runs under `label` already: a labelled
// executor of that label, or a strand on one.
inline bool carries(const boost::asio::any_io_executor& ex, const std::shared_ptr<const std::string>& label) noexcept {
  if (const auto* s = ex.target<AnyStrand>()) return carries(s->get_inner_executor(), label);
  const auto* own = label_of(ex);
  return own != nullptr && *own == label;
}

}  // namespace detail

// `inner` running its work under `label` (in place of any label it had);
// `inner` itself without a label.
inline boost::asio::any_io_executor labelled(boost::asio::any_io_executor inner,
                                             std::shared_ptr<const std::string> label) {
  if (!label || label->empty()) return inner;
  if (detail::carries(inner, label)) return inner;
  inner = detail::unlabelled(inner);
  if (const auto* io = inner.target<detail::IoExecutor>()) {
    return LabelledExecutor<detail::IoExecutor>(*io, std::move(label));
  }
  return LabelledExecutor<boost::asio::any_io_executor>(std::move(inner), std::move(label));
}

// `inner` under the label current on this thread, if any.
inline boost::asio::any_io_executor with_current_run(boost::asio::any_io_executor inner) {
  const auto& label = lx_core::log::current_run();
  if (!label) return inner;
  return labelled(std::move(inner), label);
}

// An executor of a kind of its own (no io_context's), under the label
// current on this thread, if any: labelled as itself, which keeps it small.
template <class Inner, class = std::enable_if_t<!std::is_same_v<std::decay_t<Inner>, boost::asio::any_io_executor>>>
boost::asio::any_io_executor with_current_run(Inner inner) {
  const auto& label = lx_core::log::current_run();
  if (!label) return inner;
  return LabelledExecutor<Inner>(std::move(inner), label);
}

// `inner`, running its work as the run this thread writes for now: for
// work spawned on an executor made before the run (a strand an object
// keeps), where executor() could not label it. Outside a run, and when
// `inner` carries the run's label already (a strand made on executor()
// within the run), `inner` itself, so that a strand stays one.
inline boost::asio::any_io_executor carrying_run(boost::asio::any_io_executor inner) {
  const auto& label = lx_core::log::current_run();
  if (!label || detail::carries(inner, label)) return inner;
  return LabelledExecutor<boost::asio::any_io_executor>(std::move(inner), label);
}

}  // namespace lx_core::runtime
