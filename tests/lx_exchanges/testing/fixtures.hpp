#pragma once
// Reply fixtures of tests/data/<exchange>/ and small edits of them for reader
// tests.

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/paths.hpp"

namespace lx_exchanges::test {

inline std::string load_fixture(const std::string& exchange, const std::string& name) {
  std::ifstream in(std::string(testing_support::test_data_dir()) + "/" + exchange + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << exchange << "/" << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `text` with the single occurrence of `from` replaced by `to`.
inline std::string edit(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not in fixture: " << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "more than once in fixture: " << from;
  return text.replace(at, from.size(), to);
}

// One edit of a fixture and the message its reading must fail with.
struct EditCase {
  const char* from;
  const char* to;
  const char* message;
};

// Each edit of `base` is refused by `Reply::parse` with its message.
template <class Reply>
void expect_refused(const std::string& base, std::initializer_list<EditCase> cases) {
  for (const auto& c : cases) {
    auto r = Reply::parse(edit(base, c.from, c.to));
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().message, c.message) << c.from << " -> " << c.to;
  }
}

// Runs a client operation to its result.
template <class T>
T run(lx_core::domain::exchanges::Task<T> task) {
  return lx_core::runtime::block_on(std::move(task));
}

// The plain message of a failed result.
template <class R>
std::string error_text(const R& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? std::string("<no error>") : r.error().to_string();
}

}  // namespace lx_exchanges::test
