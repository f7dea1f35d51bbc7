/*
 * Each overload appends quote, digits and quote straight to the writer's output; no escaping step
 * is needed, as number text holds no quote or backslash.
 */
#include "lx_exchanges/common/serialize_as_string.hpp"

#include "lx_core/fmt/number.hpp"

namespace lx_exchanges::common {

void serialize_as_string::serialize(lx_core::serde::Writer& w, double v) {
  auto& out = w.out();
  out += '"';
  lx_core::fmt::append_f64_display(out, v);
  out += '"';
}

void serialize_as_string::serialize(lx_core::serde::Writer& w, std::uint64_t v) {
  auto& out = w.out();
  out += '"';
  lx_core::fmt::append_int(out, v);
  out += '"';
}

}  // namespace lx_exchanges::common
