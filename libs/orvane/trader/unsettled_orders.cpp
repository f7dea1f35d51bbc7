#include "orvane/trader/unsettled_orders.hpp"
#include "orvane/trader/detail/unsettled_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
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
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/enum_table.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_core/utils/time.hpp"

namespace orvane::trader::exchange_trader {

namespace entities = lx_core::domain::exchanges::entities;
namespace json = boost::json;
namespace files = lx_core::utils::files;
using namespace unsettled_detail;

namespace {

// The journal as a look finds it: whether it is there, the id its first
// record names (empty: none), its size.
struct JournalLook {
  bool exists = false;
  std::string id;
  std::size_t size = 0;
};

// The journal's id and size, and (where `text` is given) its bytes from
// `from` on, up to kMaxJournalBytes + 1 from its start; those only where
// its id is `only_for` when that is given.
std::error_code look_at_journal(const std::string& journal, std::size_t from, JournalLook& look, std::string* text,
                                const std::string* only_for = nullptr) {
  look = JournalLook{};
  int fd = -1;
  if (const auto ec = open_existing(journal, O_RDONLY, fd); ec || fd < 0) return ec;
  std::error_code ec;
  struct stat st {};
  if (::fstat(fd, &st) != 0) ec = {errno, std::generic_category()};
  std::string head;
  if (!ec) ec = files::read_up_to(fd, 0, kRecordHead + 128, head);
  if (!ec) {
    look.exists = true;
    look.size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    const Frame frame = frame_at(head, false);
    if (frame.kind == Frame::Whole)
      if (auto id = head_id(std::string_view(head).substr(kRecordHead, frame.length))) look.id = std::move(*id);
    if (text != nullptr && (only_for == nullptr || *only_for == look.id))
      ec = files::read_up_to(fd, from, kMaxJournalBytes + 1, *text);
  }
  ::close(fd);
  return ec;
}

// The journal emptied, and begun again with `head` (where that cannot be
// written it stays empty, which reads as a journal of no name). Nothing
// is done where there is no journal.
std::error_code reset_journal(const std::string& journal, const std::string& head, bool& headed) {
  headed = false;
  int fd = -1;
  if (const auto ec = open_existing(journal, O_WRONLY | O_TRUNC, fd); ec || fd < 0) return ec;
  std::size_t done = 0;
  headed = !files::write_all(fd, head, &done);
  if (!headed && done > 0) (void)::ftruncate(fd, 0);
  ::close(fd);
  return {};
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
  std::size_t size() const { return by_key_.size(); }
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

// What tells a file apart from the one written before it: a hint that a
// read without the lock met a fold, beside the journal's id.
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

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the name `path`; one that is gone already is no fault.
std::error_code remove_name(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return {errno, std::generic_category()};
}

}  // namespace

struct UnsettledDisk {
  bool file = false;    // a file is there
  std::size_t file_bytes = 0;
  std::optional<FileStamp> file_stamp;   // the file as it was read or written
  std::vector<std::string> file_damage;  // what did not read in it
  bool journal = false;                  // a journal is there
  std::string journal_id;                // the name its first record gives it (empty: none)
  std::size_t journal_bytes = 0;         // where its last record read ends
  std::vector<std::string> journal_damage;       // what did not read in it before journal_bytes
  std::vector<std::string> journal_tail_damage;  // what does not read after it (read again by the next look)
  bool journal_cut = false;  // it ends in a record cut short
  Ledger ledger;

