#pragma once
// A RunScope (log.hpp) for a label its holder lends for the scope: the
// label is swapped in and, as the scope ends, back into the holder's
// pointer, so a path that labels each item it handles (an order update
// taken on a thread of no run) does not touch the count of the label's
// owners.

#include <memory>
#include <string>

namespace lx_core::log {

// While it lives `label` holds what was current before (nothing else may use
// it meanwhile); it gets its label back as the scope ends.
class LentRunScope {
 public:
  explicit LentRunScope(std::shared_ptr<const std::string>& label) noexcept;
  ~LentRunScope();
  LentRunScope(const LentRunScope&) = delete;
  LentRunScope& operator=(const LentRunScope&) = delete;

 private:
  std::shared_ptr<const std::string>& label_;
};

}  // namespace lx_core::log
