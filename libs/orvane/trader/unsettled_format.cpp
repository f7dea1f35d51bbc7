// The unsettled file's and its journal's text: what an entry and a record
// hold, how each is read (what does not read skipped, and named), and the
// plain reads and writes of the two on the disk.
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

using namespace unsettled_detail;

namespace unsettled_detail {

namespace entities = lx_core::domain::exchanges::entities;
namespace json = boost::json;
namespace files = lx_core::utils::files;


lx_core::Error bad(std::size_t entry, const std::string& what) {
  return lx_core::Error("entry " + std::to_string(entry + 1) + ": " + what);
}

lx_core::Res<std::string> text_of(const json::object& o, std::string_view key, std::size_t entry, bool may_be_empty) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a text"));
  const auto& s = v->get_string();
  if (s.size() > kMaxUnsettledText) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is too long"));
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
// hexadecimal digits, nothing else. A journal's id is one too.
bool owner_id_reads(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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

std::uint32_t crc_of(std::string_view text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

// An entry's checksum: the CRC-32 of its text as the writer writes it
// (entry_json, serialized), which a reader makes again from what it read.
std::uint32_t entry_check(const UnsettledOrder& o) { return crc_of(json::serialize(entry_json(o))); }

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
  // An entry of a file written before entries had a checksum has none.
  if (const auto* check = o.if_contains("check")) {
    if (!check->is_string() || check->get_string().size() != 8)
      return lx_core::err(bad(i, "\"check\" is not a checksum"));
    std::uint32_t want = 0;
    for (const char c : check->get_string()) {
      const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (!digit) return lx_core::err(bad(i, "\"check\" is not a checksum"));
      want = (want << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (entry_check(out) != want) return lx_core::err(bad(i, "its checksum does not match (a byte of it changed)"));
  }
  return out;
}

std::string bytes_text(std::size_t from, std::size_t to) {
  return "bytes " + std::to_string(from) + " to " + std::to_string(to);
}

// Whether the text between entries holds only what a list puts there.
bool only_separators(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '[' || c == ']' || c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
  });
}

// A text that is not a whole JSON list, read entry by entry: each object
// that reads as an entry is taken, and each stretch between them that
// holds more than a list's separators is named as not read.
void read_entry_by_entry(std::string_view text, const std::string& why, UnsettledRead& out) {
  json::parser parser;
  std::size_t at = 0;         // where the next object is looked for
  std::size_t unread = 0;     // where the text not taken yet begins
  std::size_t objects = 0;
  const auto stretch = [&](std::size_t to) {
    if (to > unread && !only_separators(text.substr(unread, to - unread)))
      out.skipped.push_back(bytes_text(unread, to) + " (" + why + ")");
  };
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    if (out.orders.size() == kMaxUnsettled) {
      out.skipped.push_back(bytes_text(open, text.size()) + ": past the " + std::to_string(kMaxUnsettled) +
                            " orders the file holds");
      unread = text.size();
      break;
    }
    // An entry is far shorter than a journal record can be.
    const std::size_t window = std::min(text.size() - open, kMaxJournalRecord);
    parser.reset();
    std::error_code ec;
    const std::size_t used = parser.write_some(text.data() + open, window, ec);
    if (ec) {
      at = open + 1;
      continue;
    }
    const json::value v = parser.release();
    stretch(open);
    auto order = entry_of(v, objects++);
    if (order)
      out.orders.push_back(std::move(order).value());
    else
      out.skipped.push_back(order.error().to_string() + " (" + bytes_text(open, open + used) + ")");
    at = unread = open + used;
  }
  stretch(text.size());
  if (out.skipped.empty()) out.skipped.push_back(why);
}

}  // namespace unsettled_detail

UnsettledRead parse_unsettled(std::string_view text) {
  UnsettledRead out;
  std::string past;
  if (text.size() > kMaxUnsettledBytes) {
    past = "bytes past " + std::to_string(kMaxUnsettledBytes) + ": the file is larger than it can be";
    text = text.substr(0, kMaxUnsettledBytes);
  }
  std::error_code ec;
  const json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !root.is_array()) {
    read_entry_by_entry(text, ec ? "not JSON: " + ec.message() : std::string("not a list"), out);
  } else {
    const auto& list = root.get_array();
    out.orders.reserve(std::min(list.size(), kMaxUnsettled));
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (out.orders.size() == kMaxUnsettled) {
        out.skipped.push_back("entries " + std::to_string(i + 1) + " to " + std::to_string(list.size()) +
                              ": past the " + std::to_string(kMaxUnsettled) + " orders the file holds");
        break;
      }
      auto order = entry_of(list[i], i);
      if (order)
        out.orders.push_back(std::move(order).value());
      else
        out.skipped.push_back(order.error().to_string());
    }
  }
  if (!past.empty()) out.skipped.push_back(std::move(past));
  return out;
}

