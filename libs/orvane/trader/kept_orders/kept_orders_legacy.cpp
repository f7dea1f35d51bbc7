// Reads the kept orders' earlier file and journal. Numbers keep the text
// they were written with until std::from_chars reads it (correctly
// rounded), so a size that is no short decimal's nearest double reads back
// as the double that was written.
#include "orvane/trader/kept_orders/kept_orders_legacy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <boost/crc.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/describe/enum_table.hpp"

namespace orvane::trader::exchange_trader {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
namespace json = boost::json;

// A JSON value as read, its numbers as their text.
struct Node {
  enum Kind { Null, Bool, Number, String, Object, Array } kind = Null;
  std::string text;  // a string's value, a number's text
  // An object's members in order: keys[i] names values[i] (a vector of
  // pairs would hold Node before it is complete).
  std::vector<std::string> keys;
  std::vector<Node> values;

  // Returns the first match, so with a repeated key the earliest one counts: {"size":1,"size":2}
  // gives the node of 1. The pointer leads into this node's values and lasts only while they stay
  // unchanged.
  const Node* member(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
};

// Builds the Node of one JSON value (arrays are kept without their items:
// nothing read here holds one).
class NodeBuilder {
 public:
  // The builder sets no limits of its own; the length of the text handed to the parser is what
  // bounds a value.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Node root;