  // The journal's records from byte `base` on (`text`), applied; how many
  // orders went to make room.
  std::size_t replay(std::string_view text, std::size_t base) {
    std::size_t passed = 0;
    JournalRead read = read_records(text, base, passed);
    std::size_t dropped = 0;
    for (const auto& c : read.changes) dropped += ledger.apply(c);
    if (base == 0) journal_id = read.id;
    journal_bytes = base + read.good;
    journal_damage.insert(journal_damage.end(), std::make_move_iterator(read.damage.begin()),
                          std::make_move_iterator(read.damage.begin() + static_cast<std::ptrdiff_t>(passed)));
    journal_tail_damage.assign(std::make_move_iterator(read.damage.begin() + static_cast<std::ptrdiff_t>(passed)),
                               std::make_move_iterator(read.damage.end()));
    journal_cut = read.cut;
    return dropped;
  }
  bool journal_damaged() const { return !journal_damage.empty() || !journal_tail_damage.empty(); }
  // There is no journal now (it was set aside).
  void forget_journal() {
    journal = false;
    journal_id.clear();
    journal_bytes = 0;
    journal_damage.clear();
    journal_tail_damage.clear();
    journal_cut = false;
  }
  std::vector<std::string> all_journal_damage() const {
    std::vector<std::string> out = journal_damage;
    out.insert(out.end(), journal_tail_damage.begin(), journal_tail_damage.end());
    return out;
  }
};

// How a read of the file and its journal went: `fault` where `path` could
// not be read.
struct DiskRead {
  std::error_code fault;
  std::string path;
};

namespace {

using ReadFile = std::function<std::error_code(const std::string& file, std::optional<std::string>& text)>;

// The file, then its journal, into `disk`; read again where a fold came
// between the two reads (it replaces the file before it empties the
// journal under a new name: the journal's name, or the file, is not what
// it was), the third time taken as it is.
DiskRead load(const std::string& file, const ReadFile& read, UnsettledDisk& disk) {
  const std::string journal = journal_path(file);
  for (int tries = 0;; ++tries) {
    disk = UnsettledDisk{};
    JournalLook before;
    if (const auto ec = look_at_journal(journal, 0, before, nullptr)) return {ec, journal};
    const std::optional<FileStamp> stamp = stamp_of(file);
    std::optional<std::string> text;
    if (const auto ec = read(file, text)) return {ec, file};
    disk.file_stamp = stamp;
    if (text) {
      UnsettledRead parsed = parse_unsettled(*text);
      disk.ledger.assign(std::move(parsed.orders));
      disk.file_damage = std::move(parsed.skipped);
      disk.file = true;
      disk.file_bytes = text->size();
    }
    JournalLook after;
    std::string records;
    if (const auto ec = look_at_journal(journal, 0, after, &records)) return {ec, journal};
    if (after.exists) {
      disk.journal = true;
      disk.replay(records, 0);
    }
    if (tries == 2 || (before.exists == after.exists && before.id == after.id && stamp_of(file) == stamp)) return {};
  }
}

// The bytes of the journal's head record (none where it has none): a
// journal no longer than that holds no change.
std::size_t head_bytes(const UnsettledDisk& disk) {
  return disk.journal_id.empty() ? 0 : journal_head(disk.journal_id).size();
}

// At most this many stretches that do not read are named in a warning; the
// rest are counted.
constexpr std::size_t kNamedDamage = 5;

std::string named_damage(const std::vector<std::string>& damage) {
  std::string out;
  for (std::size_t i = 0; i < damage.size() && i < kNamedDamage; ++i) out += (i ? "; " : "") + damage[i];
  if (damage.size() > kNamedDamage) out += "; and " + std::to_string(damage.size() - kNamedDamage) + " more";
  return out;
}

}  // namespace

lx_core::Res<std::vector<UnsettledOrder>> read_unsettled(const std::string& file) {
  UnsettledDisk disk;
  const DiskRead loaded = load(file, read_unsettled_file, disk);
  if (loaded.fault) return lx_core::fail("cannot read " + loaded.path + ": " + loaded.fault.message());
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
// How often an idle writer looks whether the journal is shorter than it
// left it (cut or removed by hand, or a tool), to write again what that
// lost of this process's records.
constexpr std::chrono::milliseconds kJournalLook{1000};
// The most changes one pass appends: a journal the file's size leaves room
// for them.
constexpr std::size_t kMaxPassChanges = 1024;
static_assert(kMaxUnsettledBytes + kMaxPassChanges * (kMaxJournalRecord + kRecordHead + 1) + kRecordHead + 64 <=
              kMaxJournalBytes);
// How long a closing store goes on trying while another process holds the lock.
constexpr std::chrono::seconds kCloseWait{5};
// The most orders a warning names; the rest are counted.
constexpr std::size_t kNamedOrders = 20;

// A new id: 16 random hexadecimal digits.
std::string new_id() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(16, '0');
  for (auto& c : id) c = "0123456789abcdef"[digit(device)];
  return id;
}

std::string owner_path(const std::string& file, const std::string& owner) { return file + ".owner-" + owner; }

// Where content that does not read is set aside: the first of `.damaged`,
// `.damaged.2`, ... not taken, nor its journal's name (the lock is held,
// so no other store picks the same one).
std::string aside_name(const std::string& file) {
  for (int n = 1; n <= 10000; ++n) {
    std::string name = file + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
    if (!exists(name) && !exists(name + ".journal") && !exists(name + ".lock")) return name;
  }
  return {};
}

// Sets `from` aside as `to` while it keeps its own name: a second link to
// it, or (on a file system without them) a durable copy. Whether there was
// anything to set aside is `found`.
std::error_code keep_aside(const std::string& from, const std::string& to, bool& found) {
  found = true;
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  if (errno == ENOENT) {
    found = false;
    return {};
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK) return {errno, std::generic_category()};
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
  if (ec) return ec;
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {errno, std::generic_category()};
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

// The names a set-aside has made so far: removed again where it cannot be
// finished, so that nothing is left half set aside.
struct AsideNames {
  std::string file;     // the name the file is kept as (empty: none chosen)
  std::vector<std::string> made;
  void undo() {
    for (const auto& name : made) ::unlink(name.c_str());
    made.clear();
  }
};

// Keeps the file (where `with_file`) and its journal aside under the names
// aside_name gives, each still at its own name as well: nothing leaves its
// name until its successor is on the disk.
std::error_code keep_both_aside(const std::string& file, bool with_file, AsideNames& aside) {
  aside.file = aside_name(file);
  if (aside.file.empty()) return std::make_error_code(std::errc::file_exists);
  const std::pair<std::string, std::string> names[] = {{file, aside.file},
                                                       {journal_path(file), aside.file + ".journal"}};
  for (const auto& [from, to] : names) {
    if (from == file && !with_file) continue;
    bool found = false;
    if (const auto ec = keep_aside(from, to, found)) {
      aside.undo();
      return ec;
    }
    if (found) aside.made.push_back(to);
  }
  return {};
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

// An id as a warning shows it: a long one cut.
std::string shown_id(const std::string& id) {
  constexpr std::size_t kShown = 64;
  if (id.size() <= kShown) return lx_core::fmt::lossy_utf8(id);
  return lx_core::fmt::lossy_utf8(std::string_view(id).substr(0, kShown)) + "... (" + std::to_string(id.size()) +
         " bytes)";
}

std::string order_text(const UnsettledOrder& o) {
  return "Order " + shown_id(o.client_order_id) + " on " + std::string(lx_core::serde::enum_text(o.exchange));
}

}  // namespace

UnsettledOrders::Fitted UnsettledOrders::fit_entry(UnsettledOrder& order) const {
  const EntryFit fit = entry_fit(order);
  if (!fit.rest.empty())
    return {false, order_text(order) + " cannot be kept in " + file_ + " (" + fit.rest +
                       "): this process asks for it, a later one does not"};
  if (fit.exchange_id.empty()) return {true, {}};
  order.exchange_order_id.clear();
  return {true, order_text(order) + " is kept in " + file_ + " without its exchange order id (" + fit.exchange_id +
                    "); a later run asks for it by its client order id"};
}

namespace {

}  // namespace

namespace {

// The stores `beside` made, one per file. Traders may outlive the process's
// exit (a Python object never freed): the stores are closed as it exits
// whoever still holds them, so that what they have not written yet reaches
// the file (and what cannot is told).
struct Stores {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<UnsettledOrders>> by_file;
  ~Stores() { close_all(); }
  void close_all() {
    std::vector<std::shared_ptr<UnsettledOrders>> open;
    {
      std::lock_guard g(mu);
      for (const auto& [_, store] : by_file) open.push_back(store);
    }
    for (const auto& store : open) store->close();
  }
};

Stores& stores() {
  static Stores made;
  return made;
}

}  // namespace

void UnsettledOrders::close_all() { stores().close_all(); }

std::shared_ptr<UnsettledOrders> UnsettledOrders::beside(const std::string& keys_path) {
  Stores& stores = ::orvane::trader::exchange_trader::stores();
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
    : file_(std::move(file)), io_(std::move(io)), owner_id_(new_id()) {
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
  if (auto held = std::static_pointer_cast<files::PathLock>(std::exchange(owner_lock_, nullptr))) held->remove();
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

void UnsettledOrders::tell_fault(std::string fault, std::string ended, std::string cause) {
  {
    std::lock_guard g(mu_);
    cause_ = std::move(cause);
  }
  if (fault == fault_told_) {
    LX_DEBUG(kTarget, fault);
    return;
  }
  LX_WARN(kTarget, fault);
  fault_told_ = std::move(fault);
  fault_ended_ = std::move(ended);
}

void UnsettledOrders::clear_fault() {
  {
    std::lock_guard g(mu_);
    cause_.clear();
  }
  if (!fault_told_) return;
  LX_WARN(kTarget, fault_ended_);
  fault_told_.reset();
}

namespace {

constexpr const char* kKeptMeanwhile =
    ": the orders whose end is not confirmed are kept in memory (asked for by the next run of this process) and "
    "written once it can be";

}  // namespace

void UnsettledOrders::tell_damage(std::string& told, const std::string& line) {
  {
    std::lock_guard g(mu_);
    if (told == line) return;
    told = line;
  }
  LX_WARN(kTarget, line);
}

namespace {

std::string file_damage_line(const std::string& file, const std::vector<std::string>& damage, std::size_t read) {
  return "The orders to ask for after a run, in " + file + ", do not all read (" + named_damage(damage) +
         "); the " + std::to_string(read) + " that do are asked for";
}

std::string journal_damage_line(const std::string& journal, const std::vector<std::string>& damage) {
  return "The journal of the orders to ask for after a run, " + journal + ", does not all read (" +
         named_damage(damage) + "); the records that do are taken";
}

}  // namespace

bool UnsettledOrders::set_non_file_aside(const std::string& path, std::string& why) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || S_ISREG(seen.st_mode)) return false;
  const std::string base = aside_name(file_);
  const bool lock = path == file_ + ".lock";
  const std::string aside = path == file_ ? base : base + (lock ? ".lock" : ".journal");
  if (base.empty()) {
    why = std::make_error_code(std::errc::file_exists).message();
  } else if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    why = std::error_code(errno, std::generic_category()).message();
  } else {
    (void)files::sync_folder_of(path);
    LX_WARN(kTarget, path + " is " + files::kind_of(seen.st_mode) + ", not a file; it is set aside as " + aside +
                         (lock ? " and a lock file is made in its place"
                               : " and the orders to ask for after a run are written in its place"));
    return true;
  }
  why = path + " is " + files::kind_of(seen.st_mode) + ", not a file, and cannot be set aside (" + why + ")";
  return false;
}

UnsettledOrders::Pass UnsettledOrders::load_under_lock(UnsettledDisk& disk) {
  // A name that is not a file in the file's place or the journal's (a
  // named pipe, say) holds no order: it is set aside, and the two read
  // again.
  for (int tries = 0;; ++tries) {
    const DiskRead loaded = load(file_, io_.read, disk);
    if (!loaded.fault) return Pass::Done;
    std::string why;
    if (loaded.fault == files::not_a_file() && tries < 2 && set_non_file_aside(loaded.path, why)) continue;
    disk = UnsettledDisk{};
    if (why.empty()) why = "Cannot read " + loaded.path + " (" + loaded.fault.message() + ")";
    tell_fault(why + kKeptMeanwhile, loaded.path + " reads again and " + file_ + " is up to date",
               loaded.path + ": " + loaded.fault.message());
    return Pass::Failed;
  }
}

UnsettledOrders::Pass UnsettledOrders::catch_up(UnsettledDisk& disk) {
  // Where the journal bears the name it bore when this store last read it,
  // and the file is there as it was, only what was appended since is new:
  // a fold replaces the file, then empties the journal and names it anew,
  // and the journal is removed only with the file (a fold killed between
  // its two steps leaves the journal's records over a file that holds
  // them, which they do not change). Else both are read whole.
  const std::string journal = journal_path(file_);
  if (disk.journal_id.empty()) return load_under_lock(disk);
  JournalLook look;
  std::string tail;
  if (const auto ec = look_at_journal(journal, disk.journal_bytes, look, &tail, &disk.journal_id);
      ec && ec != files::not_a_file()) {
    tell_fault("Cannot read " + journal + " (" + ec.message() + ")" + kKeptMeanwhile,
               journal + " reads again and " + file_ + " is up to date", journal + ": " + ec.message());
    return Pass::Failed;
  }
  const bool same_file = stamp_of(file_) == disk.file_stamp;
  if (look.id == disk.journal_id && look.size >= disk.journal_bytes && same_file) {
    disk.replay(tail, disk.journal_bytes);
    return Pass::Done;
  }
  // The journal is shorter than this store left it, or gone, over the same
  // file: it was cut or removed (by hand, or a tool; no store removes it
  // but with the file, or after a fold, which replaces the file), and this
  // process's records in what was lost are written again.
  const std::size_t had = disk.journal_bytes;
  const bool cut = look.size < had && same_file && (look.id == disk.journal_id || look.size < head_bytes(disk));
  if (const Pass loaded = load_under_lock(disk); loaded != Pass::Done) return loaded;
  if (cut) {
    const std::size_t again = put_back_held(disk, false);
    LX_WARN(kTarget, "The journal of the orders to ask for after a run, " + journal +
                         (look.exists ? ", is " + std::to_string(look.size) + " bytes long, shorter than the "
                                      : ", is gone, though this process left ") +
                         std::to_string(had) + (look.exists ? " this process left in it: " : " bytes in it: ") +
                         (again == 0 ? std::string("every order this process holds is in it or the file")
                                     : "the " + std::to_string(again) + " order(s) of this process it lost are "
                                                                          "written again"));
  }
  return Pass::Done;
}

std::size_t UnsettledOrders::put_back_held(UnsettledDisk& disk, bool into_ledger) {
  // As this process's where a going run of it follows it, and its lock is
  // held (the entries carry its id only then).
  const bool owned = owner_lock_ != nullptr;
  std::lock_guard g(mu_);
  std::vector<const Held*> lost;
  for (const auto& [key, h] : held_) {
    // A change of it waiting is written anyway.
    if (!h.written || (!into_ledger && pending_.contains(key))) continue;
    const UnsettledOrder* on_disk = disk.ledger.find(key);
    if (on_disk == nullptr) {
      lost.push_back(&h);
    } else if (!into_ledger) {
      UnsettledOrder same = *on_disk;
      same.owner.clear();
      if (!(same == h.order)) lost.push_back(&h);
    }
  }
  std::sort(lost.begin(), lost.end(), [](const Held* a, const Held* b) { return a->seq < b->seq; });
  for (const Held* h : lost) {
    UnsettledOrder o = h->order;
    if (owned && running(h->owner)) o.owner = owner_id_;
    if (into_ledger)
      disk.ledger.put(std::move(o));
    else
      record(Change::Put, o);
  }
  return lost.size();
}

UnsettledOrders::Pass UnsettledOrders::replace_damaged_file(UnsettledDisk& disk, std::size_t read) {
  // The file and its journal are kept aside as they are, for a look by
  // hand, while they keep their names too; then the new file, with every
  // order that read from them and every order this process holds, takes
  // the file's name (the old one leaves it only so), and the journal,
  // whose records are in the new file, goes.
  const std::string journal = journal_path(file_);
  AsideNames aside;
  std::error_code ec = keep_both_aside(file_, true, aside);
  std::vector<UnsettledOrder> orders = disk.ledger.by_age();
  std::string text;
  if (!ec && !orders.empty()) {
    const std::size_t held = orders.size();
    text = fitted_text(orders, file_);
    ec = io_.write(file_, text);
    if (!ec && orders.size() != held) disk.ledger.assign(std::move(orders));
  } else if (!ec) {
    ec = remove_name(file_);
  }
  if (ec) {
    aside.undo();
    const std::string why = ec.message();
    disk = UnsettledDisk{};
    tell_fault("The orders to ask for after a run, in " + file_ + ", do not all read and cannot be set aside (" +
                   why + ")" + kKeptMeanwhile,
               file_ + " is set aside and written anew", file_ + ": " + why);
    return Pass::Failed;
  }
  LX_WARN(kTarget, "The orders to ask for after a run, in " + file_ + ", do not all read (" +
                       named_damage(disk.file_damage) + "); the file is set aside as " + aside.file +
                       " and a new one holds the " + std::to_string(read) + " orders that read and this process's");
  disk.file = !text.empty();
  disk.file_bytes = text.size();
  disk.file_stamp = stamp_of(file_);
  disk.file_damage.clear();
  // The journal's records are in the new file: read again over it they
  // change nothing, so a journal that cannot be removed is no loss.
  if (disk.journal) {
    if (const auto gone = remove_name(journal); !gone) (void)files::sync_folder_of(journal);
    disk.forget_journal();
  }
  return Pass::Done;
}

std::error_code UnsettledOrders::set_journal_aside(UnsettledDisk& disk) {
  // Whole, never cut: the orders that read from it are in the file (or
  // there are none).
  AsideNames aside;
  if (const std::error_code ec = keep_both_aside(file_, false, aside)) return ec;
  if (const std::error_code ec = remove_name(journal_path(file_))) {
    aside.undo();
    return ec;
  }
  (void)files::sync_folder_of(file_);
  LX_WARN(kTarget, "The journal of the orders to ask for after a run, " + journal_path(file_) + ", does not all read (" +
                       named_damage(disk.all_journal_damage()) + "); it is set aside as " + aside.file +
                       ".journal, and the orders that read from it are in " + file_);
  disk.forget_journal();
  return {};
}

std::error_code UnsettledOrders::fold_journal(UnsettledDisk& disk) {
  const std::string journal = journal_path(file_);
  std::vector<UnsettledOrder> orders = disk.ledger.by_age();
  const std::size_t held = orders.size();
  const std::string text = fitted_text(orders, file_);
  if (auto ec = io_.write(file_, text)) return ec;
  if (orders.size() != held) disk.ledger.assign(std::move(orders));
  disk.file = true;
  disk.file_bytes = text.size();
  disk.file_stamp = stamp_of(file_);
  if (disk.journal && disk.journal_damaged()) {
    if (auto ec = set_journal_aside(disk)) return ec;
  } else if (disk.journal) {
    // The journal's records are in the file now: read again over it they
    // would change nothing, so a journal left as it was is no fault.
    const std::string id = new_id();
    const std::string head = journal_head(id);
    bool headed = false;
    if (auto ec = reset_journal(journal, head, headed)) return ec;
    disk.journal_id = headed ? id : std::string();
    disk.journal_bytes = headed ? head.size() : 0;
  }
  disk.journal_damage.clear();
  disk.journal_tail_damage.clear();
  disk.journal_cut = false;
  return {};
}

UnsettledOrders::Pass UnsettledOrders::write_pass(const std::vector<Change>& changes, bool fold_now) {
  bool appended = false;
  const Pass pass = locked_pass(changes, fold_now, appended);
  if (!appended) return pass;
  const std::string journal = journal_path(file_);
  if (const auto ec = io_.sync(journal)) {
    // Not known to be on the disk: the changes stay to be written, and the
    // next pass writes the file whole (a flush that failed once may say the
    // next one is done without the data on the disk). Until then the disk
    // is taken to lack them, whatever a read of it finds.
    unsynced_ = true;
    {
      std::lock_guard g(mu_);
      for (const auto& c : changes) not_durable_.insert(Key{c.order.exchange, c.order.client_order_id});
    }
    tell_fault("Cannot write " + journal + " to the disk (" + ec.message() + ")" + kKeptMeanwhile,
               file_ + " is written again", journal + ": " + ec.message());
    return Pass::Failed;
  }
  clear_fault();
  return pass;
}

files::PathLock UnsettledOrders::lock_file(std::optional<Clock::time_point> until, std::string& why) {
  // A name that is not a file in the lock file's place (a named pipe, say)
  // is set aside, as one in the file's place is: nobody holds a lock on it.
  const std::string path = file_ + ".lock";
  files::PathLock lock = files::PathLock::take(path, O_RDWR | O_CREAT, 0600, until);
  if (lock.state() == files::PathLock::State::NotAFile && set_non_file_aside(path, why))
    lock = files::PathLock::take(path, O_RDWR | O_CREAT, 0600, until);
  return lock;
}

UnsettledOrders::Pass UnsettledOrders::take_file_lock(files::PathLock& lock) {
  const std::string lock_path = file_ + ".lock";
  std::string not_a_file;
  lock = lock_file(std::nullopt, not_a_file);
  if (lock.state() == files::PathLock::State::Busy) {
    const auto now = Clock::now();
    if (!busy_since_) busy_since_ = now;
    {
      std::lock_guard g(mu_);
      cause_ = "the lock file " + lock_path + " is held by another process";
    }
    if (now - *busy_since_ >= io_.lock_warn_after)
      tell_fault("The lock file " + lock_path + " has been held by another process for more than " +
                     lx_core::utils::time::seconds_text(io_.lock_warn_after) + ": the orders whose end is not confirmed are kept in " +
                     "memory and written to " + file_ + " once it is let go",
                 "The lock file " + lock_path + " is free again: " + file_ + " is up to date",
                 "the lock file " + lock_path + " is held by another process");
    return Pass::Busy;
  }
  busy_since_.reset();
  if (lock.held()) return Pass::Done;
  const std::string why = lock.state() == files::PathLock::State::Unsupported
                              ? std::string("the file system keeps no locks")
                              : lock.error().message();
  tell_fault((not_a_file.empty() ? "Cannot open the lock file " + lock_path + " (" + why + ")" : not_a_file) +
                 kKeptMeanwhile,
             "The lock file " + lock_path + " opens again: " + file_ + " is up to date",
             "the lock file " + lock_path + ": " + why);
  return Pass::Failed;
}

std::vector<UnsettledChange> UnsettledOrders::records_for(const std::vector<Change>& changes,
                                                          const UnsettledDisk& disk, bool owned) const {
  // An entry another process's going run follows is left as it is.
  std::map<std::string, bool> lives;
  const auto foreign = [&](const UnsettledOrder& o) {
    if (o.owner.empty() || o.owner == owner_id_) return false;
    const auto [it, added] = lives.try_emplace(o.owner, false);
    if (added) it->second = owner_lives(o.owner);
    return it->second;
  };
  // One record each (a change holds one order, and a pass one change of
  // each), where it changes the order as it stands.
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
  return records;
}

UnsettledOrders::Pass UnsettledOrders::fault_writing(UnsettledDisk& disk, const std::string& path,
                                                     const std::error_code& ec) {
  // What a write that failed left on the disk is not known to be durable:
  // the next pass reads it all again and writes the file whole. One fault
  // of the system is one warning, whichever of the files met it.
  disk = UnsettledDisk{};
  unsynced_ = true;
  tell_fault("Cannot write " + file_ + " (" + ec.message() + ")" + kKeptMeanwhile, file_ + " is written again",
             path + ": " + ec.message());
  return Pass::Failed;
}

UnsettledOrders::Pass UnsettledOrders::write_whole(UnsettledDisk& disk, const std::vector<UnsettledChange>& records,
                                                   std::size_t& dropped) {
  const std::size_t read = disk.ledger.size();
  // What this process holds and a damaged file lost is put back, in the
  // order it was kept.
  if (!disk.file_damage.empty()) put_back_held(disk, true);
  for (const auto& r : records) dropped += disk.ledger.apply(r);
  if (!disk.file_damage.empty()) {
    if (const Pass replaced = replace_damaged_file(disk, read); replaced != Pass::Done) return replaced;
  } else if (!disk.ledger.empty()) {
    if (const auto ec = fold_journal(disk)) return fault_writing(disk, file_, ec);
  }
  unsynced_ = false;
  return Pass::Done;
}

UnsettledOrders::Pass UnsettledOrders::append_records(UnsettledDisk& disk, const std::vector<UnsettledChange>& records,
                                                      std::size_t& dropped) {
  const std::string journal = journal_path(file_);
  std::string text = journal_text(records);
  if (disk.journal_cut) {
    // A record cut short by a kill in the middle of an append (no append
    // is being made while the lock is held) is cut off before more is
    // appended after it; every record before it reads.
    if (::truncate(journal.c_str(), static_cast<off_t>(disk.journal_bytes)) != 0)
      return fault_writing(disk, journal, {errno, std::generic_category()});
    tell_damage(journal_damage_told_, "The journal of the orders to ask for after a run, " + journal +
                                          ", ends in a record cut short at byte " +
                                          std::to_string(disk.journal_bytes) + " (an append a kill ended): it is cut off");
    disk.journal_cut = false;
  }
  // A journal that cannot take the records is folded first (all it holds
  // is durable already).
  if (disk.journal_bytes + text.size() + kRecordHead + 64 > kMaxJournalBytes) {
    if (const auto ec = fold_journal(disk)) return fault_writing(disk, file_, ec);
  }
  // An empty journal is begun with its name.
  std::string id;
  if (disk.journal_bytes == 0) {
    id = new_id();
    text.insert(0, journal_head(id));
  }
  const bool begun = !exists(journal);
  if (const auto ec = io_.append(journal, text)) return fault_writing(disk, journal, ec);
  // A journal begun has its name made durable with the records in it.
  if (begun) {
    if (const auto ec = files::sync_folder_of(journal)) return fault_writing(disk, journal, ec);
  }
  disk.journal = true;
  if (!id.empty()) disk.journal_id = id;
  disk.journal_bytes += text.size();
  for (const auto& r : records) dropped += disk.ledger.apply(r);
  return Pass::Done;
}

UnsettledOrders::Pass UnsettledOrders::remove_emptied(UnsettledDisk& disk) {
  // Every record is durable in the journal, so the file goes first: a
  // journal left alone by a kill reads as no order.
  if (disk.file || disk.journal) {
    const std::string journal = journal_path(file_);
    std::error_code ec;
    if (disk.journal && disk.journal_damaged()) ec = set_journal_aside(disk);
    if (!ec) ec = remove_name(file_);
    if (!ec) ec = remove_name(journal);
    if (!ec) ec = files::sync_folder_of(file_);
    if (ec) return fault_writing(disk, file_, ec);
  }
  disk = UnsettledDisk{};
  return Pass::Done;
}

UnsettledOrders::Pass UnsettledOrders::locked_pass(const std::vector<Change>& changes, bool fold_now, bool& appended) {
  files::PathLock lock;
  if (const Pass taken = take_file_lock(lock); taken != Pass::Done) return taken;
  // The lock file goes with the file: none is left where neither the file
  // nor its journal is (whatever this pass could write).
  struct LockFileTidy {
    files::PathLock& lock;
    const std::string& file;
    ~LockFileTidy() {
      if (!exists(file) && !exists(journal_path(file))) lock.remove();
    }
  } tidy{lock, file_};
  if (!disk_) disk_ = std::make_unique<UnsettledDisk>();
  UnsettledDisk& disk = *disk_;
  if (const Pass caught = catch_up(disk); caught != Pass::Done) return caught;
  // Entries this store's going runs follow carry its id once its lock is
  // held; while the lock file cannot be had (a fault of the system) they
  // are written without it, as anyone's, rather than not at all.
  bool owned = false;
  if (std::any_of(changes.begin(), changes.end(), [&](const Change& c) { return c.order.owner == owner_id_; })) {
    const Pass own = hold_owner_lock();
    if (own == Pass::Busy) return Pass::Busy;
    owned = own == Pass::Done;
  }
  const std::vector<UnsettledChange> records = records_for(changes, disk, owned);
  // The file is written whole (and the journal emptied, or set aside) where
  // there is none yet (a journal is never the only thing on the disk, so a
  // pass reads only what was appended since it last looked), where it does
  // not all read, where the journal does not all read or is of an earlier
  // version, and where a write of this store's failed.
  const bool old_journal = disk.journal && disk.journal_id.empty() && disk.journal_bytes > 0;
  const bool whole = !disk.file_damage.empty() || disk.journal_damaged() || old_journal || unsynced_ ||
                     (!disk.file && !records.empty());
  std::size_t dropped = 0;
  if (whole || !records.empty()) {
    const Pass wrote = whole ? write_whole(disk, records, dropped) : append_records(disk, records, dropped);
    if (wrote != Pass::Done) return wrote;
    appended = !whole;
  }
  if (dropped > 0)
    LX_WARN(kTarget, file_ + " holds too many orders: the " + std::to_string(dropped) +
                         " oldest are no longer asked for by a later run");
  const bool emptied = disk.ledger.empty() && (disk.file || disk.journal);
  if (disk.ledger.empty()) {
    if (const Pass removed = remove_emptied(disk); removed != Pass::Done) return removed;
  } else if (disk.journal_bytes > (fold_now ? head_bytes(disk) : std::max(disk.file_bytes, io_.fold_floor))) {
    if (const auto failed = fold_journal(disk)) {
      // The changes are in the journal: the fold is tried again with the
      // next pass.
      disk = UnsettledDisk{};
      unsynced_ = true;
      tell_fault("Cannot write " + file_ + " (" + failed.message() + "): the orders whose end is not confirmed are "
                     "in " + journal_path(file_) + " meanwhile",
                 file_ + " is written again", file_ + ": " + failed.message());
      return Pass::Done;
    }
  }
  // An append's fault ends once it is synced.
  if (!appended) clear_fault();
  if (!swept_ || emptied) sweep_owners();
  return Pass::Done;
}

UnsettledOrders::Pass UnsettledOrders::hold_owner_lock() {
  if (owner_lock_) return Pass::Done;
  auto lock = std::make_shared<files::PathLock>(files::PathLock::take(owner_path(file_, owner_id_), O_RDWR | O_CREAT));
  if (lock->held()) {
    owner_lock_ = std::move(lock);
    return Pass::Done;
  }
  return lock->state() == files::PathLock::State::Busy ? Pass::Busy : Pass::Failed;
}

bool UnsettledOrders::owner_lives(const std::string& owner) const {
  // Opened without waiting: a named pipe in an owner file's place would
  // hold the run starting, and the writer, until something opened it to
  // write. No owner file, or a name there that is not a file (which no
  // store locks): its process has ended. One that cannot be opened is taken
  // as held: nothing is taken from a process that may live.
  const files::RegularFile opened = files::open_regular(owner_path(file_, owner), O_RDONLY);
  if (opened.state != files::RegularFile::State::Open)
    return opened.state == files::RegularFile::State::Failed;
  const int fd = opened.fd;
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
    files::PathLock lock = files::PathLock::take(file, O_RDWR);
    if (lock.held()) lock.remove();
  }
}

UnsettledOrders::Lack UnsettledOrders::lack_of(const std::map<Key, Change>& pending, const std::set<Key>& not_durable,
                                                const std::set<Key>& reached_disk) const {
  Lack out;
  if (pending.empty()) return out;
  // The disk as a later process reads it (without the lock: the file is
  // replaced whole by a rename, and its successor is on the disk before
  // anything leaves its name). Where it cannot be read, every change not
  // written is named, but the settling of an order whose keeping never
  // reached the disk: there is nothing of it there to tell again.
  UnsettledDisk disk;
  const bool read = !load(file_, io_.read, disk).fault;
  for (const auto& [key, c] : pending) {
    const UnsettledOrder* const on_disk = read && !not_durable.contains(key) ? disk.ledger.find(key) : nullptr;
    if (c.kind == Change::Remove) {
      if (read ? on_disk != nullptr : reached_disk.contains(key)) out.settled.push_back(&c);
    } else if (on_disk == nullptr) {
      out.kept.push_back(&c);
    } else if (c.order.end_filled && on_disk->end_filled != c.order.end_filled) {
      out.told.push_back(&c);
    }
  }
  return out;
}

std::size_t UnsettledOrders::not_on_disk(const std::vector<UnsettledOrder>& orders) const {
  std::map<Key, Change> pending;
  std::set<Key> not_durable, reached_disk, alone;
  {
    std::lock_guard g(mu_);
    for (const auto& o : orders) {
      const Key key{o.exchange, o.client_order_id};
      if (const auto it = held_.find(key); it != held_.end() && !it->second.written) alone.insert(key);
      if (const auto it = pending_.find(key); it != pending_.end()) pending.insert(*it);
    }
    not_durable = not_durable_;
    reached_disk = reached_disk_;
  }
  const Lack lack = lack_of(pending, not_durable, reached_disk);
  std::size_t n = alone.size();
  for (const Change* c : lack.kept)
    if (!alone.contains(Key{c->order.exchange, c->order.client_order_id})) ++n;
  return n;
}

std::string UnsettledOrders::lacking(const std::map<Key, Change>& pending, const std::set<Key>& not_durable,
                                     const std::set<Key>& reached_disk, const std::string& cause) const {
  Lack lack = lack_of(pending, not_durable, reached_disk);
  auto& [kept, told, settled] = lack;
  const auto ids = [](std::vector<const Change*>& changes) {
    std::sort(changes.begin(), changes.end(), [](const Change* a, const Change* b) { return a->since < b->since; });
    std::string out;
    for (std::size_t i = 0; i < changes.size() && i < kNamedOrders; ++i)
      out += (i ? ", " : "") + shown_id(changes[i]->order.client_order_id) + " on " +
             std::string(lx_core::serde::enum_text(changes[i]->order.exchange));
    if (changes.size() > kNamedOrders) out += " and " + std::to_string(changes.size() - kNamedOrders) + " more";
    return out;
  };
  std::vector<std::string> parts;
  if (!kept.empty()) parts.push_back(std::to_string(kept.size()) + " order(s) whose end is not confirmed (" + ids(kept) + ")");
  if (!told.empty())
    parts.push_back("the end told of " + std::to_string(told.size()) + " order(s) kept (" + ids(told) +
                    "; a later run may tell it again)");
  if (!settled.empty())
    parts.push_back("the settling of " + std::to_string(settled.size()) + " order(s) whose end was told (" +
                    ids(settled) + "; a later run tells it again)");
  if (parts.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  out += " could not be written to " + file_;
  if (!cause.empty()) out += " (" + cause + ")";
  return out;
}

std::string UnsettledOrders::unwritten() const {
  std::map<Key, Change> pending;
  std::set<Key> not_durable, reached_disk;
  std::string cause;
  {
    std::lock_guard g(mu_);
    pending = pending_;
    not_durable = not_durable_;
    reached_disk = reached_disk_;
    cause = cause_;
  }
  return lacking(pending, not_durable, reached_disk, cause);
}

bool UnsettledOrders::journal_shrank() const {
  // Only where this store's last look at the journal found records in it.
  if (!disk_ || !disk_->journal || disk_->journal_bytes <= head_bytes(*disk_)) return false;
  struct stat st {};
  if (::lstat(journal_path(file_).c_str(), &st) != 0) return errno == ENOENT;
  return static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) < disk_->journal_bytes;
}

void UnsettledOrders::wait_for_changes(std::unique_lock<std::mutex>& lk) {
  writer_idle_ = true;
  while (!wake_.wait_for(lk, kJournalLook, [&] { return closing_ || !pending_.empty(); })) {
    if (!journal_shrank()) continue;
    // A pass finds what the journal lost of this process's records, and
    // they are written again with the next.
    writer_idle_ = false;
    lk.unlock();
    (void)write_pass({}, false);
    lk.lock();
    writer_idle_ = true;
  }
  writer_idle_ = false;
  // The rest of a burst joins this change in one append, unless someone
  // waits for it (a stop).
  if (!closing_) wake_.wait_for(lk, kGather, [&] { return closing_ || flushing_ > 0; });
}

std::vector<UnsettledOrders::Change> UnsettledOrders::next_changes_locked() const {
  std::vector<Change> changes;
  changes.reserve(pending_.size());
  for (const auto& [_, c] : pending_) changes.push_back(c);
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.since < b.since; });
  if (changes.size() > kMaxPassChanges) changes.resize(kMaxPassChanges);
  return changes;
}

