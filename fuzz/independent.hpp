#pragma once
// A second reading of a reader's input that shares nothing with it: the
// bytes parsed as plain JSON by Boost.JSON (strict, no comments, no
// trailing commas, UTF-8 checked), and the fields looked up by their
// documented names. A target compares what its reader took with what this
// finds, so a field the reader drops, renames or misreads is a finding.

#include <cmath>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "harness.hpp"

namespace fuzz::independent {

namespace json = boost::json;

// The bytes as one JSON value; none when they are not strict JSON. Depth is
// bounded well above what any reader here takes.
inline std::optional<json::value> parse(std::string_view text) {
  json::parse_options options;
  options.max_depth = 1024;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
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
  if (a == b) return true;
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

}  // namespace fuzz::independent
