// The kept-orders database as a later run finds it: its file, its -wal or
// patches of its pages, whatever their bytes. The input's first byte picks
// the form, the rest is
//   0: the database file;
//   1: the -wal beside a sound database (one of three rows, in one file);
//   2: patches of that sound database: each two bytes of offset (little
//      end first), one of length, then that many bytes;
//   3: patches, as above, of the -wal of a sound database whose rows are in
//      its -wal still, each frame's checksum then made valid again, so that
//      SQLite takes the patched pages as committed.
// Oracles: every row adopted is one a valid writer writes (its texts UTF-8
// and within bounds, its sizes finite and not negative), the look of a
// later run and the database's own reading agree, a row that does not read
// is told without its texts, and a look leaves the bytes it found as they
// were.

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "lx_core/fmt/escape.hpp"
#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders.hpp"

namespace {

using namespace orvane::trader::exchange_trader;
namespace entities = lx_core::domain::exchanges::entities;

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fuzz::check(out.good(), "a scratch file cannot be written", path.string());
}

void clear(const std::filesystem::path& db) {
  for (const char* end : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(db.string() + end);
}

// A sound database of three rows, in one file, made once.
const std::string& sound() {
  static const std::string bytes = [] {
    const auto path = fuzz::scratch() / "sound.db";
    clear(path);
    {
      KeptOrdersDb db(path.string(), {});
      fuzz::check(db.open(true).ok(), "the sound database cannot be made");
      const auto pair = entities::CurrencyPair::from_text("BTC/USDT").value();
      std::vector<DbChange> rows = {
          {DbChange::Put, {entities::Exchange::BybitLinear, pair, "kept-1", "e-1", 0.5, std::nullopt}},
          {DbChange::Put, {entities::Exchange::OkxLinear, pair, "kept-2", "", 2.0, 1.5}},
          {DbChange::Put, {entities::Exchange::BinanceLinear, pair, "kept-3", "e-3", 0.001, 0.0}},
      };
      fuzz::check(db.apply(rows).ok(), "the sound database cannot be written");
      fuzz::check(db.into_one_file().ok(), "the sound database cannot be put in one file");
    }
    std::string out = bytes_of(path);
    clear(path);
    return out;
  }();
  return bytes;
}

// A sound database whose rows are in its -wal still: its file and -wal.
const std::pair<std::string, std::string>& sound_in_wal() {
  static const std::pair<std::string, std::string> bytes = [] {
    const auto path = fuzz::scratch() / "sound-wal.db";
    clear(path);
    {
      KeptOrdersDb db(path.string(), {});
      fuzz::check(db.open(true).ok(), "the sound database cannot be made");
      const auto pair = entities::CurrencyPair::from_text("ETH/USDT").value();
      std::vector<DbChange> rows = {
          {DbChange::Put, {entities::Exchange::BybitLinear, pair, "wal-1", "e-1", 1.25, std::nullopt, "0123abcd"}},
          {DbChange::Put, {entities::Exchange::GateIoLinear, pair, "wal-2", "e-2", 3.0, 0.5}},
      };
      fuzz::check(db.apply(rows).ok(), "the sound database cannot be written");
    }
    std::pair<std::string, std::string> out{bytes_of(path), bytes_of(path.string() + "-wal")};
    clear(path);
    return out;
  }();
  return bytes;
}

std::uint32_t big_end(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_big_end(std::string& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// SQLite's WAL checksum of `n` bytes at `at`, on from (s1, s2).
void wal_sum(const std::string& b, std::size_t at, std::size_t n, bool big, std::uint32_t& s1, std::uint32_t& s2) {
  const auto word = [&](std::size_t i) {
    if (big) return big_end(b, i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + k])) << (8 * k);
    return v;
  };
  for (std::size_t i = at; i + 8 <= at + n; i += 8) {
    s1 += word(i) + s2;
    s2 += word(i + 4) + s1;
  }
}

// Every checksum of a -wal made valid again for what it holds.
std::string with_valid_checksums(std::string wal) {
  constexpr std::size_t kHeader = 32, kFrameHeader = 24;
  if (wal.size() < kHeader) return wal;
  const bool big = (big_end(wal, 0) & 1) != 0;
  const std::uint32_t page = big_end(wal, 8);
  std::uint32_t s1 = 0, s2 = 0;
  wal_sum(wal, 0, 24, big, s1, s2);
  put_big_end(wal, 24, s1);
  put_big_end(wal, 28, s2);
  if (page < 512 || page > 65536) return wal;
  for (std::size_t at = kHeader; at + kFrameHeader + page <= wal.size(); at += kFrameHeader + page) {
    wal_sum(wal, at, 8, big, s1, s2);
    wal_sum(wal, at + kFrameHeader, page, big, s1, s2);
    put_big_end(wal, at + 16, s1);
    put_big_end(wal, at + 20, s2);
  }
  return wal;
}

std::string patched(std::string db, std::string_view patches) {
  while (patches.size() >= 3 && !db.empty()) {
    const std::size_t at = (static_cast<unsigned char>(patches[0]) | (static_cast<unsigned char>(patches[1]) << 8)) % db.size();
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(patches[2]), patches.size() - 3);
    for (std::size_t i = 0; i < n && at + i < db.size(); ++i) db[at + i] = patches[3 + i];
    patches.remove_prefix(3 + n);
  }
  return db;
}