void UnsettledOrders::written_locked(const std::vector<Change>& changes) {
  ++passes_written_;
  // What changed again meanwhile goes with the next pass.
  for (const auto& c : changes) {
    const Key key{c.order.exchange, c.order.client_order_id};
    const auto it = pending_.find(key);
    if (it != pending_.end() && it->second.seq == c.seq) pending_.erase(it);
    not_durable_.erase(key);
    if (c.kind == Change::Remove)
      reached_disk_.erase(key);
    else
      reached_disk_.insert(key);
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
        if (!std::exchange(folded, true) && disk_ && disk_->journal_bytes > head_bytes(*disk_)) {
          lk.unlock();
          (void)write_pass({}, true);
          lk.lock();
          continue;
        }
        return;
      }
      wait_for_changes(lk);
      continue;
    }
    const std::vector<Change> changes = next_changes_locked();
    const bool closing = closing_;
    lk.unlock();
    const Pass pass = write_pass(changes, false);
    lk.lock();
    if (pass == Pass::Done) {
      written_locked(changes);
      delay = kFirstRetry;
      busy_delay = kFirstBusyRetry;
      continue;
    }
    if (closing) {
      // A store closing waits a little for another process's lock, not for
      // a fault of the system, nor for changes the disk does not lack (a
      // run's stop marking entries as no longer its process's: they are
      // anyone's once it has ended).
      const bool first = !give_up;
      if (first) give_up = Clock::now() + kCloseWait;
      if (pass != Pass::Busy || Clock::now() >= *give_up || first) {
        const std::map<Key, Change> pending = pending_;
        const std::set<Key> not_durable = not_durable_;
        const std::set<Key> reached_disk = reached_disk_;
        const std::string cause = cause_;
        lk.unlock();
        const std::string lost = lacking(pending, not_durable, reached_disk, cause);
        lk.lock();
        if (!lost.empty() && pass == Pass::Busy && Clock::now() < *give_up) {
          wake_.wait_for(lk, busy_delay, [&] { return closing_ && !closing; });
          continue;
        }
        pending_.clear();
        written_cv_.notify_all();
        lk.unlock();
        if (!lost.empty()) LX_WARN(kTarget, "As the process ends, " + lost + "; a later process does not know of them");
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

namespace {

// How long a run starting waits for the file's lock to read the file under
// it (held by another process for an append, most often: a moment).
constexpr std::chrono::seconds kAdoptLockWait{2};

}  // namespace

DiskRead UnsettledOrders::load_for_adopt(UnsettledDisk& disk, bool wait, bool& locked) {
  // Under the lock, so that no other process's write is met half made; a
  // name that is not a file in the place of the file or its journal is set
  // aside. Where the lock cannot be had, the two are read without it: a
  // file leaves its name only once its successor is on the disk, so a
  // reader of the two finds every order, but may find one another process
  // settled a moment ago (or miss one appended as it read).
  std::string not_a_file;
  files::PathLock lock =
      lock_file(wait ? std::optional<Clock::time_point>(Clock::now() + kAdoptLockWait) : std::nullopt, not_a_file);
  locked = lock.held();
  for (int tries = 0;; ++tries) {
    const DiskRead loaded = load(file_, io_.read, disk);
    std::string why;
    if (lock.held() && loaded.fault == files::not_a_file() && tries < 2 && set_non_file_aside(loaded.path, why))
      continue;
    if (lock.held() && !exists(file_) && !exists(journal_path(file_))) lock.remove();
    return loaded;
  }
}

UnsettledOrders::FileSeen UnsettledOrders::see_file(bool wait) {
  FileSeen seen;
  UnsettledDisk disk;
  const DiskRead loaded = load_for_adopt(disk, wait, seen.locked);
  if ((seen.fault = loaded.fault)) {
    seen.fault_text = (loaded.path == file_ ? std::string() : loaded.path + ": ") + seen.fault.message();
    return seen;
  }
  seen.orders = disk.ledger.by_age();
  seen.file_damage = disk.file_damage;
  seen.journal_damage = disk.all_journal_damage();
  for (const auto& o : seen.orders)
    if (!o.owner.empty() && o.owner != owner_id_ && !seen.living.contains(o.owner) && owner_lives(o.owner))
      seen.living.insert(o.owner);
  return seen;
}

UnsettledOrders::FileSeen UnsettledOrders::see_file_with_changes(std::unique_lock<std::mutex>& g) {
  // The file and journal are read without the store's mutex, which the
  // callers of keep and settle take. What the writer has written and what
  // it still holds as changes are seen together where no pass of the
  // writer ended between the read and the look at the changes (a pass
  // removes what it wrote from them); else they are read again, the last
  // time under the mutex, where the lock is taken only if it comes at once.
  for (int tries = 0; tries < 3; ++tries) {
    const std::uint64_t passes = passes_written_;
    g.unlock();
    FileSeen seen = see_file(true);
    g.lock();
    if (passes_written_ == passes) return seen;
  }
  return see_file(false);
}

void UnsettledOrders::tell_unreadable_locked(const FileSeen& seen) {
  if (seen.fault && seen.fault_text != damage_told_)
    LX_WARN(kTarget, "Cannot read " + file_ + " (" + seen.fault_text +
                         "): the orders an earlier run left in it are not asked for by this trader");
  damage_told_ = seen.fault ? seen.fault_text : std::string();
}

void UnsettledOrders::take_over_locked(UnsettledOrder order, const std::string& written_owner, const Owner& owner,
                                       std::vector<UnsettledOrder>& out) {
  // Written anew where its entry does not carry the owner it now has.
  const std::string tag = running(owner) ? owner_id_ : std::string();
  order.owner.clear();
  if (written_owner != tag) {
    UnsettledOrder tagged = order;
    tagged.owner = tag;
    record(Change::Put, tagged);
  }
  held_[Key{order.exchange, order.client_order_id}] = Held{order, owner, ++held_seq_};
  out.push_back(std::move(order));
}

std::set<UnsettledOrders::Key> UnsettledOrders::take_from_file_locked(FileSeen& seen, const Owner& owner,
                                                                      std::vector<UnsettledOrder>& out) {
  std::set<Key> in_file;
  for (auto& o : seen.orders) {
    Key key{o.exchange, o.client_order_id};
    const auto change = pending_.find(key);
    // Settled here, and not written yet.
    if (change != pending_.end() && change->second.kind == Change::Remove) continue;
    in_file.insert(key);
    reached_disk_.insert(key);
    // Another process's going run follows it.
    if (seen.living.contains(o.owner)) continue;
    const auto it = held_.find(key);
    if (it != held_.end() && running(it->second.owner)) continue;
    // What this process changed and has not written yet is the newer.
    const std::string written_owner = o.owner;
    if (it != held_.end() && change != pending_.end()) o = it->second.order;
    take_over_locked(std::move(o), written_owner, owner, out);
  }
  return in_file;
}

void UnsettledOrders::take_back_held_locked(const FileSeen& seen, const std::set<Key>& in_file, const Owner& owner,
                                            std::vector<UnsettledOrder>& out) {
  // Orders held here that the file lacks: settled by another process since,
  // unless this process kept them and has not written them yet, or they are
  // this process's alone (their entries cannot be written). Only a read
  // under the lock tells that for certain: read without it, the file may
  // lack one another process settled a moment ago or one appended as it
  // read, so the order is followed again and left on the disk as it is;
  // where the file could not be read, this process's record is all there
  // is, and it is written again.
  const bool settled_read = !seen.fault && seen.locked;
  for (auto it = held_.begin(); it != held_.end();) {
    const Key key = it->first;
    if (in_file.contains(key) || running(it->second.owner)) {
      ++it;
      continue;
    }
    const auto change = pending_.find(key);
    const bool unwritten_put = change != pending_.end() && change->second.kind == Change::Put;
    if (settled_read && it->second.written && !unwritten_put) {
      it = held_.erase(it);
      continue;
    }
    const bool written = it->second.written;
    const bool rewrite = written && (seen.fault || unwritten_put);
    const std::string written_owner = change != pending_.end() ? change->second.order.owner : std::string();
    UnsettledOrder o = it->second.order;
    ++it;
    if (rewrite) {
      take_over_locked(std::move(o), written_owner, owner, out);
    } else {
      held_[key] = Held{o, owner, ++held_seq_, written};
      out.push_back(std::move(o));
    }
  }
}

void UnsettledOrders::tell_file_damage(const FileSeen& seen) {
  // A record cut short at the journal's end may be an append being made:
  // the writer, which holds the lock, tells that.
  if (!seen.file_damage.empty())
    tell_damage(damage_told_file_, file_damage_line(file_, seen.file_damage, seen.orders.size()) +
                                       ", and the next write sets the file aside");
  if (!seen.journal_damage.empty())
    tell_damage(journal_damage_told_, journal_damage_line(journal_path(file_), seen.journal_damage));
}

std::vector<UnsettledOrder> UnsettledOrders::adopt(const Owner& owner) {
  std::vector<UnsettledOrder> out;
  std::unique_lock g(mu_);
  FileSeen seen = see_file_with_changes(g);
  tell_unreadable_locked(seen);
  const std::set<Key> in_file = take_from_file_locked(seen, owner, out);
  take_back_held_locked(seen, in_file, owner, out);
  g.unlock();
  tell_file_damage(seen);
  return out;
}

bool UnsettledOrders::keep_locked(const Owner& owner, UnsettledOrder order, const Fitted& fitted) {
  order.owner.clear();
  if (fitted.written) {
    UnsettledOrder tagged = order;
    if (running(owner)) tagged.owner = owner_id_;
    record(Change::Put, tagged);
  }
  Key key{order.exchange, order.client_order_id};
  // What does not fit in its entry is told once per order: as it is kept
  // first, or as its exchange order id comes.
  const auto it = held_.find(key);
  const bool told_before = it != held_.end() && it->second.fit_told;
  const bool tell = !fitted.warning.empty() && !told_before;
  held_[std::move(key)] = Held{std::move(order), owner, ++held_seq_, fitted.written, told_before || tell};
  if (held_.size() > kMaxUnsettled)
    held_.erase(std::min_element(held_.begin(), held_.end(),
                                 [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
  return tell;
}

void UnsettledOrders::keep(const Owner& owner, UnsettledOrder order) {
  const Fitted fitted = fit_entry(order);
  bool tell;
  {
    std::lock_guard g(mu_);
    tell = keep_locked(owner, std::move(order), fitted);
  }
  if (tell) LX_WARN(kTarget, fitted.warning);
}

bool UnsettledOrders::keep_new(const Owner& owner, UnsettledOrder order) {
  const Fitted fitted = fit_entry(order);
  bool tell;
  {
    std::lock_guard g(mu_);
    if (held_.contains(Key{order.exchange, order.client_order_id})) return false;
    tell = keep_locked(owner, std::move(order), fitted);
  }
  if (tell) LX_WARN(kTarget, fitted.warning);
  return true;
}

void UnsettledOrders::keep_all(const Owner& owner, std::vector<UnsettledOrder> orders) {
  if (orders.empty()) return;
  std::vector<Fitted> fitted;
  fitted.reserve(orders.size());
  for (auto& o : orders) fitted.push_back(fit_entry(o));
  std::vector<const std::string*> tell;
  {
    std::lock_guard g(mu_);
    for (std::size_t i = 0; i < orders.size(); ++i)
      if (keep_locked(owner, std::move(orders[i]), fitted[i])) tell.push_back(&fitted[i].warning);
  }
  for (const std::string* line : tell) LX_WARN(kTarget, *line);
}

void UnsettledOrders::placed(entities::Exchange exchange, const std::string& client_order_id,
                             const std::string& exchange_order_id) {
  // Only an exchange order id too long for an entry changes anything here
  // (a later run asks for a kept order by its client order id): it is told
  // now, not first as the run stops.
  const bool plain = std::none_of(exchange_order_id.begin(), exchange_order_id.end(),
                                  [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
  if (exchange_order_id.size() <= kMaxUnsettledText &&
      (plain || lx_core::fmt::lossy_utf8(exchange_order_id) == exchange_order_id))
    return;
  std::string warning;
  {
    std::lock_guard g(mu_);
    const auto it = held_.find(Key{exchange, client_order_id});
    if (it == held_.end() || !it->second.written || it->second.fit_told) return;
    UnsettledOrder order = it->second.order;
    order.exchange_order_id = exchange_order_id;
    warning = fit_entry(order).warning;
    it->second.fit_told = !warning.empty();
  }
  if (!warning.empty()) LX_WARN(kTarget, warning);
}

void UnsettledOrders::mark_run(const Owner& owner) {
  std::lock_guard g(mu_);
  const std::string tag = running(owner) ? owner_id_ : std::string();
  for (const auto& [_, h] : held_) {
    if (!h.written || h.owner.lock() != owner) continue;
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
  if (it->second.written) record(Change::Amend, it->second.order);
}

void UnsettledOrders::settle_locked(HeldMap::iterator it) {
  if (it == held_.end()) return;
  const UnsettledOrder order = std::move(it->second.order);
  const bool written = it->second.written;
  held_.erase(it);
  if (written) record(Change::Remove, order);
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
