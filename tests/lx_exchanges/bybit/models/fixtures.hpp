#pragma once
// Bybit reply fixtures and small edits of them for reader tests.

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unordered_map>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_exchanges/bybit/models.hpp"

namespace lx_exchanges::bybit::models::testing {

inline std::string load_reply(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/bybit/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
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

// Each edit of `base` is refused as a Response<T> with its message.
template <class T>
void expect_refused(const std::string& base, std::initializer_list<EditCase> cases) {
  for (const auto& c : cases) {
    auto r = Response<T>::parse(edit(base, c.from, c.to));
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().message, c.message) << c.from << " -> " << c.to;
  }
}

// The part of a market's symbol information that the conversions use.
struct SymbolInfo {
  lx_core::domain::exchanges::entities::CurrencyPair symbol;
};
using SymbolMap = std::unordered_map<std::string, SymbolInfo>;

inline SymbolMap symbols(std::initializer_list<std::pair<const char*, const char*>> base_quote_by_symbol) {
  SymbolMap m;
  for (const auto& [sym, base_quote] : base_quote_by_symbol) {
    const std::string bq(base_quote);
    const auto slash = bq.find('/');
    m[sym] = SymbolInfo{lx_core::domain::exchanges::entities::CurrencyPair(bq.substr(0, slash), bq.substr(slash + 1))};
  }
  return m;
}

}  // namespace lx_exchanges::bybit::models::testing