void written_so(const KeptOrder& o) {
  const EntryFit fit = entry_fit(o);
  const std::string shown = lx_core::fmt::lossy_utf8(o.client_order_id);
  fuzz::check(fit.exchange_id.empty() && fit.rest.empty(), "a row adopted is none its writer writes",
              shown + ": " + fit.exchange_id + fit.rest);
  fuzz::check(std::isfinite(o.size) && o.size >= 0.0, "a row adopted has a size no writer writes", shown);
  fuzz::check(!o.end_filled || (std::isfinite(*o.end_filled) && *o.end_filled >= 0.0),
              "a row adopted has a fill no writer writes", shown);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  sqlite3_initialize();
  (void)sound();
  fuzz::check(sound_in_wal().second.size() > 32 + 24, "the sound database's rows are not in its -wal");
  // The checksums are SQLite's: a sound -wal keeps its own.
  fuzz::check(with_valid_checksums(sound_in_wal().second) == sound_in_wal().second,
              "the -wal's checksums are not made as SQLite makes them");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  const auto path = fuzz::scratch() / "kept.db";
  const std::filesystem::path wal = path.string() + "-wal";
  clear(path);
  switch (data[0] % 4) {
    case 0: put(path, rest); break;
    case 1: put(path, sound()); put(wal, rest); break;
    case 2: put(path, patched(sound(), rest)); break;
    default:
      put(path, sound_in_wal().first);
      put(wal, with_valid_checksums(patched(sound_in_wal().second, rest)));
      break;
  }
  const std::string found = bytes_of(path);
  const std::string found_wal = bytes_of(wal);

  // What a later run takes over.
  const auto looked = read_kept_orders(path.string());
  if (looked)
    for (const auto& o : *looked) written_so(o);

  // The database's own reading of it.
  KeptOrdersDb db(path.string(), {});
  if (db.open(false).ok()) {
    std::vector<KeptOrder> rows;
    std::vector<std::string> skipped;
    if (db.read_all(rows, skipped).ok()) {
      for (const auto& o : rows) written_so(o);
      for (const auto& line : skipped)
        fuzz::check(lx_core::fmt::lossy_utf8(line) == line, "a row that does not read is told with its bytes", line);
      if (looked)
        fuzz::check(looked->size() == rows.size(), "a later run's look and the database's reading differ",
                    std::to_string(looked->size()) + " rows, then " + std::to_string(rows.size()) + " (" +
                        std::to_string(skipped.size()) + " skipped)");
    }
    db.close();
  }
  fuzz::check(bytes_of(path) == found, "a look changed the database file it found");
  // SQLite makes an empty -wal to read a database in WAL mode that has none.
  if (found_wal != "<none>") fuzz::check(bytes_of(wal) == found_wal, "a look changed the -wal it found");
  return 0;
}