EntryFit entry_fit(const UnsettledOrder& order) {
  const auto fits = [](std::string_view text, bool may_be_empty) -> std::string {
    if (text.empty()) return may_be_empty ? std::string() : "is empty";
    if (text.size() > kMaxUnsettledText)
      return "is " + std::to_string(text.size()) + " bytes long, more than the " + std::to_string(kMaxUnsettledText) +
             " an entry holds";
    if (lx_core::fmt::lossy_utf8(text) != text) return "is not UTF-8 text";
    return {};
  };
  EntryFit out;
  if (auto why = fits(order.exchange_order_id, true); !why.empty()) out.exchange_id = "its exchange order id " + why;
  if (auto why = fits(order.client_order_id, false); !why.empty()) {
    out.rest = "its client order id " + why;
  } else {
    const std::string pair = order.symbol.to_string();
    if (auto pair_why = fits(pair, false); !pair_why.empty()) {
      out.rest = "its pair " + pair_why;
    } else {
      const auto back = entities::CurrencyPair::from_text(pair);
      if (!back || !(*back == order.symbol)) out.rest = "its pair " + pair + " does not read back";
    }
  }
  return out;
}

namespace unsettled_detail {


bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The value of 8 hexadecimal digits, or none.
std::optional<std::uint32_t> hex8(std::string_view digits) {
  std::uint32_t v = 0;
  for (const char c : digits) {
    if (!hex_digit(c)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

std::string framed(const std::string& payload) {
  char head[kRecordHead + 1];
  std::snprintf(head, sizeof head, "%08zx %08x ", payload.size(), static_cast<unsigned>(crc_of(payload)));
  std::string out(head, kRecordHead);
  out += payload;
  out += '\n';
  return out;
}


Frame frame_at(std::string_view rest, bool text_ends_here) {
  if (rest.size() < kRecordHead) {
    // As much of a head as there is.
    bool head_so_far = true;
    for (std::size_t i = 0; i < rest.size() && head_so_far; ++i)
      head_so_far = i == 8 || i == 17 ? rest[i] == ' ' : hex_digit(rest[i]);
    if (head_so_far && text_ends_here) return {Frame::Cut};
    return {Frame::Broken, 0, "its head does not read"};
  }
  if (rest[8] != ' ' || rest[17] != ' ') return {Frame::Broken, 0, "its head does not read"};
  const auto length = hex8(rest.substr(0, 8));
  const auto crc = hex8(rest.substr(9, 8));
  if (!length || !crc) return {Frame::Broken, 0, "its head does not read"};
  if (*length > kMaxJournalRecord) return {Frame::Broken, 0, "longer than a record can be"};
  if (rest.size() < kRecordHead + *length + 1) {
    // A record being appended holds no line break before its last byte.
    if (text_ends_here && rest.find('\n', kRecordHead) == std::string_view::npos) return {Frame::Cut};
    return {Frame::Broken, 0, "cut short"};
  }
  if (rest[kRecordHead + *length] != '\n' || crc_of(rest.substr(kRecordHead, *length)) != *crc)
    return {Frame::Broken, 0, "its checksum does not match"};
  return {Frame::Whole, *length};
}

// The id a journal's head record names, or none where `payload` is not one.
std::optional<std::string> head_id(std::string_view payload) {
  if (payload.rfind("{\"journal\":", 0) != 0) return std::nullopt;
  std::error_code ec;
  const json::value v = json::parse(json::string_view(payload.data(), payload.size()), ec);
  if (ec || !v.is_object() || v.get_object().size() != 1) return std::nullopt;
  const auto* id = v.get_object().if_contains("journal");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const std::string_view text(id->get_string().data(), id->get_string().size());
  if (!owner_id_reads(text)) return std::nullopt;
  return std::string(text);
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

// The records of `text`, which begins at byte `base` of the journal (a
// record boundary), as parse_journal reads them; `damage_passed` counts
// the stretches named in `damage` that lie before `good` (those after it are
// read again by a later look).
JournalRead read_records(std::string_view text, std::size_t base, std::size_t& damage_passed) {
  JournalRead out;
  damage_passed = 0;
  const std::size_t end = std::min(text.size(), base < kMaxJournalBytes ? kMaxJournalBytes - base : 0);
  const bool text_ends = end == text.size();
  const std::string_view readable = text.substr(0, end);
  std::size_t at = 0;
  std::size_t records = 0;  // whole records met: how a record is named
  while (at < end) {
    const Frame frame = frame_at(readable.substr(at), text_ends);
    if (frame.kind == Frame::Cut) {
      out.cut = true;
      break;
    }
    if (frame.kind == Frame::Broken) {
      // Read on from the next whole record.
      std::size_t next = at + 1;
      while (next < end && frame_at(readable.substr(next), text_ends).kind != Frame::Whole) ++next;
      out.damage.push_back(bytes_text(base + at, base + next) + " (" + frame.why + ")");
      at = next;
      continue;
    }
    const std::string_view payload = readable.substr(at + kRecordHead, frame.length);
    const std::size_t next = at + kRecordHead + frame.length + 1;
    if (auto id = head_id(payload)) {
      // The journal's name where it begins; a head anywhere else is a
      // record that changes nothing.
      if (base + at == 0) out.id = std::move(*id);
    } else {
      auto change = change_of(payload, records);
      if (change)
        out.changes.push_back(std::move(change).value());
      else
        out.damage.push_back("record " + std::to_string(records + 1) + " (" + bytes_text(base + at, base + next) +
                             "): " + change.error().to_string());
    }
    ++records;
    at = out.good = next;
    damage_passed = out.damage.size();
  }
  if (end < text.size())
    out.damage.push_back("bytes past " + std::to_string(kMaxJournalBytes) + " (past the journal's largest size)");
  return out;
}

}  // namespace unsettled_detail

std::string unsettled_text(const std::vector<UnsettledOrder>& orders) {
  // Each entry with its checksum, the last of its members.
  std::string out = "[";
  char check[24];
  for (const auto& o : orders) {
    std::string entry = json::serialize(entry_json(o));
    std::snprintf(check, sizeof check, ",\"check\":\"%08x\"}", static_cast<unsigned>(crc_of(entry)));
    entry.pop_back();
    if (out.size() > 1) out += ',';
    out += entry;
    out += check;
  }
  out += ']';
  return out;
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
    out += framed(json::serialize(record));
  }
  return out;
}

std::string journal_head(const std::string& id) {
  json::object head;
  head["journal"] = id;
  return framed(json::serialize(head));
}

JournalRead parse_journal(std::string_view text) {
  std::size_t passed = 0;
  return read_records(text, 0, passed);
}

namespace unsettled_detail {

// Opens the regular file `path` (never waited on, never through a link)
// into `fd`; -1 and no error where nothing has the name, an error (one
// that is not_a_file() where the name is not a file) where it does not
// open.
std::error_code open_existing(const std::string& path, int flags, int& fd) {
  const files::RegularFile opened = files::open_regular(path, flags);
  fd = opened.fd;
  return opened.state == files::RegularFile::State::Missing ? std::error_code{} : opened.error;
}

}  // namespace unsettled_detail

std::error_code read_unsettled_file(const std::string& file, std::optional<std::string>& text) {
  text.reset();
  int fd = -1;
  if (const auto ec = open_existing(file, O_RDONLY, fd); ec || fd < 0) return ec;
  std::string read;
  const std::error_code ec = files::read_up_to(fd, 0, kMaxUnsettledBytes + 1, read);
  ::close(fd);
  if (!ec) text = std::move(read);
  return ec;
}

namespace {

// The write's fault where the temporary name holds something that is not
// a file (a folder, say): said of that name, not of the file.
class TemporaryNameCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "orvane::unsettled"; }
  std::string message(int) const override { return "its temporary name is taken by something that is not a file"; }
};

std::error_code temporary_name_taken() {
  static const TemporaryNameCategory category;
  return {1, category};
}

}  // namespace

// Into a temporary file only its owner may read, then renamed over the
// file, and the folder made durable. The temporary file is the lock
// holder's alone.
std::error_code write_unsettled_file(const std::string& file, const std::string& text) {
  const std::string temp = file + ".tmp";
  const files::RegularFile opened = files::open_regular(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (opened.state == files::RegularFile::State::NotAFile) return temporary_name_taken();
  if (opened.state != files::RegularFile::State::Open) return opened.error;
  const int fd = opened.fd;
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = {errno, std::generic_category()};
  if (!ec) ec = files::write_all(fd, text);
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (!ec) std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return ec;
  }
  return files::sync_folder_of(file);
}

// At the journal's end; a write that fails part of the way is cut off
// again, so the journal holds all of `records` or none of them.
std::error_code append_unsettled_journal(const std::string& journal, const std::string& records) {
  const files::RegularFile opened = files::open_regular(journal, O_WRONLY | O_CREAT | O_APPEND);
  if (opened.state != files::RegularFile::State::Open) return opened.error;
  const int fd = opened.fd;
  std::error_code ec;
  struct stat st {};
  if (::fstat(fd, &st) != 0) ec = {errno, std::generic_category()};
  if (!ec && (st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) ec = {errno, std::generic_category()};
  std::size_t done = 0;
  if (!ec) ec = files::write_all(fd, records, &done);
  if (ec && done > 0) (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

// A journal gone meanwhile (folded and removed with its file, or set aside)
// has nothing left to sync.
std::error_code sync_unsettled_journal(const std::string& journal) {
  int fd = -1;
  if (const auto ec = open_existing(journal, O_RDONLY, fd); ec || fd < 0) return ec;
  std::error_code ec;
  if (::fdatasync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}


}  // namespace orvane::trader::exchange_trader
