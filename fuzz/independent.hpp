#pragma once
// A second reading of a reader's input that shares nothing with it: the
// bytes parsed as plain JSON by Boost.JSON (strict, no comments, no
// trailing commas, UTF-8 checked), and the fields looked up by their
// documented names. A target compares what its reader took with what this
// finds, so a field the reader drops, renames or misreads is a finding.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <utility>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "harness.hpp"
#include "lx_core/describe/enum_table.hpp"

namespace fuzz::independent {

namespace json = boost::json;

// How far the texts' UTF-8 is checked: the project's JSON reader checks
// that of the texts it reads, not that of the values it skips.
enum class Utf8 { Checked, Unchecked };

// The bytes as one JSON value; none when they are not strict JSON. Depth is
// bounded well above what any reader here takes.
inline std::optional<json::value> parse(std::string_view text, Utf8 utf8 = Utf8::Unchecked) {
  json::parse_options options;
  options.max_depth = 1024;
  options.allow_invalid_utf8 = utf8 == Utf8::Unchecked;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

// Whether Boost.JSON refuses the bytes for a number whose exponent it
// cannot hold (strict JSON all the same: "0e99999999999999999999"); where
// it does, this reading cannot tell.
inline bool beyond_parser(std::string_view text) {
  json::parse_options options;
  options.max_depth = 1024;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  (void)json::parse(text, ec, {}, options);
  return ec == json::error::exponent_overflow;
}

namespace detail {

// Notes an object that names a member twice (Boost.JSON keeps the last of
// them; a reader may keep the first or refuse the object).
class RepeatedKeys {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  bool repeated = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    keys_.pop_back();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    auto& seen = keys_.back();
    repeated = repeated || std::find(seen.begin(), seen.end(), part_) != seen.end();
    seen.push_back(std::move(part_));
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  std::vector<std::vector<std::string>> keys_;
  std::string part_;
};

}  // namespace detail

// Whether some object of the JSON value at the front of `text` names a
// member twice (so the DOM of parse() holds only the last).
inline bool repeats_a_key(std::string_view text) {
  json::parse_options options;
  options.max_depth = 1024;
  json::basic_parser<detail::RepeatedKeys> p(options);
  boost::system::error_code ec;
  (void)p.write_some(false, text.data(), text.size(), ec);
  return p.handler().repeated;
}

// The JSON values that stand where a scan of `text` for '{' comes to one
// (within `limit` bytes of it), each with its bytes; the scan goes on past
// each value found, or one byte on where none is. A damaged file's intact
// records are among them.
struct Found {
  json::value value;
  std::string_view bytes;
};
inline std::vector<Found> objects_in(std::string_view text, std::size_t limit, Utf8 utf8 = Utf8::Unchecked) {
  json::parse_options options;
  options.max_depth = 1024;
  options.allow_invalid_utf8 = utf8 == Utf8::Unchecked;
  std::vector<Found> out;
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at)) {
    json::parser p({}, options);
    boost::system::error_code ec;
    const std::string_view rest = text.substr(at, limit);
    const std::size_t used = p.write_some(rest.data(), rest.size(), ec);
    if (ec) {
      ++at;
      continue;
    }
    out.push_back({p.release(), rest.substr(0, used)});
    at += used;
  }
  return out;
}

// Whether this reading can judge a reader's reading of the bytes: no
// object names a member twice (Boost.JSON keeps the last, a reader may keep
// the first or refuse), no number is beyond Boost.JSON.
inline bool decidable(std::string_view text) { return !repeats_a_key(text) && !beyond_parser(text); }

// The member `key` of an object (the last of its name, as Boost.JSON keeps
// it); null when `v` is no object or has no such member.
inline const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

inline std::string shown(const json::value* v) { return v == nullptr ? std::string("(none)") : json::serialize(*v); }

// A JSON number as a double; none for any other kind.
inline std::optional<double> number(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Two readings of one decimal: Boost.JSON's number parsing is not always
// the nearest double, so they are compared within a few units of the last
// place.
inline bool close(double a, double b) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return true;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return std::fabs(a - b) <= 1e-14 * std::fmax(std::fabs(a), std::fabs(b));
}

// A field the reader took otherwise than its bytes say.
[[noreturn]] inline void misread(std::string_view record, std::string_view field, const std::string& took,
                                 const std::string& bytes_say) {
  fail("a field read otherwise than its bytes say",
       std::string(record) + ", field \"" + std::string(field) + "\": the reader took " + took +
           ", the bytes hold " + bytes_say);
}

// The reader's text `took` for `field` of `record` is the JSON text `v`.
inline void text_field(std::string_view record, const json::value& object, std::string_view field,
                       std::string_view took) {
  const json::value* v = member(object, field);
  if (v == nullptr || !v->is_string() || std::string_view(v->get_string()) != took)
    misread(record, field, "\"" + std::string(took) + "\"", shown(v));
}

