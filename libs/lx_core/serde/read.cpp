/*
 * Holds the parts of typed JSON reading that need no template: scalars, free-form JSON values,
 * plain enumerations and the counting of surplus array elements. A reader here typically peeks
 * past white space, picks its path from the next character, and on failure leaves the error in the
 * Reader and returns false, which callers just pass up. The templates in read.hpp supply what
 * differs between types, such as bounds, expected names and lookup functions, as arguments.
 */
#include "lx_core/serde/read.hpp"

#include <boost/json.hpp>


#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/write.hpp"

namespace lx_core::serde {

// from_json_value parses this text again, so strings have to be written as quoted, escaped JSON
// and not as raw characters.
std::string json_value_text(const boost::json::value& v) {
  std::string out;
  (void)append_json_value(out, v, [](std::string& o, std::string_view text) {
    append_json_string(o, text);
    return true;
  });
  return out;
}

namespace detail {

// `key` is plain text and gets quoted here, while `value` must already be JSON and is copied as it
// is. The extra 3 bytes are two quotes and the colon: key a with value 1 gives "a":1. A key that
// needs escapes makes the string grow further.
std::string join_member(std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(key.size() + value.size() + 3);
  append_json_string(out, key);
  out += ':';
  out += value;
  return out;
}

// `out` is written only after the whole word has matched.
bool read_bool(Reader& r, bool& out) {
  const int c = r.peek_ws();
  if (c == 't') {
    r.eat();
    if (!r.parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    r.eat();
    if (!r.parse_ident("alse")) return false;
    out = false;
    return true;
  }
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return r.peek_invalid_type("a boolean");
}

// `expected` serves the error message alone. A number must start with a digit or '-', so "+1" and
// ".5" are refused as the wrong type or syntax before parse_number runs.
bool read_number(Reader& r, Number& out, std::string_view expected) {
  const int c = r.peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) return r.parse_number(out);
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return r.peek_invalid_type(expected);
}

bool read_string_view(Reader& r, std::string_view& out, std::string_view expected) {
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    return r.parse_string(out);
  }
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return r.peek_invalid_type(expected);
}

bool read_f64(Reader& r, double& out) {
  Number n;
  if (!read_number(r, n, "f64")) return false;
  out = n.as_f64();
  return true;
}

// Integers that do not fit are invalid values, and numbers of kind F64 are an invalid type. For a
// u8, 300 and -1 fall in the first group and 1.5 in the second.
bool read_u64_checked(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!read_number(r, n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      r.invalid_value(describe_number(n), expected);
      break;
    case Number::Kind::I64: r.invalid_value(describe_number(n), expected); break;
    case Number::Kind::F64: r.invalid_type(describe_number(n), expected); break;
  }
  r.fix_position();
  return false;
}

bool read_i64_checked(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view expected) {
  Number n;
  if (!read_number(r, n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      // `max` must not be negative, as it is compared as unsigned. The comparison comes before the
      // cast, so a number above the signed range is refused and never turned negative.
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      r.invalid_value(describe_number(n), expected);
      break;
    case Number::Kind::I64:
      if (n.i >= min && n.i <= max) {
        out = n.i;
        return true;
      }
      r.invalid_value(describe_number(n), expected);
      break;
    case Number::Kind::F64: r.invalid_type(describe_number(n), expected); break;
  }
  r.fix_position();
  return false;
}

bool read_json_value(Reader& r, boost::json::value& out) {
  const int c = r.peek_ws();
  switch (c) {
    case Reader::kEof: return r.fail_peek("EOF while parsing a value");
    case 'n':
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
    // emplace_bool makes `out` a boolean first and hands read_bool a reference into it, so a
    // failed read leaves a boolean there.
    case 'f': return read_bool(r, out.emplace_bool());
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      out = boost::json::string(s);
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      auto& arr = out.emplace_array();
      bool first = true;
      for (;;) {
        const int k = r.next_element(first);
        if (k < 0) return false;
        if (k == 0) break;
        boost::json::value v;
        // Nested values are read by recursion into a fresh value, then moved into the parent.
        if (!read_json_value(r, v)) return false;
        arr.push_back(std::move(v));
      }
      r.leave();
      return r.end_seq();
    }
    case '{': {
      if (!r.enter()) return false;
      auto& obj = out.emplace_object();
      bool first = true;
      std::string_view key;
      for (;;) {
        const int k = r.next_key(first, key);
        if (k < 0) return false;
        if (k == 0) break;
        // The key is copied because its view does not survive reading the next string, which may
        // be inside this member's value.
        std::string owned(key);
        boost::json::value v;
        if (!r.parse_colon() || !read_json_value(r, v)) return false;
        // A repeated key replaces the earlier value, so {"a":1,"a":2} ends with a = 2.
        obj.insert_or_assign(owned, std::move(v));
      }
      r.leave();
      return r.end_map();
    }
    default: {
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::U64:
            // Integers are stored as signed whenever they fit, so code that looks at the value's
            // kind sees int64 for 5 and uint64 only from 9223372036854775808 up.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
              out = static_cast<std::int64_t>(n.u);
            else
              out = n.u;
            break;
          case Number::Kind::I64: out = n.i; break;
          case Number::Kind::F64: out = n.f; break;
        }
        return true;
      }
      return r.fail_peek("expected value");
    }
  }
}

