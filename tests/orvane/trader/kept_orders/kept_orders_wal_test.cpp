// A -wal beside the kept-orders database is read only where it is of the
// database's page size: SQLite writes none other, and reads a frame of
// another size into a page only in part, the rest of the page being what its
// memory held before (so two readings of the same files could differ).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders.hpp"

namespace orvane::trader::exchange_trader {
namespace {

namespace entities = lx_core::domain::exchanges::entities;

std::string temp_db(const std::string& name) {
  const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-wal-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir + "/kept.db";
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::uint32_t big_end(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_big_end(std::string& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// SQLite's checksum of `n` bytes at `at` of a -wal whose magic says little
// endian words, on from (s1, s2).
void wal_sum(const std::string& b, std::size_t at, std::size_t n, std::uint32_t& s1, std::uint32_t& s2) {
  const auto word = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= std::uint32_t{static_cast<unsigned char>(b[i + k])} << (8 * k);
    return v;
  };
  for (std::size_t i = at; i + 8 <= at + n; i += 8) {
    s1 += word(i) + s2;
    s2 += word(i + 4) + s1;
  }
}

// The -wal said to be of `page`-byte pages, every checksum (its header's, and
// each frame's of that size) made valid for it: SQLite takes it as committed.
std::string with_page_size(std::string wal, std::uint32_t page) {
  put_big_end(wal, 8, page);
  std::uint32_t s1 = 0, s2 = 0;
  wal_sum(wal, 0, 24, s1, s2);
  put_big_end(wal, 24, s1);
  put_big_end(wal, 28, s2);
  for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
    wal_sum(wal, at, 8, s1, s2);
    wal_sum(wal, at + 24, page, s1, s2);
    put_big_end(wal, at + 16, s1);
    put_big_end(wal, at + 20, s2);
  }
  return wal;
}

TEST(KeptOrdersWal, AWalOfAnotherPageSizeThanItsDatabaseIsDamagedAndNothingOfItRead) {
  struct Case {
    const char* what;
    std::uint32_t page;  // 0: the -wal as written
    bool header_taken;   // false: its header's checksum left wrong, SQLite passes it over
  };
  const std::vector<Case> cases = {
      {"the -wal as written", 0, true},
      {"512-byte pages in the -wal", 512, true},
      {"8,192-byte pages in the -wal", 8192, true},
      {"65,536-byte pages in the -wal", 65536, true},
      {"a -wal of 512-byte pages whose header SQLite does not take", 512, false},
  };
  const auto pair = entities::CurrencyPair::from_text("ETH/USDT").value();
  const std::vector<KeptOrder> kept = {
      {entities::Exchange::BybitLinear, pair, "wal-1", "e-1", 1.25, std::nullopt},
      {entities::Exchange::GateIoLinear, pair, "wal-2", "e-2", 3.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_db("case");
    {
      KeptOrdersDb db(path, {});
      ASSERT_TRUE(db.open(true).ok());
      // Two commits of a page each: under larger pages, the first is a
      // whole frame still, read as it was committed.
      ASSERT_TRUE(db.apply({{DbChange::Put, kept[0]}}).ok());
      ASSERT_TRUE(db.apply({{DbChange::Put, kept[1]}}).ok());
    }
    std::string wal = bytes_of(path + "-wal");
    ASSERT_EQ(wal.size(), 32u + 2 * (24u + 4096u));
    ASSERT_EQ(big_end(wal, 0), 0x377f0682u);  // little-endian checksums, as on this machine
    ASSERT_EQ(big_end(wal, 8), 4096u);
    if (c.page != 0) wal = with_page_size(wal, c.page);
    if (!c.header_taken) wal[24] = static_cast<char>(wal[24] ^ 1);
    put(path + "-wal", wal);
    std::filesystem::remove(path + "-shm");
    const std::string db_bytes = bytes_of(path);

    const bool damaged = c.page != 0 && c.header_taken;
    const std::string said = std::string("its -wal is of ") + std::to_string(c.page) + "-byte pages, the database of 4096-byte pages";
    const auto looked = read_kept_orders(path);
    if (damaged) {
      ASSERT_FALSE(looked) << looked->size() << " rows read";
      EXPECT_NE(looked.error().to_string().find(said), std::string::npos) << looked.error().to_string();
    } else {
      ASSERT_TRUE(looked) << looked.error().to_string();
      if (c.page == 0) {
        EXPECT_EQ(*looked, kept);
      }
    }
    {
      // A store opening it to write checks it first, as the store sets aside
      // a database found damaged.
      KeptOrdersDb db(path, {});
      ASSERT_TRUE(db.open(true).ok());
      const DbStatus checked = db.quick_check();
      EXPECT_EQ(checked.kind, damaged ? DbStatus::Damaged : DbStatus::Ok) << checked.what;
      if (damaged) {
        EXPECT_NE(checked.what.find(said), std::string::npos) << checked.what;
      }
    }
    EXPECT_EQ(bytes_of(path), db_bytes);
    EXPECT_EQ(bytes_of(path + "-wal"), wal);
  }
}

}  // namespace
}  // namespace orvane::trader::exchange_trader