// The reader's number `took` for `field` is the JSON number there.
inline void number_field(std::string_view record, const json::value& object, std::string_view field, double took) {
  const json::value* v = member(object, field);
  const auto n = number(v);
  if (!n || !close(*n, took)) misread(record, field, std::to_string(took), shown(v));
}

// A decimal as the exchanges write one: a JSON number, or a text holding
// one (its "," thousands separators left out; "inf", "infinity" and "nan"
// in any letter case, signed or not).
inline std::optional<double> decimal(const json::value* v) {
  if (auto n = number(v)) return n;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string t;
  for (const char c : v->get_string())
    if (c != ',') t += c;
  std::string_view s = t;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower(s);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  double out = 0.0;
  if (lower == "inf" || lower == "infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (end != s.data() + s.size()) return std::nullopt;
    // Beyond a double's range: infinite, or zero (or subnormal), as C's
    // strtod takes it.
    if (ec == std::errc::result_out_of_range) out = std::strtod(std::string(s).c_str(), nullptr);
    else if (ec != std::errc()) return std::nullopt;
  }
  return negative ? -out : out;
}

// An unsigned integer: a JSON integer, or a text of digits ("+" before them
// allowed).
inline std::optional<std::uint64_t> whole_number(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() < 0 ? std::nullopt : std::optional<std::uint64_t>(v->get_int64());
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_string();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// A signed integer: a JSON integer, or a text of digits with a sign or
// none.
inline std::optional<std::int64_t> signed_number(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64())
    return v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::nullopt
               : std::optional<std::int64_t>(static_cast<std::int64_t>(v->get_uint64()));
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_string();
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// A record's fields against a JSON object's, each looked up by its
// documented keys (the reply's and the cache text's); notes the first that
// differs. A field whose keys the object holds more than one of is passed
// over: which one a reader takes is its own.
class Fields {
 public:
  using Keys = std::initializer_list<std::string_view>;
  explicit Fields(const json::value& object, std::string record = {}) : v_(object), record_(std::move(record)) {}

  bool ok() const { return difference_.empty(); }
  const std::string& difference() const { return difference_; }
  const json::value& object() const { return v_; }

  // The member under one of `keys`; null where none or more than one is
  // there (`several` then set).
  const json::value* find(Keys keys, bool& several) const {
    const json::value* found = nullptr;
    several = false;
    for (const auto k : keys)
      if (const auto* m = member(v_, k)) {
        several = found != nullptr;
        if (several) return nullptr;
        found = m;
      }
    return found;
  }

  // The next field may be missing, and then holds its type's default.
  Fields& or_default() {
    or_default_ = true;
    return *this;
  }

  Fields& text(Keys keys, std::string_view took) {
    if (missing(keys, took.empty())) return *this;
    return compare(keys, "\"" + std::string(took) + "\"", [&](const json::value* v) {
      return v != nullptr && v->is_string() && std::string_view(v->get_string()) == took;
    });
  }
  // A text field that may be missing (then `took` is empty) or null.
  Fields& text_or_empty(Keys keys, std::string_view took) {
    return compare(keys, "\"" + std::string(took) + "\"", [&](const json::value* v) {
      if (v == nullptr || v->is_null()) return took.empty();
      return v->is_string() && std::string_view(v->get_string()) == took;
    });
  }
  Fields& decimal(Keys keys, double took) {
    if (missing(keys, took == 0.0)) return *this;
    return compare(keys, std::to_string(took), [&](const json::value* v) {
      const auto d = independent::decimal(v);
      return d && close(*d, took);
    });
  }
  // A decimal that may be absent: missing, null, "" or "UNKNOWN".
  Fields& decimal_or_none(Keys keys, const std::optional<double>& took) {
    return compare(keys, took ? std::to_string(*took) : std::string("none"), [&](const json::value* v) {
      const bool none = v == nullptr || v->is_null() ||
                        (v->is_string() && (v->get_string().empty() || v->get_string() == "UNKNOWN"));
      if (none || !took) return none && !took;
      const auto d = independent::decimal(v);
      return d && close(*d, *took);
    });
  }
  Fields& signed_integer(Keys keys, std::int64_t took) {
    if (missing(keys, took == 0)) return *this;
    return compare(keys, std::to_string(took), [&](const json::value* v) { return signed_number(v) == took; });
  }
  Fields& integer(Keys keys, std::uint64_t took) {
    if (missing(keys, took == 0)) return *this;
    return compare(keys, std::to_string(took), [&](const json::value* v) { return whole_number(v) == took; });
  }
  Fields& boolean(Keys keys, bool took) {
    if (missing(keys, !took)) return *this;
    // A JSON boolean, or the text "true" or "false".
    return compare(keys, took ? "true" : "false", [&](const json::value* v) {
      if (v != nullptr && v->is_string()) return v->get_string() == (took ? "true" : "false");
      return v != nullptr && v->is_bool() && v->get_bool() == took;
    });
  }
  // A text that names a value of an enumeration (by its table of accepted
  // names).
  template <class E>
  Fields& named(Keys keys, E took) {
    if (missing(keys, took == E{})) return *this;
    return compare(keys, std::string(lx_core::serde::enum_text(took)), [&](const json::value* v) {
      return v != nullptr && v->is_string() && lx_core::serde::enum_parse<E>(v->get_string()) == took;
    });
  }
  // A text that may be missing or null (then `took` is none).
  Fields& text_or_none(Keys keys, const std::optional<std::string>& took) {
    return compare(keys, took ? "\"" + *took + "\"" : std::string("none"), [&](const json::value* v) {
      if (v == nullptr || v->is_null()) return !took;
      return took && v->is_string() && std::string_view(v->get_string()) == *took;
    });
  }
  // An unsigned integer that may be missing, null or "" (then `took` is
  // none).
  Fields& integer_or_none(Keys keys, const std::optional<std::uint64_t>& took) {
    return compare(keys, took ? std::to_string(*took) : std::string("none"), [&](const json::value* v) {
      if (v == nullptr || v->is_null() || (v->is_string() && v->get_string().empty())) return !took;
      return took && whole_number(v) == *took;
    });
  }
  // An object member, compared by `inner`.
  template <class F>
  Fields& nested(Keys keys, F&& inner) {
    bool several = false;
    const json::value* v = find(keys, several);
    if (!ok() || several) return *this;
    static const json::value none;
    Fields in(v == nullptr ? none : *v);
    inner(in);
    if (!in.ok()) difference_ = "\"" + std::string(*keys.begin()) + "\" " + in.difference();
    return *this;
  }
  // Fails the run where a field differs.
  void check() const {
    if (!ok()) fail("a field read otherwise than its bytes say", record_ + ": " + difference_);
  }

 private:
  // Where the field may be missing (or_default) and is: whether the reader
  // took the default (`is_default`), noted as a difference otherwise.
  bool missing(Keys keys, bool is_default) {
    const bool may = std::exchange(or_default_, false);
    if (!may) return false;
    bool several = false;
    if (find(keys, several) != nullptr || several) return false;
    if (ok() && !is_default) difference_ = "field \"" + std::string(*keys.begin()) + "\": missing, the reader took a value";
    return true;
  }

  template <class Same>
  Fields& compare(Keys keys, const std::string& took, Same&& same) {
    bool several = false;
    const json::value* v = find(keys, several);
    if (ok() && !several && !same(v))
      difference_ = "field \"" + std::string(*keys.begin()) + "\": the reader took " + took + ", the bytes hold " + shown(v);
    return *this;
  }

  const json::value& v_;
  std::string record_;
  std::string difference_;
  bool or_default_ = false;
};

// The records a list reader took (it skips those that do not read) against
// the list's elements: each in turn holds what the next element that can
// does (`compare(record, fields)`), and the records taken and skipped are
// all the elements.
template <class T, class Compare>
void taken_in_order(std::string_view list, const std::vector<T>& taken, std::size_t skipped,
                    const json::array& elements, Compare&& compare) {
  if (taken.size() + skipped != elements.size())
    fail("a list's records taken and skipped are not its elements",
         std::string(list) + ": " + std::to_string(taken.size()) + " taken, " + std::to_string(skipped) +
             " skipped, " + std::to_string(elements.size()) + " elements");
  std::size_t at = 0;
  for (std::size_t i = 0; i < taken.size(); ++i, ++at) {
    std::string first;
    for (; at < elements.size(); ++at) {
      Fields f(elements[at]);
      compare(taken[i], f);
      if (f.ok()) break;
      if (first.empty()) first = "element " + std::to_string(at + 1) + ", " + f.difference();
    }
    if (at == elements.size())
      fail("a record taken that no element of its list holds as it stands",
           std::string(list) + " record " + std::to_string(i + 1) + ": " + first);
  }
}

// The records of a frame's list `key` (a SkippingList the reader filled)
// against the frame's bytes; passed over where the frame names a member
// twice.
template <class List, class Compare>
void list_holds_its_bytes(std::string_view text, std::string_view key, const List& taken, Compare&& compare) {
  if (!decidable(text)) return;
  const auto bytes = parse(text);
  check(bytes.has_value(), "a frame read that is not strict JSON");
  const auto* list = member(*bytes, key);
  check(list != nullptr && list->is_array(), "a frame read without its list of records", key);
  taken_in_order(key, taken, taken.skipped, list->get_array(), compare);
}

}  // namespace fuzz::independent
