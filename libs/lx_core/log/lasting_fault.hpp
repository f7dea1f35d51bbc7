#pragma once
// A fault that lasts (a file that cannot be read, checked on every pass) is
// told as a warning when it begins and again when what is wrong changes; the
// passes in between are debug records, and its end is one more warning.
//
//   LastingFault keys;
//   keys.note(kTarget, "Could not read ...", "... reads again");  // a warning
//   keys.note(kTarget, "Could not read ...", "... reads again");  // debug
//   keys.note(kTarget, std::nullopt, "... reads again");          // a warning
//
// A fault known by what it is rather than by its words (one per market and
// kind, its words naming the orders of the pass or an error's detail that
// varies) is noted with note_kind: told once as it begins, whatever its
// words on the passes after, and once as it ends.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/log/log.hpp"

namespace lx_core::log {

class LastingFault {
 public:
  // `fault`: what is wrong on this pass, nothing when all is well; `ended`:
  // the record written once a fault is gone. `begins`: the level of a
  // fault's first record (a warning unless the caller says otherwise).
  void note(std::string_view target, std::optional<std::string> fault, const std::string& ended,
            Level begins = Level::Warn) {
    const bool repeated = fault && fault == told_;
    pass(target, std::move(fault), ended, begins, repeated);
  }

  // The same for a fault whose words may change while it lasts without
  // its being told again: the caller keeps one LastingFault per fault
  // (per market and kind, say), and the passes after the first are debug
  // records whatever they say.
  void note_kind(std::string_view target, std::optional<std::string> fault, const std::string& ended,
                 Level begins = Level::Warn) {
    const bool repeated = fault.has_value() && told_.has_value();
    pass(target, std::move(fault), ended, begins, repeated);
  }

  // Whether a fault is in force (told, and not ended).
  bool lasting() const noexcept { return told_.has_value(); }

 private:
  // One pass: a fault told already (`repeated`) is a debug record, a new
  // one is written at `begins`, and the end of a told one is a warning.
  void pass(std::string_view target, std::optional<std::string> fault, const std::string& ended, Level begins,
            bool repeated) {
    if (fault) {
      if (repeated) {
        LX_DEBUG(target, *fault);
      } else if (enabled(begins, target)) {
        write(begins, target, *fault, __FILE__, __LINE__);
      }
    } else if (told_) {
      LX_WARN(target, ended);
    }
    told_ = std::move(fault);
  }

  std::optional<std::string> told_;
};

}  // namespace lx_core::log
