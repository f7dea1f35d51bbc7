#pragma once
// Bybit reply fixtures and small edits of them for reader tests.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <unordered_map>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::models::testing {

inline std::string load_reply(const std::string& name) { return lx_exchanges::test::load_fixture("bybit", name); }

using lx_exchanges::test::EditCase;
using lx_exchanges::test::edit;

// Each edit of `base` is refused as a Response<T> with its message.
template <class T>
void expect_refused(const std::string& base, std::initializer_list<EditCase> cases) {
  lx_exchanges::test::expect_refused<Response<T>>(base, cases);
}

// Each edit of `base` leaves one record of a list unreadable: the reply still
// reads as `Reply`, and the one warning of that list names the record with
// the reader's message (positions count within the record).
template <class Reply>
void expect_skipped_in(const std::string& base, std::initializer_list<EditCase> cases) {
  for (const auto& c : cases) {
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto r = Reply::parse(edit(base, c.from, c.to));
    ASSERT_TRUE(r) << c.from << " -> " << c.to << ": " << r.error().message;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.from << " -> " << c.to;
    EXPECT_NE(records[0].message.find("skipped 1 of "), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(c.message), std::string::npos)
        << c.from << " -> " << c.to << ": " << records[0].message;
  }
}

// The same for a record list inside a Response<T>.
template <class T>
void expect_skipped(const std::string& base, std::initializer_list<EditCase> cases) {
  expect_skipped_in<Response<T>>(base, cases);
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
