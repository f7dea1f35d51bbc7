#include "lx_core/serde/skipping_list.hpp"

#include "lx_core/log/log.hpp"

namespace lx_core::serde::detail {

void SkipReport::add(std::size_t index, std::string_view raw, const JsonError& error) {
  if (count_++ >= kNamed) return;
  if (!named_.empty()) named_ += "; ";
  named_ += "record ";
  named_ += std::to_string(index);
  named_ += ": ";
  named_ += error.to_string();
  named_ += " in `";
  if (raw.size() > kExcerpt) {
    named_.append(raw.substr(0, kExcerpt));
    named_ += "...";
  } else {
    named_.append(raw);
  }
  named_ += '`';
}

void SkipReport::finish(std::size_t total) const {
  if (count_ == 0) return;
  LX_WARN("lx_core::serde", [&] {
    std::string m = "skipped " + std::to_string(count_) + " of " + std::to_string(total) +
                    " records of a list that do not read: " + named_;
    if (count_ > kNamed) m += "; and " + std::to_string(count_ - kNamed) + " more";
    return m;
  }());
}

}  // namespace lx_core::serde::detail
