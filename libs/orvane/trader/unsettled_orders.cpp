#include "orvane/trader/unsettled_orders.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/enum_table.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::trader::exchange_trader {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
namespace json = boost::json;

constexpr const char* kTarget = "orvane::trader::exchange_trader";
// The longest id or pair text an entry may hold.
constexpr std::size_t kMaxText = 256;

lx_core::Error bad(std::size_t entry, const std::string& what) {
  return lx_core::Error("entry " + std::to_string(entry + 1) + ": " + what);
}

lx_core::Res<std::string> text_of(const json::object& o, std::string_view key, std::size_t entry, bool may_be_empty) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a text"));
  const auto& s = v->get_string();
  if (s.size() > kMaxText) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is too long"));
  if (!may_be_empty && s.empty()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is empty"));
  return std::string(s);
}

lx_core::Res<double> quantity_of(const json::value* v, std::string_view key, std::size_t entry) {
  if (v == nullptr || !v->is_number()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a number"));
  const double q = v->to_number<double>();
  if (!std::isfinite(q) || q < 0.0)
    return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a finite quantity"));
  return q;
}

// An owner id names a file beside the unsettled file: 1 to 32 lower-case
// hexadecimal digits, nothing else.
bool owner_id_reads(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

lx_core::Res<UnsettledOrder> entry_of(const json::value& v, std::size_t i) {
  if (!v.is_object()) return lx_core::err(bad(i, "not an object"));
  const auto& o = v.get_object();
  UnsettledOrder out;
  LX_TRY(auto market, text_of(o, "market", i, false));
  const auto exchange = lx_core::serde::enum_parse<entities::Exchange>(market);
  if (!exchange) return lx_core::err(bad(i, "unknown market"));
  out.exchange = *exchange;
  LX_TRY(auto pair, text_of(o, "pair", i, false));
  auto symbol = entities::CurrencyPair::from_text(pair);
  if (!symbol) return lx_core::err(bad(i, "the pair does not read"));
  out.symbol = std::move(symbol).value();
  LX_TRY(out.client_order_id, text_of(o, "client_order_id", i, false));
  LX_TRY(out.exchange_order_id, text_of(o, "exchange_order_id", i, true));
  LX_TRY(out.size, quantity_of(o.if_contains("size"), "size", i));
  if (const auto* f = o.if_contains("end_filled"); f != nullptr && !f->is_null()) {
    LX_TRY(auto filled, quantity_of(f, "end_filled", i));
    out.end_filled = filled;
  }
  if (const auto* w = o.if_contains("owner"); w != nullptr && !w->is_null()) {
    if (!w->is_string() || !owner_id_reads(std::string_view(w->get_string().data(), w->get_string().size())))
      return lx_core::err(bad(i, "\"owner\" is not an owner id"));
    out.owner = std::string(w->get_string());
  }
  return out;
}

}  // namespace

lx_core::Res<std::vector<UnsettledOrder>> parse_unsettled(std::string_view text) {
  if (text.size() > kMaxUnsettledBytes) return lx_core::fail("the file is larger than it can be");
  std::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return lx_core::fail("not JSON: " + ec.message());
  if (!root.is_array()) return lx_core::fail("not a list");
  const auto& list = root.get_array();
  if (list.size() > kMaxUnsettled) return lx_core::fail("more than " + std::to_string(kMaxUnsettled) + " orders");
  std::vector<UnsettledOrder> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    LX_TRY(auto order, entry_of(list[i], i));
    out.push_back(std::move(order));
  }
  return out;
}

