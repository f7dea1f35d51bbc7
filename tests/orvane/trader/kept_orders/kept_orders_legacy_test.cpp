/*
 * Builds orders in memory, renders them as the earlier file and journal texts with
 * legacy_file_text and legacy_journal_text, and hands both texts to read_legacy_orders. Its result
 * has two halves, the orders that read and a line for each stretch skipped, and the tests check
 * them together. The first test reads intact texts, the second texts damaged in one chosen place,
 * the third texts damaged at random. Nothing touches the disk, so either text can be left empty to
 * try the other alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvane/trader/kept_orders/kept_orders_legacy.hpp"
#include "orvane/trader/kept_orders/legacy_writer.hpp"

namespace orvane::trader::exchange_trader {
namespace {

namespace entities = lx_core::domain::exchanges::entities;

// An odd `i` gives BybitLinear and an even one BinanceLinear, so order(1) and order(3) share a
// market that order(2) does not.
KeptOrder order(int i, double size, std::optional<double> filled = std::nullopt) {
  return KeptOrder{i % 2 ? entities::Exchange::BybitLinear : entities::Exchange::BinanceLinear,
                        entities::CurrencyPair::from_text("BTC/USDT").value(),
                        "cid-" + std::to_string(i),
                        "x-" + std::to_string(i),
                        size,
                        filled,
                        ""};
}

// Sizes that are lot multiples and fills that are sums of lot-multiple
// fills: many are no short decimal's nearest double (0.40900000000000003).
std::vector<KeptOrder> lot_orders(int n) {
  std::vector<KeptOrder> out;
  // The fixed seed gives the same orders on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < n; ++i) {
    const double lot = (i % 3 == 0) ? 0.001 : (i % 3 == 1) ? 1e-7 : 0.01;
    double size = 0.0, filled = 0.0;
    // The bound is drawn anew at each check, but it is at least 1, so the first pass runs and no
    // size is zero; it is at most 9, so no more than nine terms are added.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 9); ++k) size += lot * static_cast<double>(1 + rng() % 50);
    for (int k = 0; k < 1 + static_cast<int>(rng() % 5); ++k) filled += lot * static_cast<double>(1 + rng() % 7);
    out.push_back(order(i, size, filled));
  }
  return out;
}

TEST(KeptOrdersLegacy, EveryNumberTheEarlierWriterWroteReadsBackExactly) {
  const auto orders = lot_orders(2000);
  std::vector<LegacyChange> puts;
  for (const auto& o : orders) puts.push_back({o, false});
  // The file alone, then the journal alone, so that neither text can make up for a number the
  // other lost.
  for (const auto& [file, journal] : {std::pair{legacy_file_text(orders), std::string()},
                                      std::pair{std::string(), legacy_journal_text(puts)}}) {
    const LegacyRead read = read_legacy_orders(file, journal);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(read.skipped.empty()) << read.skipped.front();
    ASSERT_EQ(read.orders.size(), orders.size());
    for (std::size_t i = 0; i < orders.size(); ++i) ASSERT_EQ(read.orders[i], orders[i]) << i;
  }
}

TEST(KeptOrdersLegacy, TheJournalAppliesOverTheFileAndWhatDoesNotReadIsSkippedAlone) {
  const std::vector<KeptOrder> base{order(1, 1.0), order(2, 2.0), order(3, 3.0)};
  KeptOrder told = base[1];
  told.end_filled = 0.5;
  // Over the file's orders 1, 2 and 3 this gives order 2 its fill of 0.5, takes order 1 out (true
  // marks a settling) and adds order 4, which leaves 2, 3 and 4.
  const std::string journal =
      legacy_journal_text({{told, false}, {base[0], true}, {order(4, 4.0), false}});
  {
    const LegacyRead read = read_legacy_orders(legacy_file_text(base), journal);
    EXPECT_TRUE(read.skipped.empty());
    EXPECT_EQ(read.orders, (std::vector<KeptOrder>{told, base[2], order(4, 4.0)}));
  }
  const std::string file = legacy_file_text(base);
  struct Case {
    const char* name;
    std::string file, journal;
    std::vector<KeptOrder> expected;
    std::string skipped;  // a part of the one stretch named ("" none)
  };
  std::string changed = file;
  changed[changed.find("cid-2") + 4] = '9';  // cid-9: its check no longer holds
  std::string unknown = file;
  // The first "bybit_linear" in the file belongs to order 1, so orders 2 and 3 are the ones
  // expected to read.
  unknown.replace(unknown.find("bybit_linear"), 12, "nowhere_lin");
  std::string huge_length = journal;
  // Only the head of the first record changes. Its order, `told`, is still expected to read, with
  // one stretch named as skipped.
  huge_length.replace(0, 8, "7fffffff");
  const std::string one = legacy_journal_text({{order(4, 4.0), false}});
  // The last two cases have no file, so the journal stands alone. A record cut at the journal's
  // very end is what a kill leaves, and it is passed over without a line. In "not JSON at all" the
  // text is 2 + 7 = 9 bytes, so "0 to 9" names an end just past the last byte.
  const std::vector<Case> cases{
      {"a changed byte", changed, "", {base[0], base[2]}, "checksum does not match"},
      {"an unknown market", unknown, "", {base[1], base[2]}, "unknown market"},
      {"a file cut short", file.substr(0, file.size() - 20), "", {base[0], base[1]}, "file bytes"},
      {"not JSON at all", "\x01\x02garbage", "", {}, "file bytes 0 to 9"},
      {"a journal record cut at its end", "", one + one.substr(0, 30), {order(4, 4.0)}, ""},
      {"a record too long to be one", "", huge_length, {told, order(4, 4.0)}, "longer than a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LegacyRead read = read_legacy_orders(c.file, c.journal);
    EXPECT_EQ(read.orders, c.expected);
    if (c.skipped.empty()) {
      EXPECT_TRUE(read.skipped.empty()) << read.skipped.front();
    } else {
      ASSERT_EQ(read.skipped.size(), 1u) << read.skipped.front();
      EXPECT_NE(read.skipped.front().find(c.skipped), std::string::npos) << read.skipped.front();
    }
  }
}

// Random damage (bytes changed, cut, dropped, doubled) never crashes the
// reader, and what it reads is what was written: an order read holds the
// values one of its writes gave it.
TEST(KeptOrdersLegacy, RandomDamageLosesOnlyWhatItTouchesNeverACrash) {
  const auto orders = lot_orders(60);
  std::vector<LegacyChange> changes;
  for (std::size_t i = 0; i < orders.size(); i += 2) {
    KeptOrder told = orders[i];
    told.end_filled = 0.125;
    changes.push_back({told, false});
    // Every third of these orders is settled after it was told, so damage to the settling may
    // bring the order back; the check below allows that.
    if (i % 6 == 0) changes.push_back({orders[i], true});
  }
  const std::string file = legacy_file_text(orders), journal = legacy_journal_text(changes);
  std::mt19937 rng(20261230);
  for (int round = 0; round < 3000; ++round) {
    std::string f = file, j = journal;
    std::string& t = rng() % 2 ? f : j;
    // An earlier cut or erase may have emptied the text, and `rng() % t.size()` would then divide
    // by zero.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4) && !t.empty(); ++k) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = static_cast<char>(rng()); break;
        case 1: t.resize(at); break;
        case 2: t.erase(at, 1 + rng() % 40); break;
        default: t.insert(at, t.substr(at, 1 + rng() % 40)); break;
      }
    }
    const LegacyRead read = read_legacy_orders(f, j);
    // Only orders that were read are checked; one lost to the damage is no failure.
    for (const auto& o : read.orders) {
      bool matches = false;
      // The fill may be absent, the journal's 0.125 or the file's own, since damage to one text
      // can leave the other's value standing. The remaining fields must equal what was written.
      for (const auto& w : orders)
        if (w.client_order_id == o.client_order_id && w.exchange == o.exchange && w.size == o.size &&
            w.exchange_order_id == o.exchange_order_id && w.symbol == o.symbol)
          matches = !o.end_filled || *o.end_filled == 0.125 || o.end_filled == w.end_filled;
      ASSERT_TRUE(matches) << "round " << round << ": " << o.client_order_id;
    }
  }
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
