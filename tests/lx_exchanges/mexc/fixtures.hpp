#pragma once
// MEXC reply fixtures (tests/data/mexc).

#include <string>
#include <string_view>

#include "lx_core/serde/reader.hpp"
#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::mexc::testing {

inline std::string load_fixture(const std::string& name) { return test::load_fixture("mexc", name); }

// The record of `text` that holds `anchor`: the object (or, with '[', the
// array form) that opens last before it, as its own JSON text.
inline std::string record_at(const std::string& text, const std::string& anchor, char open = '{') {
  const auto at = text.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  if (at == std::string::npos) return {};
  lx_core::serde::Reader r(std::string_view(text).substr(text.rfind(open, at)));
  std::string_view raw;
  EXPECT_TRUE(r.capture_any(raw)) << anchor;
  return std::string(raw);
}

}  // namespace lx_exchanges::mexc::testing