namespace {

json::object entry_json(const UnsettledOrder& o) {
  json::object e;
  e["market"] = lx_core::serde::enum_text(o.exchange);
  e["pair"] = o.symbol.to_string();
  e["client_order_id"] = o.client_order_id;
  e["exchange_order_id"] = o.exchange_order_id;
  e["size"] = o.size;
  if (o.end_filled)
    e["end_filled"] = *o.end_filled;
  else
    e["end_filled"] = nullptr;
  if (!o.owner.empty()) e["owner"] = o.owner;
  return e;
}

// A journal record's head: its JSON's length and CRC-32, each in 8
// hexadecimal digits, and a space after each.
constexpr std::size_t kRecordHead = 18;

std::uint32_t crc_of(std::string_view text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

// The value of 8 hexadecimal digits, or none.
std::optional<std::uint32_t> hex8(std::string_view digits) {
  std::uint32_t v = 0;
  for (const char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

lx_core::Res<UnsettledChange> change_of(std::string_view payload, std::size_t record) {
  std::error_code ec;
  json::value v = json::parse(json::string_view(payload.data(), payload.size()), ec);
  if (ec) return lx_core::fail("not JSON: " + ec.message());
  if (!v.is_object() || v.get_object().size() != 1) return lx_core::fail("not a change");
  const auto& o = v.get_object();
  UnsettledChange out;
  if (const auto* put = o.if_contains("put")) {
    LX_TRY(out.order, entry_of(*put, record));
    return out;
  }
  const auto* settle = o.if_contains("settle");
  if (settle == nullptr || !settle->is_object()) return lx_core::fail("not a change");
  LX_TRY(auto market, text_of(settle->get_object(), "market", record, false));
  const auto exchange = lx_core::serde::enum_parse<entities::Exchange>(market);
  if (!exchange) return lx_core::err(bad(record, "unknown market"));
  out.order.exchange = *exchange;
  LX_TRY(out.order.client_order_id, text_of(settle->get_object(), "client_order_id", record, false));
  out.settled = true;
  return out;
}

}  // namespace

std::string unsettled_text(const std::vector<UnsettledOrder>& orders) {
  json::array list;
  list.reserve(orders.size());
  for (const auto& o : orders) list.push_back(entry_json(o));
  return json::serialize(list);
}

std::string journal_text(const std::vector<UnsettledChange>& changes) {
  std::string out;
  for (const auto& c : changes) {
    json::object record;
    if (c.settled) {
      json::object key;
      key["market"] = lx_core::serde::enum_text(c.order.exchange);
      key["client_order_id"] = c.order.client_order_id;
      record["settle"] = std::move(key);
    } else {
      record["put"] = entry_json(c.order);
    }
    const std::string payload = json::serialize(record);
    char head[kRecordHead + 1];
    std::snprintf(head, sizeof head, "%08zx %08x ", payload.size(), static_cast<unsigned>(crc_of(payload)));
    out.append(head, kRecordHead);
    out += payload;
    out += '\n';
  }
  return out;
}

JournalRead parse_journal(std::string_view text) {
  JournalRead out;
  const std::size_t end = std::min(text.size(), kMaxJournalBytes);
  const auto stop = [&](std::string why, bool cut) {
    out.damage = "record " + std::to_string(out.changes.size() + 1) + " (at byte " + std::to_string(out.good) +
                 "): " + std::move(why);
    out.cut = cut;
  };
  // A record that does not end before `end`: cut short where the text
  // ends there, else past what is read.
  const auto short_record = [&] {
    const bool cut = end == text.size();
    stop(cut ? "cut short" : "past the journal's largest size", cut);
  };
  while (out.good < end) {
    const std::string_view rest = text.substr(out.good, end - out.good);
    if (rest.size() < kRecordHead) {
      short_record();
      return out;
    }
    const auto length = hex8(rest.substr(0, 8));
    const auto crc = hex8(rest.substr(9, 8));
    if (!length || !crc || rest[8] != ' ' || rest[17] != ' ') {
      stop("its head does not read", false);
      return out;
    }
    if (*length > kMaxJournalRecord) {
      stop("longer than a record can be", false);
      return out;
    }
    if (rest.size() - kRecordHead < std::size_t{*length} + 1) {
      short_record();
      return out;
    }
    const std::string_view payload = rest.substr(kRecordHead, *length);
    if (rest[kRecordHead + *length] != '\n' || crc_of(payload) != *crc) {
      stop("its checksum does not match", false);
      return out;
    }
    auto change = change_of(payload, out.changes.size());
    if (!change) {
      stop(change.error().to_string(), false);
      return out;
    }
    out.changes.push_back(std::move(change).value());
    out.good += kRecordHead + *length + 1;
  }
  if (end < text.size()) stop("past the journal's largest size", false);
  return out;
}

namespace {

// What `fd` holds from byte `from` up to byte `limit`, appended to `out`.
std::error_code read_up_to(int fd, std::size_t from, std::size_t limit, std::string& out) {
  char chunk[65536];
  for (std::size_t at = from; at < limit;) {
    const ssize_t n = ::pread(fd, chunk, std::min(sizeof chunk, limit - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  return {};
}

// All of `text` written to `fd`; `done` says how much was.
std::error_code write_all(int fd, std::string_view text, std::size_t& done) {
  for (done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::error_code read_unsettled_file(const std::string& file, std::optional<std::string>& text) {
  text.reset();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::error_code{} : std::error_code(errno, std::generic_category());
  std::string read;
  const std::error_code ec = read_up_to(fd, 0, kMaxUnsettledBytes + 1, read);
  ::close(fd);
  if (!ec) text = std::move(read);
  return ec;
}

// Into a temporary file only its owner may read, then renamed over the
// file. The temporary file is the lock holder's alone.
std::error_code write_unsettled_file(const std::string& file, const std::string& text) {
  const std::string temp = file + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  std::size_t done = 0;
  if (::fchmod(fd, 0600) != 0) ec = {errno, std::generic_category()};
  if (!ec) ec = write_all(fd, text, done);
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (!ec) std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return ec;
}

// At the journal's end; a write that fails part of the way is cut off
// again, so the journal holds all of `records` or none of them.
std::error_code append_unsettled_journal(const std::string& journal, const std::string& records) {
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  struct stat st {};
  if (::fstat(fd, &st) != 0) ec = {errno, std::generic_category()};
  if (!ec && (st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) ec = {errno, std::generic_category()};
  std::size_t done = 0;
  if (!ec) ec = write_all(fd, records, done);
  if (ec && done > 0) (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

// A journal gone meanwhile (folded and removed with its file, or set aside)
// has nothing left to sync.
std::error_code sync_unsettled_journal(const std::string& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? std::error_code{} : std::error_code(errno, std::generic_category());
  std::error_code ec;
  if (::fdatasync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

namespace {

// What tells a journal apart from another, and how long it is.
struct JournalStamp {
  std::uint64_t device = 0, inode = 0;
  std::size_t size = 0;
};

// The journal's bytes from `from` on, up to kMaxJournalBytes + 1 from its
// start; none when there is no journal.
std::error_code read_journal(const std::string& journal, std::size_t from, std::optional<std::string>& text,
                             JournalStamp& stamp) {
  text.reset();
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? std::error_code{} : std::error_code(errno, std::generic_category());
  std::error_code ec;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = {errno, std::generic_category()};
    ::close(fd);
    return ec;
  }
  stamp = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           static_cast<std::size_t>(std::max<off_t>(st.st_size, 0))};
  std::string read;
  ec = read_up_to(fd, from, kMaxJournalBytes + 1, read);
  ::close(fd);
  if (!ec) text = std::move(read);
  return ec;
}

// The orders of the file and its journal by their key, oldest first: an
// order put again keeps its place, and past kMaxUnsettled the oldest go.
class Ledger {
 public:
  using Key = std::pair<entities::Exchange, std::string>;
  static Key key_of(const UnsettledOrder& o) { return {o.exchange, o.client_order_id}; }

  // How many of the oldest went to make room.
  std::size_t put(UnsettledOrder order) {
    Key key = key_of(order);
    if (const auto it = by_key_.find(key); it != by_key_.end()) {
      it->second.order = std::move(order);
      return 0;
    }
    const std::uint64_t seq = next_++;
    by_age_.emplace(seq, key);
    by_key_.emplace(std::move(key), Entry{seq, std::move(order)});
    std::size_t dropped = 0;
    while (by_key_.size() > kMaxUnsettled) {
      const auto oldest = by_age_.begin();
      by_key_.erase(oldest->second);
      by_age_.erase(oldest);
      ++dropped;
    }
    return dropped;
  }
  void settle(const Key& key) {
    const auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    by_age_.erase(it->second.seq);
    by_key_.erase(it);
  }
  std::size_t apply(const UnsettledChange& c) {
    if (!c.settled) return put(c.order);
    settle(key_of(c.order));
    return 0;
  }
  const UnsettledOrder* find(const Key& key) const {
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &it->second.order;
  }
  bool empty() const { return by_key_.empty(); }
  std::vector<UnsettledOrder> by_age() const {
    std::vector<UnsettledOrder> out;
    out.reserve(by_age_.size());
    for (const auto& [_, key] : by_age_) out.push_back(by_key_.at(key).order);
    return out;
  }
  void assign(std::vector<UnsettledOrder> orders) {
    by_key_.clear();
    by_age_.clear();
    for (auto& o : orders) put(std::move(o));
  }

 private:
  struct Entry {
    std::uint64_t seq;
    UnsettledOrder order;
  };
  std::map<Key, Entry> by_key_;
  std::map<std::uint64_t, Key> by_age_;
  std::uint64_t next_ = 0;
};

std::string journal_path(const std::string& file) { return file + ".journal"; }

// What tells a file apart from the one written before it.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modified_ns = 0, changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> stamp_of(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

struct UnsettledDisk {
  std::optional<FileStamp> file;  // none: no file
  std::size_t file_bytes = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> journal;  // its device and inode; none: no journal
  std::size_t journal_bytes = 0;                                   // its whole records
  std::string journal_damage;  // why what follows them does not read (empty: it all reads)
  bool journal_cut = false;    // that is a record cut short by the journal's end
  bool set_aside = false;      // the file did not read and is set aside: the next is written whole
  Ledger ledger;

  // The journal's records after its first `journal_bytes`, applied; how
  // many orders went to make room.
  std::size_t replay(std::string_view text, const JournalStamp& stamp) {
    journal = std::pair{stamp.device, stamp.inode};
    JournalRead read = parse_journal(text);
    std::size_t dropped = 0;
    for (const auto& c : read.changes) dropped += ledger.apply(c);
    journal_bytes += read.good;
    journal_damage = std::move(read.damage);
    journal_cut = read.cut;
    return dropped;
  }
};

namespace {

struct Loaded {
  std::error_code fault;  // `path` could not be read
  std::string path;
  std::optional<std::string> damage;  // why the file does not read
};

using ReadFile = std::function<std::error_code(const std::string& file, std::optional<std::string>& text)>;

// The file, then its journal, into `disk`; read again where the file
// changed meanwhile (a fold by another process replaces the file before it
// empties the journal, so the journal read belongs to the file read where
// the file is the same after it), the third time taken as it is.
Loaded load(const std::string& file, const ReadFile& read, UnsettledDisk& disk) {
  for (int tries = 0;; ++tries) {
    disk = UnsettledDisk{};
    const std::optional<FileStamp> before = stamp_of(file);
    std::optional<std::string> text;
    if (const auto ec = read(file, text)) return {ec, file, std::nullopt};
    if (text) {
      auto parsed = parse_unsettled(*text);
      if (!parsed) return {{}, file, parsed.error().to_string()};
      disk.ledger.assign(std::move(parsed).value());
      disk.file = before;
      disk.file_bytes = text->size();
    }
    std::optional<std::string> journal;
    JournalStamp stamp;
    if (const auto ec = read_journal(journal_path(file), 0, journal, stamp)) return {ec, journal_path(file), {}};
    if (journal) disk.replay(*journal, stamp);
    if (tries == 2 || stamp_of(file) == before) return {};
  }
}

}  // namespace

lx_core::Res<std::vector<UnsettledOrder>> read_unsettled(const std::string& file) {
  UnsettledDisk disk;
  const Loaded loaded = load(file, read_unsettled_file, disk);
  if (loaded.fault) return lx_core::fail("cannot read " + loaded.path + ": " + loaded.fault.message());
  if (loaded.damage) return lx_core::fail(*loaded.damage);
  return disk.ledger.by_age();
}

namespace {

using Clock = std::chrono::steady_clock;
// The waits between tries while the file cannot be brought up to date.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLastRetry{1000};
// The same while another process holds the lock (for an append, most often:
// a moment).
constexpr std::chrono::milliseconds kFirstBusyRetry{1};
constexpr std::chrono::milliseconds kLastBusyRetry{8};
// How long the writer, woken by a change, waits for the rest of its burst:
// the changes of that span cost one append. What comes while a pass writes
// goes with the next pass, which follows at once.
constexpr std::chrono::milliseconds kGather{5};
// The most changes one pass appends: a journal the file's size leaves room
// for them.
constexpr std::size_t kMaxPassChanges = 2048;
static_assert(kMaxUnsettledBytes + kMaxPassChanges * (kMaxJournalRecord + 19) <= kMaxJournalBytes);
// How long a closing store goes on trying while another process holds the lock.
constexpr std::chrono::seconds kCloseWait{5};

// An exclusive lock on a lock file beside the unsettled file, held for one
// read-merge-write: processes on one keys file (and separate stores in one
// process) take turns. It is only tried, never waited for. The lock file
// may be removed while held (once the unsettled file is gone), so a lock
// taken on a file that is no longer at the path is let go and tried again
// on the one there now.
class FileLock {
 public:
  explicit FileLock(std::string path) : path_(std::move(path)) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        error_ = {errno, std::generic_category()};
        return;
      }
      int locked;
      do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) {
        const int why = errno;
        ::close(fd);
        if (why == EWOULDBLOCK) {
          busy_ = true;
        } else {
          error_ = {why, std::generic_category()};
        }
        return;
      }
      struct stat held {}, there {};
      if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
          held.st_ino == there.st_ino) {
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    busy_ = true;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Another holds it.
  bool busy() const { return busy_; }
  // Why the lock file could not be opened or locked.
  const std::error_code& error() const { return error_; }
  // Removes the lock file while the lock is held: the next one to lock makes
  // a new one.
  void remove() {
    if (fd_ >= 0) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool busy_ = false;
  std::error_code error_;
};

}  // namespace

namespace {

// A new owner id: 16 random hexadecimal digits.
std::string new_owner_id() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(16, '0');
  for (auto& c : id) c = "0123456789abcdef"[digit(device)];
  return id;
}

std::string owner_path(const std::string& file, const std::string& owner) { return file + ".owner-" + owner; }

// Where content that does not read is set aside: the first of `.damaged`,
// `.damaged.2`, ... not taken (the lock is held, so no other store picks
// the same one).
std::string aside_name(const std::string& file) {
  for (int n = 1;; ++n) {
    std::string name = file + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
    if (n >= 10000) return {};
  }
}


// The file's text for `orders`, the oldest dropped (with a warning) while
// there are more than the file holds or the text is larger than is read.
std::string fitted_text(std::vector<UnsettledOrder>& orders, const std::string& file) {
  std::size_t dropped = 0;
  if (orders.size() > kMaxUnsettled) {
    dropped = orders.size() - kMaxUnsettled;
    orders.erase(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  std::string text = unsettled_text(orders);
  while (text.size() > kMaxUnsettledBytes && !orders.empty()) {
    const std::size_t cut = std::max<std::size_t>(1, orders.size() / 16);
    orders.erase(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(cut));
    dropped += cut;
    text = unsettled_text(orders);
  }
  if (dropped > 0)
    LX_WARN(kTarget, file + " holds too many orders: the " + std::to_string(dropped) +
                         " oldest are no longer asked for by a later run");
  return text;
}

bool running(const std::weak_ptr<const std::atomic<bool>>& owner) {
  const auto stopped = owner.lock();
  return stopped && !stopped->load();
}

}  // namespace

std::shared_ptr<UnsettledOrders> UnsettledOrders::beside(const std::string& keys_path) {
  // Traders may outlive the process's exit (a Python object never freed):
  // the stores are closed as it exits whoever still holds them, so that
  // what they have not written yet reaches the file.
  struct Stores {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<UnsettledOrders>> by_file;
    ~Stores() {
      for (auto& [_, store] : by_file) store->close();
    }
  };
  static Stores stores;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(keys_path, ec);
  if (ec) path = keys_path;
  const std::string file = path.lexically_normal().string() + ".unsettled.json";
  std::lock_guard g(stores.mu);
  auto& store = stores.by_file[file];
  if (!store) store = std::make_shared<UnsettledOrders>(file);
  return store;
}

UnsettledOrders::UnsettledOrders(std::string file, UnsettledFileIo io)
    : file_(std::move(file)), io_(std::move(io)), owner_id_(new_owner_id()) {
  if (!io_.read) io_.read = read_unsettled_file;
  if (!io_.write) io_.write = write_unsettled_file;
  if (!io_.append) io_.append = append_unsettled_journal;
  if (!io_.sync) io_.sync = sync_unsettled_journal;
}

UnsettledOrders::~UnsettledOrders() { close(); }

void UnsettledOrders::close() {
  std::thread writer;
  {
    std::lock_guard g(mu_);
    closing_ = true;
    writer = std::move(writer_);
  }
  wake_.notify_all();
  if (writer.joinable()) writer.join();
  // The process's entries left in the file are anyone's from now on.
  if (auto held = std::static_pointer_cast<FileLock>(std::exchange(owner_lock_, nullptr))) held->remove();
}

void UnsettledOrders::record(Change::Kind kind, const UnsettledOrder& order) {
  const std::uint64_t seq = ++seq_;
  const auto [it, added] = pending_.try_emplace(Key{order.exchange, order.client_order_id}, Change{kind, order, seq, seq});
  Change& c = it->second;
  if (!added) {
    // An end told of an order put and not written yet goes with the put,
    // its owner's.
    const bool amends_put = kind == Change::Amend && c.kind == Change::Put;
    UnsettledOrder changed = order;
    if (amends_put) changed.owner = c.order.owner;
    c = Change{amends_put ? Change::Put : kind, std::move(changed), seq, amends_put ? c.since : seq};
  }
  // A closed store keeps its changes in memory only. A writer gathering or
  // writing takes this change with its next pass: only an idle one is woken.
  if (!writer_.joinable() && !closing_) writer_ = std::thread([this] { write_loop(); });
  if (std::exchange(writer_idle_, false)) wake_.notify_one();
}

void UnsettledOrders::tell_fault(std::string fault, std::string ended) {
  if (fault == fault_told_) {
    LX_DEBUG(kTarget, fault);
    return;
  }
  LX_WARN(kTarget, fault);
  fault_told_ = std::move(fault);
  fault_ended_ = std::move(ended);
}

void UnsettledOrders::clear_fault() {
  if (!fault_told_) return;
  LX_WARN(kTarget, fault_ended_);
  fault_told_.reset();
}

namespace {

constexpr const char* kKeptMeanwhile =
    ": the orders whose end is not confirmed are kept in memory (asked for by the next run of this process) and "
    "written once it can be";

}  // namespace

void UnsettledOrders::tell_journal_damage(std::size_t at, const std::string& damage) {
  const std::string told = journal_path(file_) + " " + std::to_string(at) + " " + damage;
  {
    std::lock_guard g(mu_);
    if (std::exchange(journal_damage_told_, told) == told) return;
  }
  LX_WARN(kTarget, "The journal of the orders to ask for after a run, " + journal_path(file_) +
                       ", does not read from byte " + std::to_string(at) + " (" + damage +
                       "): what follows is ignored");
}

UnsettledOrders::Pass UnsettledOrders::catch_up(UnsettledDisk& disk) {
  // Where the file is as this store last saw it, what another process
  // appended to the journal since is all there is to read: a fold replaces
  // the file before it empties the journal, and the journal is removed only
  // with the file. Without a file the journal is read whole (it is folded
  // into a new file once past its floor): a journal removed and made anew
  // since would not be told apart.
  if (disk.file) {
    if (stamp_of(file_) == disk.file) {
      std::optional<std::string> tail;
      JournalStamp stamp;
      if (const auto ec = read_journal(journal_path(file_), disk.journal_bytes, tail, stamp)) {
        tell_fault("Cannot read " + journal_path(file_) + " (" + ec.message() + ")" + kKeptMeanwhile,
                   journal_path(file_) + " reads again and " + file_ + " is up to date");
        return Pass::Later;
      }
      // A journal begun since (none was there) holds only what followed.
      const bool same = tail ? (disk.journal ? *disk.journal == std::pair{stamp.device, stamp.inode}
                                             : disk.journal_bytes == 0) &&
                                   stamp.size >= disk.journal_bytes
                             : !disk.journal;
      if (same) {
        if (tail) disk.replay(*tail, stamp);
        return Pass::Written;
      }
    }
  }
  const Loaded loaded = load(file_, io_.read, disk);
  if (loaded.fault) {
    disk = UnsettledDisk{};
    tell_fault("Cannot read " + loaded.path + " (" + loaded.fault.message() + ")" + kKeptMeanwhile,
               loaded.path + " reads again and " + file_ + " is up to date");
    return Pass::Later;
  }
  if (!loaded.damage) return Pass::Written;
  // A file that does not read is set aside (its journal beside it) rather
  // than written over, and the new file holds what this process knows.
  disk = UnsettledDisk{};
  const std::string aside = aside_name(file_);
  std::error_code ec = aside.empty() ? std::make_error_code(std::errc::file_exists) : std::error_code{};
  if (!ec) std::filesystem::rename(file_, aside, ec);
  if (!ec && std::filesystem::exists(journal_path(file_), ec)) std::filesystem::rename(journal_path(file_), aside + ".journal", ec);
  if (ec) {
    tell_fault("The orders to ask for after a run, in " + file_ + ", do not read (" + *loaded.damage +
                   ") and cannot be set aside (" + ec.message() + ")" + kKeptMeanwhile,
               file_ + " is set aside and written anew");
    return Pass::Later;
  }
  LX_WARN(kTarget, "The orders to ask for after a run, in " + file_ + ", do not read (" + *loaded.damage +
                       "); the file is set aside as " + aside + " and holds this process's orders from now on");
  std::lock_guard g(mu_);
  disk.ledger.assign(held_by_age_locked());
  disk.set_aside = true;
  return Pass::Written;
}

std::error_code UnsettledOrders::fold_journal(UnsettledDisk& disk) {
  if (!disk.journal_damage.empty()) tell_journal_damage(disk.journal_bytes, disk.journal_damage);
  std::vector<UnsettledOrder> orders = disk.ledger.by_age();
  const std::size_t held = orders.size();
  const std::string text = fitted_text(orders, file_);
  if (auto ec = io_.write(file_, text)) return ec;
  if (orders.size() != held) disk.ledger.assign(std::move(orders));
  disk.file = stamp_of(file_);
  disk.file_bytes = text.size();
  // The journal's records are in the file now: read again over it they
  // would change nothing, so a journal left as it was is no fault.
  if (disk.journal && ::truncate(journal_path(file_).c_str(), 0) != 0 && errno != ENOENT)
    return {errno, std::generic_category()};
  disk.journal_bytes = 0;
  disk.journal_damage.clear();
  disk.journal_cut = false;
  return {};
}

UnsettledOrders::Pass UnsettledOrders::write_pass(const std::vector<Change>& changes, bool fold) {
  bool appended = false;
  const Pass pass = locked_pass(changes, fold, appended);
  if (!appended) return pass;
  if (const auto ec = io_.sync(journal_path(file_))) {
    // In the journal, not known to be on the disk: tried again with the
    // next append.
    tell_fault("Cannot write " + journal_path(file_) + " to the disk (" + ec.message() + ")",
               journal_path(file_) + " is written again");
    return pass;
  }
  clear_fault();
  return pass;
}

UnsettledOrders::Pass UnsettledOrders::locked_pass(const std::vector<Change>& changes, bool fold, bool& appended) {
  const std::string lock_path = file_ + ".lock";
  FileLock lock(lock_path);
  if (lock.busy()) {
    const auto now = Clock::now();
    if (!busy_since_) busy_since_ = now;
    if (now - *busy_since_ >= io_.lock_warn_after)
      tell_fault("The lock file " + lock_path + " has been held by another process for more than " +
                     lx_core::utils::time::seconds_text(io_.lock_warn_after) + ": the orders whose end is not confirmed are kept in " +
                     "memory and written to " + file_ + " once it is let go",
                 "The lock file " + lock_path + " is free again: " + file_ + " is up to date");
    return Pass::Busy;
  }
  busy_since_.reset();
  if (!lock.held()) {
    tell_fault("Cannot open the lock file " + lock_path + " (" + lock.error().message() + ")" + kKeptMeanwhile,
               "The lock file " + lock_path + " opens again: " + file_ + " is up to date");
    return Pass::Later;
  }
  if (!disk_) disk_ = std::make_unique<UnsettledDisk>();
  UnsettledDisk& disk = *disk_;
  if (const Pass caught = catch_up(disk); caught != Pass::Written) return caught;
  // Entries this store's going runs follow carry its id once its lock is
  // held; while the lock file cannot be had (a fault of the system) they
  // are written without it, as anyone's, rather than not at all.
  bool owned = false;
  if (std::any_of(changes.begin(), changes.end(), [&](const Change& c) { return c.order.owner == owner_id_; })) {
    const Pass own = hold_owner_lock();
    if (own == Pass::Busy) return Pass::Busy;
    owned = own == Pass::Written;
  }
  // An entry another process's going run follows is left as it is.
  std::map<std::string, bool> lives;
  const auto foreign = [&](const UnsettledOrder& o) {
    if (o.owner.empty() || o.owner == owner_id_) return false;
    const auto [it, added] = lives.try_emplace(o.owner, false);
    if (added) it->second = owner_lives(o.owner);
    return it->second;
  };
  // What the changes make of the orders as they stand, one record each
  // (a change holds one order, and a pass one change of each).
  std::vector<UnsettledChange> records;
  for (const auto& c : changes) {
    const UnsettledOrder* const held = disk.ledger.find(Ledger::key_of(c.order));
    if (held != nullptr && foreign(*held)) continue;
    switch (c.kind) {
      case Change::Put: {
        UnsettledOrder order = c.order;
        if (!owned) order.owner.clear();
        if (held == nullptr || !(*held == order)) records.push_back({std::move(order), false});
        break;
      }
      case Change::Amend:
        // An order another process settled meanwhile stays settled.
        if (held != nullptr && held->end_filled != c.order.end_filled) {
          UnsettledOrder order = *held;
          order.end_filled = c.order.end_filled;
          records.push_back({std::move(order), false});
        }
        break;
      case Change::Remove:
        if (held != nullptr) records.push_back({c.order, true});
        break;
    }
  }
  const auto fault_writing = [&](const std::string& path, const std::error_code& ec) {
    tell_fault("Cannot write " + path + " (" + ec.message() + ")" + kKeptMeanwhile, file_ + " is written again");
    return Pass::Later;
  };
  const std::string journal = journal_path(file_);
  std::size_t dropped = 0;
  if (disk.set_aside) {
    // Nothing is beside the new file: it is written whole.
    for (const auto& r : records) dropped += disk.ledger.apply(r);
    if (!disk.ledger.empty()) {
      if (const auto ec = fold_journal(disk)) {
        disk = UnsettledDisk{};
        return fault_writing(file_, ec);
      }
    }
    disk.set_aside = false;
  } else if (!records.empty() && !disk.file) {
    // No file yet: it is made whole, and the journal follows it from then
    // on. A journal is never the only thing on the disk, so a pass reads
    // only what was appended since it last looked, never the whole journal.
    for (const auto& r : records) dropped += disk.ledger.apply(r);
    if (const auto ec = fold_journal(disk)) {
      disk = UnsettledDisk{};
      return fault_writing(file_, ec);
    }
  } else if (!records.empty()) {
    const std::string text = journal_text(records);
    if (!disk.journal_damage.empty()) {
      // What does not read ends the journal: it is cut off before more is
      // appended after it.
      tell_journal_damage(disk.journal_bytes, disk.journal_damage);
      if (::truncate(journal.c_str(), static_cast<off_t>(disk.journal_bytes)) != 0)
        return fault_writing(journal, {errno, std::generic_category()});
      disk.journal_damage.clear();
      disk.journal_cut = false;
    }
    // A journal that cannot take the records is folded first (all it holds
    // is durable already).
    if (disk.journal_bytes + text.size() > kMaxJournalBytes) {
      if (const auto ec = fold_journal(disk)) return fault_writing(file_, ec);
    }
    if (const auto ec = io_.append(journal, text)) return fault_writing(journal, ec);
    appended = true;
    if (!disk.journal) {
      if (const auto stamp = stamp_of(journal)) disk.journal = std::pair{stamp->device, stamp->inode};
    }
    disk.journal_bytes += text.size();
    for (const auto& r : records) dropped += disk.ledger.apply(r);
  }
  if (dropped > 0)
    LX_WARN(kTarget, file_ + " holds too many orders: the " + std::to_string(dropped) +
                         " oldest are no longer asked for by a later run");
  bool emptied = false;
  std::error_code ec;
  if (disk.ledger.empty()) {
    // Every record is durable in the journal, so the file goes first: a
    // journal left alone by a kill reads as no order.
    if (disk.file || disk.journal) {
      std::filesystem::remove(file_, ec);
      if (!ec) std::filesystem::remove(journal, ec);
      if (ec) return fault_writing(file_, ec);
      lock.remove();
      emptied = true;
    }
    disk = UnsettledDisk{};
  } else if (disk.journal_bytes > (fold ? 0 : std::max(disk.file_bytes, io_.fold_floor))) {
    if (const auto failed = fold_journal(disk)) {
      // The changes are in the journal: the fold is tried again with the
      // next pass.
      tell_fault("Cannot write " + file_ + " (" + failed.message() + "): the orders whose end is not confirmed are "
                     "in " + journal + " meanwhile",
                 file_ + " is written again");
      return Pass::Written;
    }
  }
  // An append's fault ends once it is synced.
  if (!appended) clear_fault();
  if (!swept_ || emptied) sweep_owners();
  return Pass::Written;
}

UnsettledOrders::Pass UnsettledOrders::hold_owner_lock() {
  if (owner_lock_) return Pass::Written;
  auto lock = std::make_shared<FileLock>(owner_path(file_, owner_id_));
  if (lock->held()) {
    owner_lock_ = std::move(lock);
    return Pass::Written;
  }
  return lock->busy() ? Pass::Busy : Pass::Later;
}

bool UnsettledOrders::owner_lives(const std::string& owner) const {
  const std::string path = owner_path(file_, owner);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // No owner file: its process has ended. One that cannot be opened is
  // taken as held: nothing is taken from a process that may live.
  if (fd < 0) return errno != ENOENT;
  int locked;
  do {
    locked = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  ::close(fd);
  return locked != 0;
}

void UnsettledOrders::sweep_owners() {
  swept_ = true;
  const std::filesystem::path path(file_);
  const std::string prefix = path.filename().string() + ".owner-";
  std::error_code ec;
  std::vector<std::string> ended;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string id = name.substr(prefix.size());
    if (id != owner_id_ && owner_id_reads(id)) ended.push_back(it->path().string());
  }
  for (const auto& file : ended) {
    FileLock lock(file);
    if (lock.held()) lock.remove();
  }
}

void UnsettledOrders::write_loop() {
  std::unique_lock lk(mu_);
  auto delay = kFirstRetry;
  auto busy_delay = kFirstBusyRetry;
  std::optional<Clock::time_point> give_up;
  bool folded = false;
  for (;;) {
    if (pending_.empty()) {
      written_cv_.notify_all();
      if (closing_) {
        // As the store closes its journal is folded into the file, where
        // the lock comes at once.
        if (!std::exchange(folded, true) && disk_ && disk_->journal_bytes > 0) {
          lk.unlock();
          (void)write_pass({}, true);
          lk.lock();
          continue;
        }
        return;
      }
      writer_idle_ = true;
      wake_.wait(lk, [&] { return closing_ || !pending_.empty(); });
      writer_idle_ = false;
      // The rest of a burst joins this change in one append, unless someone
      // waits for it (a stop).
      if (!closing_) wake_.wait_for(lk, kGather, [&] { return closing_ || flushing_ > 0; });
      continue;
    }
    std::vector<Change> changes;
    changes.reserve(pending_.size());
    for (const auto& [_, c] : pending_) changes.push_back(c);
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.since < b.since; });
    if (changes.size() > kMaxPassChanges) changes.resize(kMaxPassChanges);
    const bool closing = closing_;
    lk.unlock();
    const Pass pass = write_pass(changes, false);
    lk.lock();
    if (pass == Pass::Written) {
      ++passes_written_;
      // What changed again meanwhile goes with the next pass.
      for (const auto& c : changes) {
        const auto it = pending_.find(Key{c.order.exchange, c.order.client_order_id});
        if (it != pending_.end() && it->second.seq == c.seq) pending_.erase(it);
      }
      delay = kFirstRetry;
      busy_delay = kFirstBusyRetry;
      continue;
    }
    if (closing) {
      // A store closing waits a little for another process's lock, not for
      // a fault of the system.
      if (!give_up) give_up = Clock::now() + kCloseWait;
      if (pass != Pass::Busy || Clock::now() >= *give_up) {
        const std::size_t lost = pending_.size();
        pending_.clear();
        written_cv_.notify_all();
        lk.unlock();
        LX_WARN(kTarget, std::to_string(lost) + " change(s) of the orders whose end is not confirmed could not " +
                             "be written to " + file_ + " before the store closed");
        return;
      }
    }
    auto& wait = pass == Pass::Busy ? busy_delay : delay;
    wake_.wait_for(lk, wait, [&] { return closing_ && !closing; });
    wait = std::min(wait * 2, pass == Pass::Busy ? kLastBusyRetry : kLastRetry);
  }
}

bool UnsettledOrders::flush(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  ++flushing_;
  wake_.notify_all();
  const bool done = written_cv_.wait_for(lk, within, [&] { return pending_.empty(); });
  --flushing_;
  return done;
}

std::vector<UnsettledOrder> UnsettledOrders::adopt(const Owner& owner) {
  // The file is replaced whole by a rename and the journal only grows
  // between folds: they read without the file's lock, and without the
  // store's mutex, which the callers of keep and settle take. What the
  // writer has written and what it still holds as changes are seen together
  // where no pass of the writer ended between the read and the look at the
  // changes (a pass removes what it wrote from them); else they are read
  // again, the last time under the mutex. Whether the owners the entries
  // name live is asked with the read.
  std::error_code ec;
  lx_core::Res<std::vector<UnsettledOrder>> read = std::vector<UnsettledOrder>{};
  std::set<std::string> living;  // other stores' ids whose lock is held
  // Where the journal does not read (a record cut short at its end may be
  // an append being made: the writer, which holds the lock, tells that).
  std::optional<std::pair<std::size_t, std::string>> journal_damage;
  const auto load_all = [&] {
    living.clear();
    journal_damage.reset();
    UnsettledDisk disk;
    const Loaded loaded = load(file_, io_.read, disk);
    ec = loaded.fault;
    if (ec) {
      read = lx_core::fail((loaded.path == file_ ? std::string() : loaded.path + ": ") + ec.message());
    } else if (loaded.damage) {
      read = lx_core::fail(*loaded.damage);
    } else {
      read = disk.ledger.by_age();
      if (!disk.journal_damage.empty() && !disk.journal_cut)
        journal_damage.emplace(disk.journal_bytes, disk.journal_damage);
    }
    if (!read) return;
    for (const auto& o : *read)
      if (!o.owner.empty() && o.owner != owner_id_ && !living.contains(o.owner) && owner_lives(o.owner))
        living.insert(o.owner);
  };
  std::unique_lock g(mu_);
  for (int tries = 0;; ++tries) {
    if (tries == 3) {
      load_all();
      break;
    }
    const std::uint64_t passes = passes_written_;
    g.unlock();
    load_all();
    g.lock();
    if (passes_written_ == passes) break;
  }
  if (!read) {
    const std::string why = read.error().to_string();
    if (why != damage_told_)
      LX_WARN(kTarget, ec ? "Cannot read " + file_ + " (" + why +
                                "): the orders an earlier run left in it are not asked for by this trader"
                          : "The orders to ask for after the last run, in " + file_ + ", do not read (" + why +
                                "); they are not asked for");
    damage_told_ = why;
  } else {
    damage_told_.clear();
  }
  const std::string tag = running(owner) ? owner_id_ : std::string();
  std::vector<UnsettledOrder> out;
  std::set<Key> in_file;
  const auto take = [&](UnsettledOrder o, const std::string& written_owner) {
    const Key key{o.exchange, o.client_order_id};
    o.owner.clear();
    if (written_owner != tag) {
      UnsettledOrder tagged = o;
      tagged.owner = tag;
      record(Change::Put, tagged);
    }
    held_[key] = Held{o, owner, ++held_seq_};
    out.push_back(std::move(o));
  };
  if (read) {
    for (auto& o : *read) {
      Key key{o.exchange, o.client_order_id};
      const auto change = pending_.find(key);
      // Settled here, and not written yet.
      if (change != pending_.end() && change->second.kind == Change::Remove) continue;
      in_file.insert(key);
      // Another process's going run follows it.
      if (living.contains(o.owner)) continue;
      const auto it = held_.find(key);
      if (it != held_.end() && running(it->second.owner)) continue;
      // What this process changed and has not written yet is the newer.
      const std::string written_owner = o.owner;
      if (it != held_.end() && change != pending_.end()) o = it->second.order;
      take(std::move(o), written_owner);
    }
  }
  // Orders held here that the file lacks: settled by another process since,
  // unless this process kept them and has not written them yet, or the file
  // could not be read (then this process's record is all there is).
  for (auto it = held_.begin(); it != held_.end();) {
    const Key& key = it->first;
    if (in_file.contains(key) || running(it->second.owner)) {
      ++it;
      continue;
    }
    const auto change = pending_.find(key);
    if (read && (change == pending_.end() || change->second.kind != Change::Put)) {
      it = held_.erase(it);
      continue;
    }
    const std::string written_owner = change != pending_.end() ? change->second.order.owner : std::string();
    UnsettledOrder o = it->second.order;
    ++it;
    take(std::move(o), written_owner);
  }
  g.unlock();
  if (journal_damage) tell_journal_damage(journal_damage->first, journal_damage->second);
  return out;
}

void UnsettledOrders::keep_locked(const Owner& owner, UnsettledOrder order) {
  order.owner.clear();
  UnsettledOrder tagged = order;
  if (running(owner)) tagged.owner = owner_id_;
  record(Change::Put, tagged);
  Key key{order.exchange, order.client_order_id};
  held_[std::move(key)] = Held{std::move(order), owner, ++held_seq_};
  if (held_.size() > kMaxUnsettled)
    held_.erase(std::min_element(held_.begin(), held_.end(),
                                 [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
}

void UnsettledOrders::keep(const Owner& owner, UnsettledOrder order) {
  std::lock_guard g(mu_);
  keep_locked(owner, std::move(order));
}

bool UnsettledOrders::keep_new(const Owner& owner, UnsettledOrder order) {
  std::lock_guard g(mu_);
  if (held_.contains(Key{order.exchange, order.client_order_id})) return false;
  keep_locked(owner, std::move(order));
  return true;
}

void UnsettledOrders::keep_all(const Owner& owner, std::vector<UnsettledOrder> orders) {
  if (orders.empty()) return;
  std::lock_guard g(mu_);
  for (auto& o : orders) keep_locked(owner, std::move(o));
}

void UnsettledOrders::mark_run(const Owner& owner) {
  std::lock_guard g(mu_);
  const std::string tag = running(owner) ? owner_id_ : std::string();
  for (const auto& [_, h] : held_) {
    if (h.owner.lock() != owner) continue;
    UnsettledOrder tagged = h.order;
    tagged.owner = tag;
    record(Change::Put, tagged);
  }
}

void UnsettledOrders::told_end(entities::Exchange exchange, const std::string& client_order_id, double filled) {
  std::lock_guard g(mu_);
  const auto it = held_.find(Key{exchange, client_order_id});
  if (it == held_.end()) return;
  it->second.order.end_filled = filled;
  record(Change::Amend, it->second.order);
}

void UnsettledOrders::settle_locked(HeldMap::iterator it) {
  if (it == held_.end()) return;
  const UnsettledOrder order = std::move(it->second.order);
  held_.erase(it);
  record(Change::Remove, order);
}

void UnsettledOrders::settle(entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  settle_locked(held_.find(Key{exchange, client_order_id}));
}

void UnsettledOrders::settle_told(entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  const auto it = held_.find(Key{exchange, client_order_id});
  if (it != held_.end() && it->second.order.end_filled) settle_locked(it);
}

bool UnsettledOrders::holds(entities::Exchange exchange, const std::string& client_order_id) const {
  std::lock_guard g(mu_);
  return held_.contains(Key{exchange, client_order_id});
}

std::vector<UnsettledOrder> UnsettledOrders::list() const {
  std::lock_guard g(mu_);
  return held_by_age_locked();
}

std::vector<UnsettledOrder> UnsettledOrders::held_by_age_locked() const {
  std::vector<const Held*> by_age;
  by_age.reserve(held_.size());
  for (const auto& [_, h] : held_) by_age.push_back(&h);
  std::sort(by_age.begin(), by_age.end(), [](const Held* a, const Held* b) { return a->seq < b->seq; });
  std::vector<UnsettledOrder> out;
  out.reserve(by_age.size());
  for (const Held* h : by_age) out.push_back(h->order);
  return out;
}

}  // namespace orvane::trader::exchange_trader
