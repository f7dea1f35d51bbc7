#include "lx_core/fmt/debug.hpp"

namespace lx_core::fmt {

void DebugWriter::write_padded(std::string_view text) {
  // Each line piece (up to and including '\n') that starts a line gets the
  // indentation of the current depth.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    if (on_newline_) out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
    out_.append(text.data(), len);
    on_newline_ = text[len - 1] == '\n';
    text.remove_prefix(len);
  }
}

}  // namespace lx_core::fmt