  // One builder serves many reads. A read that failed midway leaves open nodes, keys and a partial
  // text behind, and the next value would be attached under them if they stayed.
  void reset() {
    root = {};
    stack_.clear();
    keys_.clear();
    part_.clear();
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open(Node::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(Node::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  // The parser may hand over a string, key or number in pieces. They gather in part_ until the
  // closing call brings the last one.
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return add_part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return scalar(Node::String, s); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return add_part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    // The key waits here until its value is complete. The exchange also empties part_, which the
    // value's own text uses next.
    keys_.push_back(std::exchange(part_, {}));
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) { return add_part(s); }
  // The converted number is dropped and its characters kept, so that quantity_of does the only
  // conversion that counts.
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return scalar(Node::Number, s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return scalar(Node::Number, s); }
  bool on_double(double, json::string_view s, json::error_code&) { return scalar(Node::Number, s); }
  // Only the kind is kept: true and false give the same node.
  bool on_bool(bool, json::error_code&) { return scalar(Node::Bool, {}); }
  bool on_null(json::error_code&) { return scalar(Node::Null, {}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool add_part(json::string_view s) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool open(Node::Kind kind) {
    stack_.push_back(Node{kind, {}, {}});
    return true;
  }
  bool close() {
    // Taken off the stack before attach, which looks at the new top for the parent.
    Node done = std::move(stack_.back());
    stack_.pop_back();
    attach(std::move(done));
    return true;
  }
  bool scalar(Node::Kind kind, json::string_view last) {
    part_.append(last.data(), last.size());
    attach(Node{kind, std::exchange(part_, {}), {}});
    return true;
  }
  // Keys nest as the objects do. In {"put":{"size":1}} keys_ holds "put", "size" when the 1
  // arrives; the 1 takes "size", and the closing inner object then takes "put". Items of an array
  // have no key, so they must leave before keys_ is touched.
  void attach(Node node) {
    if (stack_.empty()) {
      root = std::move(node);
      return;
    }
    Node& parent = stack_.back();
    if (parent.kind != Node::Object) return;
    parent.keys.push_back(std::move(keys_.back()));
    parent.values.push_back(std::move(node));
    keys_.pop_back();
  }

  std::vector<Node> stack_;
  std::vector<std::string> keys_;
  std::string part_;
};

// One JSON value at the start of `text` (at most `limit` bytes of it): its
// Node and the bytes it spans, or none where it does not read.
struct Parsed {
  Node node;
  std::size_t used = 0;
};
class ValueReader {
 public:
  // The handler is reset apart from the parser, as it holds state of its own. A failed read leaves
  // nothing usable, and the next call starts afresh.
  std::optional<Parsed> read(std::string_view text, std::size_t limit) {
    parser_.reset();
    parser_.handler().reset();
    std::error_code ec;
    // The false says that no more input follows, so a value cut off by `limit` is an error and not
    // a pause. Text after a complete value is no error here: the count returned tells the caller
    // where to go on.
    const std::size_t used = parser_.write_some(false, text.data(), std::min(text.size(), limit), ec);
    if (ec) return std::nullopt;
    return Parsed{std::move(parser_.handler().root), used};
  }

 private:
  json::basic_parser<NodeBuilder> parser_{json::parse_options{}};
};

// `n` counts from zero and the message from one: n = 1 with "file entry" gives "file entry 2:
// ...".
std::string bad(const std::string& what, std::size_t n, const std::string& why) {
  return what + " " + std::to_string(n + 1) + ": " + why;
}

// A missing key and a value of another kind get the same reason. The length is counted in bytes
// after JSON escapes are resolved, and `why` is written only on failure.
std::optional<std::string> text_of(const Node& o, std::string_view key, bool may_be_empty, std::string& why) {
  const Node* v = o.member(key);
  const std::string name = "\"" + std::string(key) + "\"";
  if (v == nullptr || v->kind != Node::String) {
    why = name + " is not a text";
  } else if (v->text.size() > kMaxKeptText) {
    why = name + " is too long";
  } else if (!may_be_empty && v->text.empty()) {
    why = name + " is empty";
  } else {
    return v->text;
  }
  return std::nullopt;
}

// Takes the node and not the object, so that the caller can let an absent or null member pass
// before asking for a number.
std::optional<double> quantity_of(const Node* v, std::string_view key, std::string& why) {
  const std::string name = "\"" + std::string(key) + "\"";
  if (v == nullptr || v->kind != Node::Number) {
    why = name + " is not a number";
    return std::nullopt;
  }
  double q = 0.0;
  const char* const end = v->text.data() + v->text.size();
  const auto [ptr, ec] = std::from_chars(v->text.data(), end, q);
  // The whole text must be used up and the value must fit a double: "1e999" is refused as out of
  // range, and so is any quantity below zero. Zero itself passes.
  if (ec != std::errc() || ptr != end || !std::isfinite(q) || q < 0.0) {
    why = name + " is not a finite quantity";
    return std::nullopt;
  }
  return q;
}

// One to 32 digits, lowercase only: "0a1f" reads, "0A1F" does not.
bool owner_id_reads(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<entities::Exchange> market_of(const Node& o, std::string& why) {
  const auto market = text_of(o, "market", false, why);
  if (!market) return std::nullopt;
  const auto exchange = lx_core::serde::enum_parse<entities::Exchange>(*market);
  if (!exchange) why = "unknown market";
  return exchange;
}

std::uint32_t crc_of(std::string_view text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return crc.checksum();
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Exactly eight lowercase digits, which fill the 32 bits without overflow: "0000001f" gives 1 * 16
// + 15 = 31.
std::optional<std::uint32_t> hex8(std::string_view digits) {
  if (digits.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : digits) {
    if (!hex_digit(c)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

// Whether the entry's check holds over `bytes`, the entry as it stands in
// the file: the writer put the check last, over the bytes before it closed
// with "}".
bool check_holds(std::string_view bytes, std::uint32_t want) {
  while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == '\t'))
    bytes.remove_suffix(1);
  // Matched byte for byte, with the comma and without spaces. An entry whose check is spaced
  // differently is not found here, and its check fails.
  constexpr std::string_view kCheck = ",\"check\":\"";
  // For {"size":1,"check":"0a1b2c3d"} the sum runs over {"size":1 and then one added "}", the
  // entry as it stood before the check went in. The last match is taken because the check comes
  // last.
  if (const std::size_t at = bytes.rfind(kCheck); at != std::string_view::npos) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), at);
    crc.process_byte('}');
    return crc.checksum() == want;
  }
  return false;
}

// The entry `o` (`bytes`: its text in the file, where it has a check).
std::optional<KeptOrder> entry_of(const Node& o, std::string_view bytes, std::string& why) {
  // The fields are tested in turn and the first that fails ends the reading, so `why` names one
  // problem even where an entry has several.
  if (o.kind != Node::Object) {
    why = "not an object";
    return std::nullopt;
  }
  KeptOrder out;
  const auto exchange = market_of(o, why);
  if (!exchange) return std::nullopt;
  out.exchange = *exchange;
  const auto pair = text_of(o, "pair", false, why);
  if (!pair) return std::nullopt;
  auto symbol = entities::CurrencyPair::from_text(*pair);
  if (!symbol) {
    why = "the pair does not read";
    return std::nullopt;
  }
  out.symbol = std::move(symbol).value();
  auto client = text_of(o, "client_order_id", false, why);
  if (!client) return std::nullopt;
  out.client_order_id = std::move(*client);
  // The key must be there as a string, but unlike the client order id it may be empty.
  auto exchange_id = text_of(o, "exchange_order_id", true, why);
  if (!exchange_id) return std::nullopt;
  out.exchange_order_id = std::move(*exchange_id);
  const auto size = quantity_of(o.member("size"), "size", why);
  if (!size) return std::nullopt;
  out.size = *size;
  // Absent and null mean the same and leave the field at its default; any other value must be a
  // quantity, or the whole entry is refused.
  if (const Node* f = o.member("end_filled"); f != nullptr && f->kind != Node::Null) {
    const auto filled = quantity_of(f, "end_filled", why);
    if (!filled) return std::nullopt;
    out.end_filled = *filled;
  }
  if (const Node* w = o.member("owner"); w != nullptr && w->kind != Node::Null) {
    if (w->kind != Node::String || !owner_id_reads(w->text)) {
      why = "\"owner\" is not an owner id";
      return std::nullopt;
    }
    out.owner = w->text;
  }
  // An entry without a check is taken as it is. One that has the key must pass, and a null is
  // refused here, unlike for the owner and the filled size.
  if (const Node* check = o.member("check")) {
    const auto want = check->kind == Node::String ? hex8(check->text) : std::nullopt;
    if (!want) {
      why = "\"check\" is not a checksum";
      return std::nullopt;
    }
    if (!check_holds(bytes, *want)) {
      why = "its checksum does not match (a byte of it changed)";
      return std::nullopt;
    }
  }
  return out;
}

// `to` is one past the last byte: "file bytes 0 to 5" names five bytes.
std::string bytes_text(const char* what, std::size_t from, std::size_t to) {
  return std::string(what) + " bytes " + std::to_string(from) + " to " + std::to_string(to);
}

bool only_separators(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '[' || c == ']' || c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
  });
}

// The orders by market and client order id, in the order first put.
class Ledger {
 public:
  // An order put again under the same key replaces the old one in its place. The key copies the id
  // before `o` is moved from.
  void put(KeptOrder o) {
    Key key{o.exchange, o.client_order_id};
    if (const auto it = at_.find(key); it != at_.end()) {
      orders_[it->second] = std::move(o);
      return;
    }
    // The index is the slot the next line adds, so the two lines must keep this order.
    at_.emplace(std::move(key), orders_.size());
    orders_.emplace_back(std::move(o));
  }
  void settle(entities::Exchange exchange, const std::string& id) {
    if (const auto it = at_.find(Key{exchange, id}); it != at_.end()) {
      // The slot is emptied and not erased, since at_ holds indices into orders_ that must stay
      // true. Put A, put B, settle A, put A thus gives B, A: the second A gets a new slot. An
      // unknown id changes nothing.
      orders_[it->second].reset();
      at_.erase(it);
    }
  }
  // Counts the orders still held, not the emptied slots.
  std::size_t size() const { return at_.size(); }
  std::vector<KeptOrder> take() {
    std::vector<KeptOrder> out;
    out.reserve(at_.size());
    for (auto& o : orders_)
      if (o) out.push_back(std::move(*o));
    return out;
  }

 private:
  using Key = std::pair<entities::Exchange, std::string>;
  std::map<Key, std::size_t> at_;
  std::vector<std::optional<KeptOrder>> orders_;
};

// The file's entries, each object that reads as one taken, each stretch
// between them that holds more than a list's separators named.
void read_file(std::string_view text, ValueReader& reader, Ledger& ledger, std::vector<std::string>& skipped) {
  // Kept back until the end, so that the skipped parts are named in the order they stand in the
  // file.
  std::string past;
  if (text.size() > kMaxLegacyFileBytes) {
    past = "file bytes past " + std::to_string(kMaxLegacyFileBytes) + ": larger than the file can be";
    text = text.substr(0, kMaxLegacyFileBytes);
  }
  // `at` is where the next search starts, `unread` the end of the last object that parsed. They
  // part when an opening brace leads to nothing readable.
  std::size_t at = 0, unread = 0, entries = 0;
  const auto stretch = [&](std::size_t to) {
    if (to > unread && !only_separators(text.substr(unread, to - unread)))
      skipped.push_back(bytes_text("file", unread, to) + " (not an entry)");
  };
  while (at < text.size()) {
    // Searching for braces, and not parsing the list as a whole, lets a damaged entry cost only
    // itself.
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    // Tested only once another brace is found, so a full ledger followed by the list's end names
    // nothing.
    if (ledger.size() >= kMaxKeptOrders) {
      skipped.push_back(bytes_text("file", open, text.size()) + ": past the " + std::to_string(kMaxKeptOrders) +
                        " orders the file holds");
      // Keeps the closing stretch call from naming the same bytes again.
      unread = text.size();
      break;
    }
    auto parsed = reader.read(text.substr(open), kMaxLegacyRecord);
    if (!parsed) {
      // Only one byte further, so an intact object that begins inside the unreadable part is still
      // found.
      at = open + 1;
      continue;
    }
    // Must come before `unread` moves past this object, or the gap in front of it would go
    // unnamed.
    stretch(open);
    std::string why;
    const std::string_view bytes = text.substr(open, parsed->used);
    if (auto order = entry_of(parsed->node, bytes, why))
      ledger.put(std::move(*order));
    else
      skipped.push_back(bad("file entry", entries, why) + " (" + bytes_text("file", open, open + parsed->used) + ")");
    // Refused entries count too, so the number in a message is the object's position among those
    // that parsed.
    ++entries;
    at = unread = open + parsed->used;
  }
  stretch(text.size());
  if (!past.empty()) skipped.push_back(std::move(past));
}

// Eight digits, a space, eight digits, a space: 8 + 1 + 8 + 1.
constexpr std::size_t kRecordHead = 18;

struct Frame {
  enum Kind { Whole, Cut, Broken } kind;
  // The JSON's bytes alone, without head or newline; set only for Whole.
  std::size_t length = 0;
  const char* why = "";
};

// What stands at the start of `rest`: a whole record, one the journal's end
// cuts short, or something that is not a record.
Frame frame_at(std::string_view rest, bool ends_here) {
  if (rest.size() < kRecordHead) {
    bool head_so_far = true;
    // Checks the part of a head that is there: "0000001f 9a" has digits at 0 to 7, the space at 8
    // and digits after it, so at the journal's end it counts as cut and not as broken.
    for (std::size_t i = 0; i < rest.size() && head_so_far; ++i)
      head_so_far = i == 8 || i == 17 ? rest[i] == ' ' : hex_digit(rest[i]);
    if (head_so_far && ends_here) return {Frame::Cut};
    return {Frame::Broken, 0, "its head does not read"};
  }
  const auto length = rest[8] == ' ' ? hex8(rest.substr(0, 8)) : std::nullopt;
  const auto crc = rest[17] == ' ' ? hex8(rest.substr(9, 8)) : std::nullopt;
  if (!length || !crc) return {Frame::Broken, 0, "its head does not read"};
  // Tested before the length is used to look further into the text.
  if (*length > kMaxLegacyRecord) return {Frame::Broken, 0, "longer than a record can be"};
  if (rest.size() < kRecordHead + *length + 1) {
    // A newline after the head means that the line was finished, so the record is damaged and not
    // merely cut, even at the journal's end.
    if (ends_here && rest.find('\n', kRecordHead) == std::string_view::npos) return {Frame::Cut};
    return {Frame::Broken, 0, "cut short"};
  }
  // The newline lies outside the checksum and is tested by itself; either failure gets the same
  // reason.
  if (rest[kRecordHead + *length] != '\n' || crc_of(rest.substr(kRecordHead, *length)) != *crc)
    return {Frame::Broken, 0, "its checksum does not match"};
  return {Frame::Whole, *length};
}

// A record's change applied to `ledger`; false (and `why`) where it does
// not read.
bool apply_record(std::string_view payload, ValueReader& reader, Ledger& ledger, std::string& why) {
  auto parsed = reader.read(payload, payload.size());
  // The JSON must fill the payload exactly and hold a single key, which makes the front() calls
  // below valid.
  if (!parsed || parsed->used != payload.size() || parsed->node.kind != Node::Object ||
      parsed->node.keys.size() != 1) {
    why = "not a change";
    return false;
  }
  const std::string& kind = parsed->node.keys.front();
  const Node& body = parsed->node.values.front();
  if (kind == "journal") return true;
  if (kind == "put") {
    // The record's own checksum already covers the entry, so no bytes are passed. An entry with a
    // "check" of its own would therefore fail here.
    auto order = entry_of(body, {}, why);
    if (order) ledger.put(std::move(*order));
    // Still true after the move, which empties the order but not the optional.
    return order.has_value();
  }
  if (kind != "settle" || body.kind != Node::Object) {
    why = "not a change";
    return false;
  }
  const auto exchange = market_of(body, why);
  if (!exchange) return false;
  const auto id = text_of(body, "client_order_id", false, why);
  if (!id) return false;
  ledger.settle(*exchange, *id);
  return true;
}

void read_journal(std::string_view text, ValueReader& reader, Ledger& ledger, std::vector<std::string>& skipped) {
  const std::size_t end = std::min(text.size(), kMaxLegacyJournalBytes);
  // False when the journal runs past the bound: a record split there is then named as broken and
  // not passed over as a cut append.
  const bool ends_here = end == text.size();
  const std::string_view readable = text.substr(0, end);
  std::size_t at = 0, records = 0;
  while (at < end) {
    const Frame frame = frame_at(readable.substr(at), ends_here);
    if (frame.kind == Frame::Cut) break;
    if (frame.kind == Frame::Broken) {
      // Tries each following byte until a whole record with a matching checksum starts there, so
      // one damaged run is named once, however many records it covered.
      std::size_t next = at + 1;
      while (next < end && frame_at(readable.substr(next), ends_here).kind != Frame::Whole) ++next;
      skipped.push_back(bytes_text("journal", at, next) + " (" + frame.why + ")");
      at = next;
      continue;
    }
    // A 15-byte payload such as {"journal":"a"} makes a record of 18 + 15 + 1 = 34 bytes.
    const std::size_t next = at + kRecordHead + frame.length + 1;
    std::string why;
    // A whole record that does not apply is named and passed over; the ones after it still change
    // the ledger.
    if (!apply_record(readable.substr(at + kRecordHead, frame.length), reader, ledger, why))
      skipped.push_back(bad("journal record", records, why) + " (" + bytes_text("journal", at, next) + ")");
    ++records;
    at = next;
  }
  if (end < text.size())
    skipped.push_back("journal bytes past " + std::to_string(kMaxLegacyJournalBytes) +
                      ": larger than the journal can be");
}

}  // namespace

LegacyRead read_legacy_orders(std::string_view file_text, std::string_view journal_bytes) {
  LegacyRead out;
  ValueReader reader;
  Ledger ledger;
  read_file(file_text, reader, ledger, out.skipped);
  // After the file and into the same ledger, because the records change what the file's entries
  // put there.
  read_journal(journal_bytes, reader, ledger, out.skipped);
  out.orders = ledger.take();
  // The journal's puts are not held to the limit as they are applied, since a later settle may
  // bring the count down again. Only the final count matters, and the orders first put are the
  // ones kept.
  if (out.orders.size() > kMaxKeptOrders) {
    out.skipped.push_back("the " + std::to_string(out.orders.size() - kMaxKeptOrders) +
                          " orders put past the " + std::to_string(kMaxKeptOrders) + " the file holds");
    out.orders.resize(kMaxKeptOrders);
  }
  return out;
}

}  // namespace orvane::trader::exchange_trader
