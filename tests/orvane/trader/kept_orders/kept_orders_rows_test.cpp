// The rows of the kept-orders database read as strictly as they are
// written: a row its writer could not have written is skipped, told by its
// place and its fault (never its texts), and the rest of the database reads.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvane/trader/kept_orders/kept_orders_db.hpp"

namespace orvane::trader::exchange_trader {
namespace {

namespace entities = lx_core::domain::exchanges::entities;

std::string temp_db(const std::string& name) {
  const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-rows-" + name;
  // Each case asks for the same name, so without this the rows skipped in earlier cases would be
  // counted again.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir + "/kept.db";
}

// Writes through a plain SQLite connection, past KeptOrdersDb, which is how a row its writer would
// not produce gets in. A failed ASSERT here returns from this helper only; the calling test goes
// on.
void exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The message is copied before it is freed, and the result is checked last, so the connection is
  // closed even when the statement failed.
  const std::string what = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << what << "\n" << sql;
}

// Each case puts one good row in through KeptOrdersDb and one faulty row in through exec, then
// opens the database again and expects the good row back and a single skipped line.
TEST(KeptOrdersRows, ARowItsWriterCouldNotHaveWrittenIsSkippedByItsPlaceAndTheRestRead) {
  // The texts below hold "zq" so that a warning quoting one shows.
  struct Case {
    // From `market` to `end_filled` the members are SQL expressions, pasted into the INSERT as
    // they stand. That lets a case give a blob, a cast or NULL, and it is why plain texts carry
    // their own quotes.
    const char* what;
    const char* market;
    const char* client_order_id;
    const char* pair;
    const char* exchange_order_id;
    const char* size;
    const char* end_filled;
    const char* fault;  // in the skipped line
  };
  // hex() writes two digits a byte: 600 bytes give 1,200 digits, and "zq" makes 1,202. Below, 200
  // bytes give 400 digits, cut to 255, and "zq" makes 257.
  const std::string long_text = "'zq' || hex(zeroblob(600))";  // 1,202 bytes
  const std::string just_past = "'zq' || substr(hex(zeroblob(200)), 1, 255)";  // 257 bytes
  // The cases keep pointers into `long_text` and `just_past`, so those strings must outlive this
  // list. CAST(X'..' AS TEXT) stores bytes as text without checking them, whereas a bare X'..'
  // stays a blob. 1e999 is past the range of a double, so SQLite takes it as infinity.
  const std::vector<Case> cases = {
      {"a client order id not UTF-8", "'bybit_linear'", "CAST(X'FF7A71' AS TEXT)", "'BTC/USDT'", "'e1'", "1", "NULL",
       "client_order_id is not UTF-8 text"},
      {"an exchange order id not UTF-8", "'bybit_linear'", "'zq-c2'", "'BTC/USDT'", "CAST(X'7A71C3' AS TEXT)", "1",
       "NULL", "exchange_order_id is not UTF-8 text"},
      {"an exchange order id of 1,202 bytes", "'bybit_linear'", "'zq-c3'", "'BTC/USDT'", long_text.c_str(), "1", "NULL",
       "exchange_order_id is 1202 bytes long"},
      {"a client order id of 257 bytes", "'bybit_linear'", just_past.c_str(), "'BTC/USDT'", "'e4'", "1", "NULL",
       "client_order_id is 257 bytes long"},
      {"a pair not UTF-8", "'bybit_linear'", "'zq-c5'", "CAST(X'4254432F7A71FF' AS TEXT)", "'e5'", "1", "NULL",
       "pair is not UTF-8 text"},
      {"a client order id that is a blob", "'bybit_linear'", "X'7A71'", "'BTC/USDT'", "'e6'", "1", "NULL",
       "client_order_id is not a text"},
      {"an empty client order id", "'bybit_linear'", "''", "'BTC/USDT'", "'e7'", "1", "NULL",
       "client_order_id is empty"},
      {"an infinite size", "'bybit_linear'", "'zq-c8'", "'BTC/USDT'", "'e8'", "1e999", "NULL",
       "size is not a finite quantity"},
      {"a size that is a text", "'bybit_linear'", "'zq-c9'", "'BTC/USDT'", "'e9'", "'one'", "NULL",
       "size is not a finite quantity"},
      {"a negative end fill", "'bybit_linear'", "'zq-c10'", "'BTC/USDT'", "'e10'", "1", "-1",
       "end_filled is not a finite quantity"},
      {"an unknown market", "'zq-Market'", "'zq-c11'", "'BTC/USDT'", "'e11'", "1", "NULL", "unknown market"},
      {"a market in a form not written", "'BybitLinear'", "'zq-c12'", "'BTC/USDT'", "'e12'", "1", "NULL",
       "unknown market"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_db("case");
    // 0.5 and 0.25 are exact in binary, and the pair differs from the faulty rows' pair, so the
    // equality below cannot be met by a faulty row.
    const KeptOrder good{entities::Exchange::BybitLinear, entities::CurrencyPair::from_text("ETH/USDT").value(),
                              "good-1", "e-good", 0.5, 0.25};
    {
      // The inner scope ends this connection before exec opens its own, so the faulty row goes
      // into a database no one else holds.
      KeptOrdersDb db(path, {});
      ASSERT_TRUE(db.open(true).ok());
      ASSERT_TRUE(db.apply({{DbChange::Put, good}}).ok());
    }
    exec(path, std::string("INSERT INTO orders (market, client_order_id, pair, exchange_order_id, size, end_filled) "
                           "VALUES (") +
                   c.market + ", " + c.client_order_id + ", " + c.pair + ", " + c.exchange_order_id + ", " + c.size +
                   ", " + c.end_filled + ")");
    KeptOrdersDb db(path, {});
    ASSERT_TRUE(db.open(false).ok());
    std::vector<KeptOrder> rows;
    std::vector<std::string> skipped;
    ASSERT_TRUE(db.read_all(rows, skipped).ok());
    // Asserted rather than expected, because the next line indexes the list.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], good);
    ASSERT_EQ(skipped.size(), 1u);
    // Three demands on the one line: it names the fault, it gives the row's place, and it quotes
    // none of the row's texts. For the market 'zq-Market' this means the line may say the market
    // is unknown but not which name it read.
    EXPECT_NE(skipped[0].find(c.fault), std::string::npos) << skipped[0];
    EXPECT_NE(skipped[0].find("row "), std::string::npos) << skipped[0];
    EXPECT_EQ(skipped[0].find("zq"), std::string::npos) << skipped[0];
  }
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