bool read_unit_enum(Reader& r, int& index, int (*lookup)(std::string_view, const void*), const void* ctx,
                    std::string (*expected)(const void*)) {
  // The variant identifier: a string naming a member.
  auto identifier = [&](Reader& rr) {
    const int c = rr.peek_ws();
    if (c == Reader::kEof) return rr.fail_peek("EOF while parsing a value");
    if (c != '"') return rr.peek_invalid_type("variant identifier");
    rr.eat();
    std::string_view s;
    if (!rr.parse_string(s)) return false;
    // `index` belongs to the caller and is written even when the text is unknown, so it means
    // something only if the whole read succeeds.
    index = lookup(s, ctx);
    if (index >= 0) return true;
    std::string m = "unknown variant `";
    m += s;
    m += "`, expected ";
    m += expected(ctx);
    rr.fail_custom(std::move(m));
    rr.fix_position();
    return false;
  };
  // The value under the key has to be null, since a plain enumeration member carries no data.
  auto unit = [](Reader& rr) {
    const int c = rr.peek_ws();
    if (c == 'n') {
      rr.eat();
      return rr.parse_ident("ull");
    }
    if (c == Reader::kEof) return rr.fail_peek("EOF while parsing a value");
    return rr.peek_invalid_type("unit");
  };

  // Used when a buffered reader has already taken the key out of the object; it does the same
  // lookup as `identifier`, but on a name in hand.
  auto named = [&](Reader& rr, std::string_view name) {
    index = lookup(name, ctx);
    if (index >= 0) return true;
    std::string m = "unknown variant `" + std::string(name) + "`, expected " + expected(ctx);
    return rr.fail_custom(std::move(m));
  };
  // The same lambda serves the bare string and the object key, so "Buy" and {"Buy":null} give the
  // same index.
  return read_externally_tagged(r, identifier, identifier, named, unit);
}

// A false result is not a failure here: no error is set and the value is still there for the
// caller to read. The peek has to come first, because it moves the cursor past white space and
// `rest` must begin at the value itself.
bool read_no_value(Reader& r) {
  const int c = r.peek_ws();
  const std::string_view rest = r.text().substr(r.index());
  std::size_t n = 0;
  // Two quotes in a row can only be a complete empty string, since a quote inside a JSON string is
  // escaped.
  if (c == '"' && rest.starts_with("\"\""))
    n = 2;
  else if (c == 'n' && rest.starts_with("null"))
    n = 4;
  for (std::size_t i = 0; i < n; ++i) r.eat();
  return n != 0;
}

// Returns true if the array had nothing left. Otherwise the rest is skipped and counted so that
// the message can give the full length: 2 taken and 3 left over report 5.
bool fail_excess_elements(Reader& r, std::size_t taken) {
  std::size_t remaining = 0;
  bool first = false;
  for (;;) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) break;
    if (!r.skip_any()) return false;
    ++remaining;
  }
  if (remaining == 0) return true;
  if (r.mode() == ReadMode::Value) return r.invalid_length(taken + remaining, "fewer elements in array");
  std::string expected = std::to_string(taken);
  expected += taken == 1 ? " element in sequence" : " elements in sequence";
  return r.invalid_length(taken + remaining, expected);
}

}  // namespace detail
}  // namespace lx_core::serde
