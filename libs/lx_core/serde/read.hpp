/*
 * Reads JSON directly into C++ types, choosing the reader for each type at compile time. An entry
 * point sets up a Reader over the text, read_value picks the branch for the type, and containers,
 * records and choices call read_value again for their parts. The cursor and the error live in that
 * one Reader, so a failed read is passed up as a plain false. Where the target type is not known
 * until more has been read, the raw text is captured and read again by a second, buffered Reader,
 * whose error is then handed to the outer one or dropped in favour of a general message.
 */
#pragma once
// Typed reading of JSON into C++ values.
//
//   auto r = lx_core::serde::from_str<Foo>(text);   // Result<Foo, JsonError>
//
// Built in: bool, integers of every width (range-checked), float and double
// (integers accepted), std::string, std::optional (null is empty),
// std::vector, std::map / std::unordered_map with text keys, std::pair and
// std::tuple (as arrays), enumerations with EnumInfo (a string, or an object
// with the text as its single key and null as value), boost::json::value,
// records and choices declared with Describe (describe.hpp), and any type
// with a Codec<T> specialisation offering `static bool read(Reader&, T&)`.

#include <boost/json/value.hpp>

#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/reader.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::serde {

// Customisation point for types that read themselves.
template <class T>
struct Codec;

// Codec is only declared above, so a type with no specialisation simply makes this false. The
// return type must be exactly bool; a `read` that returns something else is not recognised, and
// the type falls through to the other branches of read_value.
template <class T>
concept HasCodecRead = requires(Reader& r, T& v) {
  { Codec<T>::read(r, v) } -> std::same_as<bool>;
};

// Declared ahead of its definition because the container, record and choice readers below call it
// for their parts.
template <class T>
bool read_value(Reader& r, T& out);

// Reads the object at the cursor by hand, for a type whose members are not
// a described record's: `on_key(name, taken)` is called at each member's
// value, which it reads (setting `taken`) or leaves for skipping (`taken`
// left false), and returns false on a failure (the reader's error set).
// The name is the handler's to keep (it may move it).
template <class OnKey>
bool read_object(Reader& r, OnKey on_key) {
  // The caller has already peeked the '{'.
  if (!r.enter()) return false;
  bool first = true;
  bool ok = true;
  std::string_view key;
  for (;;) {
    const int k = r.next_key(first, key);
    if (k < 0) {
      ok = false;
      break;
    }
    if (k == 0) break;
    // The key's view would not survive the strings inside the member's value, so the handler gets
    // an owned copy.
    std::string name(key);
    if (!r.parse_colon()) {
      ok = false;
      break;
    }
    bool taken = false;
    // A handler that has read the value must set `taken`; otherwise skip_ignored would run with
    // the cursor already past that value.
    if (!on_key(name, taken) || (!taken && !r.skip_ignored())) {
      ok = false;
      break;
    }
  }
  // leave() runs on both outcomes to match enter(). After that a failure goes to claim_after_map
  // and a success to end_map, never both.
  r.leave();
  if (!ok) {
    r.claim_after_map();
    return false;
  }
  return r.end_map();
}

namespace detail {

// These traits recognise the standard templates by their shape, and read_value uses them to choose
// a branch.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
// Only std::string keys match. A map with another key type finds no branch in read_value and stops
// at its static_assert.
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
// A pair counts as a tuple because std::apply and std::tuple_size, which read_tuple relies on,
// work for both.
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// Gives the type name used in error messages. The last two branches serve integer types that are
// none of the fixed-width aliases, such as long long where int64_t is long, and go by size alone.
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_signed_v<T>) return sizeof(T) == 8 ? "i64" : "i32";
  else return sizeof(T) == 8 ? "u64" : "u32";
}

bool read_bool(Reader& r, bool& out);
bool read_number(Reader& r, Number& out, std::string_view expected);
bool read_string_view(Reader& r, std::string_view& out, std::string_view expected);
bool read_f64(Reader& r, double& out);
bool read_u64_checked(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expected);
bool read_i64_checked(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view expected);
bool read_json_value(Reader& r, boost::json::value& out);
// Text of the enumeration choice at the cursor (string, or single-key object
// whose value is null); `lookup` maps a text to an index or -1 and `expected`
// gives the list for the unknown-variant message.
bool read_unit_enum(Reader& r, int& index, int (*lookup)(std::string_view, const void*),
                    const void* ctx, std::string (*expected)(const void*));
// An externally tagged value: a bare "name", or an object with the single
// key `name` whose value is the payload. `bare(r)` reads the string form;
// `identifier(r)` reads the key of an object read as it streams; a buffered
// reader holds the key apart and passes it to `named(r, name)`, then reads
// the payload from a reader of `sub_mode` over its text. `payload(r)` reads
// the value under the key.
template <class Bare, class Identifier, class Named, class Payload>
bool read_externally_tagged(Reader& r, Bare&& bare, Identifier&& identifier, Named&& named, Payload&& payload,
                            ReadMode sub_mode = ReadMode::Buffered) {
  const int c = r.peek_ws();
  // The bare string form is the same for both kinds of reader; they differ only in how an object
  // is taken apart.
  if (c == '"') return bare(r);
  if (r.buffered()) {
    if (c != '{') return r.peek_invalid_type("string or map");
    r.eat();
    bool first = true;
    std::string_view key;
    const int k = r.next_key(first, key);
    if (k < 0) return false;
    if (k == 0) return r.invalid_value("map", "map with a single key");
    // The name is copied because capturing the value and asking for the next key both happen
    // before it is used.
    const std::string name(key);
    std::string_view raw;
    // The payload is kept as raw text at first, so the single-key rule is checked before the name
    // is looked up. An object with two keys thus reports that, even if its first name is also
    // unknown.
    if (!r.parse_colon() || !r.capture_any(raw)) return false;
    const int more = r.next_key(first, key);
    if (more != 0) return more < 0 ? false : r.invalid_value("map", "map with a single key");
    // The closing brace is taken by hand, since this path calls neither enter() nor end_map().
    r.eat();
    // `named` must run before `payload`, which depends on the choice it records.
    if (!named(r, std::string_view(name))) return false;
    Reader sub(raw, sub_mode);
    // `sub` has an error of its own, which would be lost with it if it were not moved to `r`.
    if (!payload(sub)) return r.fail_with(sub.take_error());
    return true;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    // Here the key and the payload are read in place, in text order, so an unknown name is
    // reported before the payload is looked at.
    if (!identifier(r) || !r.parse_colon() || !payload(r)) return false;
    r.leave();
    const int e = r.peek_ws();
    // Only '}' may follow the payload, so a second key after a comma is an error.
    if (e == '}') {
      r.eat();
      return true;
    }
    if (e == Reader::kEof) return r.fail_here("EOF while parsing an object");
    return r.fail_here("expected value");
  }
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return r.fail_peek("expected value");
}
// "N elements in sequence" / "fewer elements in array": the message for an
// array with more elements than the reader took, when re-reading buffered values.
bool fail_excess_elements(Reader& r, std::size_t taken);
// Errors of a re-read buffered value join the outer cursor without position.
std::string join_member(std::string_view key, std::string_view value);

// The number is read at 64 bits and checked against the limits of T, so the narrowing cast cannot
// change it. For int8_t, 200 is refused under the name "i8" and `out` is left alone.
template <class T>
bool read_int(Reader& r, T& out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (!read_i64_checked(r, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>()))
      return false;
    out = static_cast<T>(v);
  } else {
    std::uint64_t v = 0;
    if (!read_u64_checked(r, v, std::numeric_limits<T>::max(), int_name<T>())) return false;
    out = static_cast<T>(v);
  }
  return true;
}

// The enumerator's own numeric value serves as the index, and read_value casts it back. Since a
// negative index means "not found", enumerators read this way must not be negative.
template <TextEnum E>
int enum_lookup(std::string_view text, const void*) {
  for (const auto& [t, v] : EnumInfo<E>::accepted)
    if (t.size() == text.size() && t == text) return static_cast<int>(v);
  return -1;
}
// The unused pointer is there to fit the function type that read_unit_enum takes.
template <TextEnum E>
std::string enum_expected_list(const void*) {
  return enum_expected<E>();
}

// The elements of a sequence whose '[' the caller has peeked, each read by
// `elem(r, value)`; the first failing element ends the read.
template <class Seq, class ReadElem>
bool read_sequence_elements(Reader& r, Seq& out, ReadElem&& elem) {
  if (!r.enter()) return false;
  bool first = true;
  bool ok = true;
  for (;;) {
    const int k = r.next_element(first);
    if (k < 0) {
      ok = false;
      break;
    }
    if (k == 0) break;
    typename Seq::value_type v{};
    if (!elem(r, v)) {
      ok = false;
      break;
    }
    // Elements are appended and `out` is not cleared first, so existing elements stay in front.
    // After a failure it still holds the elements read before the bad one.
    out.push_back(std::move(v));
  }
  r.leave();
  if (!ok) {
    r.claim_after_seq();
    return false;
  }
  return r.end_seq();
}

template <class Seq>
bool read_sequence(Reader& r, Seq& out) {
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  // Only the opening bracket is peeked here; read_sequence_elements consumes it through enter().
  if (c != '[') return r.peek_invalid_type("a sequence");
  return read_sequence_elements(r, out, [](Reader& rr, typename Seq::value_type& v) { return read_value(rr, v); });
}

template <class Map>
bool read_string_map(Reader& r, Map& out) {
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '{') return r.peek_invalid_type("a map");
  return read_object(r, [&](std::string& name, bool& taken) {
    typename Map::mapped_type v{};
    if (!read_value(r, v)) return false;
    // A repeated key keeps its last value. Moving the name out is allowed, as read_object makes a
    // new one for each member.
    out.insert_or_assign(std::move(name), std::move(v));
    taken = true;
    return true;
  });
}

template <class Tup>
bool read_tuple(Reader& r, Tup& out) {
  constexpr std::size_t N = std::tuple_size_v<Tup>;
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  // The string is built once per tuple type and deliberately never destroyed, so the reference
  // stays valid even while static objects are being torn down.
  static const std::string& expected = *new std::string("a tuple of size " + std::to_string(N));
  if (c != '[') return r.peek_invalid_type(expected);
  if (!r.enter()) return false;
  bool first = true;
  std::size_t i = 0;
  bool ok = std::apply(
      [&](auto&... elems) {
        auto one = [&](auto& e) {
          const int k = r.next_element(first);
          if (k < 0) return false;
          // The array ended too early, and `i` is the number of elements it had: [1] read into a
          // pair reports length 1 against "a tuple of size 2".
          if (k == 0) return r.invalid_length(i, expected);
          ++i;
          return read_value(r, e);
        };
        // The && fold reads the elements from left to right and stops at the first failure.
        return (one(elems) && ...);
      },
      out);
  // A buffered reader counts the surplus elements so the error can give the full length; for other
  // readers they are left for end_seq to deal with.
  if (ok && r.buffered()) ok = fail_excess_elements(r, N);
  r.leave();
  if (!ok) {
    r.claim_after_seq();
    return false;
  }
  return r.end_seq();
}

// ---------------------------------------------------------------- records

template <class T>
struct RecordInfo {
  using D = Describe<T>;
  // Counts skipped fields too, because field numbers throughout are positions in D::fields.
  static constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(D::fields)>>;

  // Links one accepted JSON key to its field's position in D::fields. A field with two aliases has
  // three entries with the same number.
  struct KeyEntry {
    std::string_view key;
    std::size_t field;
  };
  // Must equal the number of entries the loop below writes. Writing more would not compile, and
  // writing fewer would leave blank entries that match an empty key.
  static constexpr std::size_t key_count =
      std::apply([](const auto&... f) { return (std::size_t{0} + ... + f.key_count()); }, D::fields);
  static constexpr std::array<KeyEntry, key_count> keys = [] {
    std::array<KeyEntry, key_count> out{};
    std::size_t n = 0, idx = 0;
    std::apply(
        [&](const auto&... f) {
          auto add = [&](const auto& fd) {
            // A skipped field gets no entry, so its name in the input is treated like an unknown
            // key. Its position still advances idx, which keeps later numbers right.
            if (!fd.skip_) {
              out[n++] = {fd.key_, idx};
              for (std::size_t a = 0; a < fd.alias_count_; ++a) out[n++] = {fd.aliases_[a], idx};
            }
            ++idx;
          };
          (add(f), ...);
        },
        D::fields);
    return out;
  }();
  // Fields taken by the array form.
  static constexpr std::size_t read_count =
      std::apply([](const auto&... f) { return (std::size_t{0} + ... + (f.skip_ ? 0 : 1)); }, D::fields);

  // Returns the field's position or -1. `hint` belongs to the caller, starts at 0 and indexes
  // `keys`, not the fields; a miss leaves it unchanged.
  static int lookup(std::string_view key, std::size_t& hint) {
    if constexpr (key_count == 0) {
      return -1;
    } else {
      const std::size_t n = key.size();
      const char* p = key.data();
      // Keys usually arrive in declared order: try the one after the last match first.
      if (hint < key_count) {
        const auto& e = keys[hint];
        // The size is compared first, then one character, then the whole key. The n == 0 test
        // keeps p[0] from being read for an empty key.
        if (e.key.size() == n && (n == 0 || (e.key[0] == p[0] && e.key == key))) {
          ++hint;
          return static_cast<int>(e.field);
        }
      }
      // The full scan serves keys that come out of order or follow a field with aliases. If
      // "price" has an alias, the hint after "price" points at the alias, so the next field is
      // found here and the hint is set behind it.
      for (std::size_t i = 0; i < key_count; ++i) {
        const auto& e = keys[i];
        if (e.key.size() == n && (n == 0 || (e.key[0] == p[0] && e.key == key))) {
          hint = i + 1;
          return static_cast<int>(e.field);
        }
      }
      return -1;
    }
  }

  static std::string expecting() {
    std::string s = "struct ";
    s += D::name;
    return s;
  }
  // States how many elements the array form takes, which leaves out skipped fields.
  static std::string length_expected() {
    std::string s = "struct ";
    s += D::name;
    s += " with ";
    s += std::to_string(read_count);
    s += read_count == 1 ? " element" : " elements";
    return s;
  }
};

// True (and the value passed over) when the value at the cursor is null or
// the empty string: a field that may have no value holds none then.
bool read_no_value(Reader& r);

// Tells whether hook H can read a V by itself, either through a callable `fn` or through a static
// `deserialize`. The one-argument form returns its value and is not checked against V, so it
// counts as reading any type; on an optional field it is called directly, with no check for null
// before it.
template <class H, class V>
constexpr bool hook_reads() {
  if constexpr (requires { H::fn; })
    return std::is_invocable_v<decltype(H::fn), Reader&, V&> || std::is_invocable_v<decltype(H::fn), Reader&>;
  else
    return requires(Reader& a, V& b) { H::deserialize(a, b); } || requires(Reader& a) { H::deserialize(a); };
}

// The field description of an optional field's value, read by its hook.
template <class H, class U>
struct ValueOf {
  using read_hook = H;
  using value_type = U;
};

// Reads one field in one of three ways: by its type alone, by a hook made for the value inside an
// optional, or by a hook for the field's own type.
template <class FD>
bool read_field_value(Reader& r, typename FD::value_type& v) {
  using H = typename FD::read_hook;
  using V = typename FD::value_type;
  if constexpr (std::is_same_v<H, NoHook>) {
    return read_value(r, v);
  } else if constexpr (is_optional<V>::value && !hook_reads<H, V>()) {
    // An optional field read with its value's hook: null or "" is no value,
    // anything else is read by the hook.
    using U = typename V::value_type;
    // Example: std::optional<double> with string_or_float. null and "" leave the field empty here,
    // while "1.5" is still unread and goes on to the hook.
    if (read_no_value(r)) {
      v.reset();
      return true;
    }
    U inner{};
    // ValueOf presents the inner type with the same hook, so this second call reaches the hook
    // itself.
    if (!read_field_value<ValueOf<H, U>>(r, inner)) return false;
    v = std::move(inner);
    return true;
  } else {
    constexpr auto call = [](Reader& rr, V& vv) -> bool {
      if constexpr (requires { H::fn; }) {
        // A hook that returns bool is expected to have set the reader's error already. One that
        // returns a result knows nothing of that, so its error is given to raise().
        if constexpr (std::is_invocable_r_v<bool, decltype(H::fn), Reader&, V&>) {
          return H::fn(rr, vv);
        } else {
          auto res = H::fn(rr);
          if (!res) return rr.raise(std::move(res).error());
          vv = std::move(res).value();
          return true;
        }
      } else {
        if constexpr (requires(Reader& a, V& b) { { H::deserialize(a, b) } -> std::same_as<bool>; }) {
          return H::deserialize(rr, vv);
        } else {
          auto res = H::deserialize(rr);
          if (!res) return rr.raise(std::move(res).error());
          vv = std::move(res).value();
          return true;
        }
      }
    };
    return call(r, v);
  }
}

// Reads a described record from an object by key or from an array by position. Both forms reduce
// to a field number that selects a function in `fns`; they differ in how they treat missing and
// surplus values.
template <class T>
struct RecordReader {
  using Info = RecordInfo<T>;
  using FieldFn = bool (*)(Reader&, T&);
  static constexpr std::size_t N = Info::field_count;

  template <std::size_t I>
  static bool read_one(Reader& r, T& obj) {
    using FD = std::decay_t<decltype(std::get<I>(Describe<T>::fields))>;
    return read_field_value<FD>(r, obj.*(FD::member));
  }
  // The table is in the order of Describe<T>::fields, the same numbering that lookup returns.
  // Skipped fields get an entry as well, so their types also need a reader in order to compile.
  static constexpr std::array<FieldFn, N> fns = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldFn, N>{&read_one<I>...};
  }(std::make_index_sequence<N>{});

  // After the object: the first required field not given, in declared order.
  static bool check_missing(Reader& r, const std::bitset<N>& seen) {
    std::size_t idx = 0;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto check = [&](const auto& fd) {
            using FD = std::decay_t<decltype(fd)>;
            // Once one field has failed, `ok` keeps the later ones from replacing its message.
            // Skipped fields are never missing.
            if (ok && !fd.skip_ && !seen[idx]) {
              // A plain optional may be left out without a declared default. An optional read
              // through a hook may not: it needs has_default_.
              const bool implicit = is_optional<typename FD::value_type>::value &&
                                    std::is_same_v<typename FD::read_hook, NoHook>;
              // Nothing is assigned for a field that may be missing; it keeps the value `obj` was
              // created with.
              if (!fd.has_default_ && !implicit) {
                std::string m = "missing field `";
                m += fd.key_;
                m += '`';
                ok = r.fail_custom(std::move(m));
              }
            }
            ++idx;
          };
          (check(f), ...);
        },
        Describe<T>::fields);
    return ok;
  }

  static bool visit_map(Reader& r, T& obj) {
    std::bitset<N> seen;
    bool first = true;
    std::size_t hint = 0;
    std::string_view key;
    for (;;) {
      const int k = r.next_key(first, key);
      if (k < 0) return false;
      if (k == 0) break;
      const int idx = Info::lookup(key, hint);
      if (idx < 0) {
        // Unknown keys are passed over, so extra members in the input do not fail a record.
        if (!r.parse_colon() || !r.skip_ignored()) return false;
        continue;
      }
      // Aliases share their field's number, so giving a field once by key and once by alias is a
      // duplicate too. The message names the declared key, whichever spelling was used.
      if (seen[static_cast<std::size_t>(idx)]) {
        std::string m = "duplicate field `";
        m += field_key(static_cast<std::size_t>(idx));
        m += '`';
        return r.fail_custom(std::move(m));
      }
      // The field function writes directly into obj, so after a failure obj holds the fields read
      // so far.
      if (!r.parse_colon() || !fns[static_cast<std::size_t>(idx)](r, obj)) return false;
      seen.set(static_cast<std::size_t>(idx));
    }
    return check_missing(r, seen);
  }

  // Walks the whole field list to find one name, and is used only to build an error message.
  static std::string_view field_key(std::size_t idx) {
    std::string_view out;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == idx ? (out = f.key_, 0) : 0), ...); }, Describe<T>::fields);
    return out;
  }

  static bool visit_seq(Reader& r, T& obj) {
    bool first = true;
    std::size_t taken = 0;
    bool ended = false;
    bool ok = true;
    std::size_t idx = 0;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& fd) {
            // The number is taken before any early return, so it stays in step with the field list
            // past skipped fields.
            const std::size_t my = idx++;
            if (!ok || fd.skip_) return;
            if (!ended) {
              const int k = r.next_element(first);
              if (k < 0) {
                ok = false;
                return;
              }
              if (k == 0) ended = true;
            }
            if (ended) {
              // After the array has ended, fields with a default are passed over and the first one
              // without is an error. Being optional does not help here, unlike in check_missing.
              // For two required fields, [1] reports length 1 against "with 2 elements".
              if (!fd.has_default_) ok = r.invalid_length(taken, Info::length_expected());
              return;
            }
            ok = fns[my](r, obj);
            ++taken;
          };
          (one(f), ...);
        },
        Describe<T>::fields);
    // If the array already ended inside the loop there is nothing left to count.
    if (ok && !ended && r.buffered()) ok = fail_excess_elements(r, taken);
    return ok;
  }

  static bool read(Reader& r, T& obj) {
    const int c = r.peek_ws();
    if (c == '{') {
      if (!r.enter()) return false;
      const bool ok = visit_map(r, obj);
      // Done before `ok` is looked at, so that enter() is matched on both paths.
      r.leave();
      if (!ok) {
        r.claim_after_map();
        return false;
      }
      return r.end_map();
    }
    if (c == '[') {
      if (!r.enter()) return false;
      const bool ok = visit_seq(r, obj);
      r.leave();
      if (!ok) {
        r.claim_after_seq();
        return false;
      }
      return r.end_seq();
    }
    if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
    // Built on first use for each record type and never destroyed, so it stays valid while the
    // process is exiting.
    static const std::string& expecting = *new std::string(Info::expecting());
    return r.peek_invalid_type(expecting);
  }
};

// ---------------------------------------------------------------- choices

template <class V, class F, std::size_t... I>
bool with_alternative(std::size_t index, F&& f, std::index_sequence<I...>) {
  // Turns a run-time index into a compile-time one: `f` is compiled for each alternative but run
  // for one. An index outside the variant gives false with no error set, so callers must pass a
  // valid one.
  bool ok = false;
  ((index == I ? (ok = f(std::integral_constant<std::size_t, I>{}), 0) : 0), ...);
  return ok;
}

// Reads alternative I of V from a buffered value into `out`; errors join `r`.
template <class V, std::size_t I>
bool read_buffered_alternative(Reader& r, std::string_view raw, V& out) {
  using A = std::variant_alternative_t<I, V>;
  Reader sub(raw, ReadMode::Buffered);
  // The alternative is read into a local first, so `out` changes only on success. This requires
  // each alternative to be default constructible.
  A a{};
  if constexpr (std::is_same_v<A, std::monostate>) {
    // A unit alternative of a tagged choice carries nothing.
  } else {
    if (!read_value(sub, a)) return r.fail_with(sub.take_error());
  }
  // Chosen by position and not by type, so two alternatives may share a type.
  out.template emplace<I>(std::move(a));
  return true;
}

// Returns the alternative named by the entry, not the entry's place in the table, so the texts may
// be listed in any order and several may lead to one alternative.
template <class T, class Tags>
int tag_lookup(std::string_view text, const void* ctx) {
  const auto& texts = *static_cast<const Tags*>(ctx);
  for (const auto& t : texts)
    if (t.text.size() == text.size() && t.text == text) return static_cast<int>(t.alternative);
  return -1;
}
template <class Tags>
std::string tag_expected(const void* ctx) {
  const auto& texts = *static_cast<const Tags*>(ctx);
  std::array<std::string_view, std::tuple_size_v<Tags>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = texts[i].text;
  return expected_one_of(names);
}

// The tag value: a string naming an alternative ("variant identifier").
template <class Tags>
bool read_tag(Reader& r, const Tags& texts, int& index) {
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '"') return r.peek_invalid_type("variant identifier");
  r.eat();
  std::string_view s;
  if (!r.parse_string(s)) return false;
  // On success the index is never negative, which callers use as their sign that a tag has been
  // read.
  index = tag_lookup<void, Tags>(s, &texts);
  if (index < 0) {
    // The message copies the text at once, while the view returned by parse_string is still good.
    std::string m = "unknown variant `";
    m += s;
    m += "`, expected ";
    m += tag_expected<Tags>(&texts);
    r.fail_custom(std::move(m));
    r.fix_position();
    return false;
  }
  return true;
}

// Reads a variant in one of three layouts, chosen at compile time from the type of D::choice: no
// tag at all, a tag among the value's own members, or a tag wrapped around the value.
template <class T>
struct ChoiceReader {
  using D = Describe<T>;
  static constexpr std::size_t K = std::variant_size_v<T>;
  using Seq = std::make_index_sequence<K>;

  static bool read_internal(Reader& r, T& out) {
    constexpr auto& choice = D::choice;
    const int c = r.peek_ws();
    int index = -1;
    // The tag may come after other members, so those are gathered here as JSON text and read once
    // the alternative is known. {"px":1,"type":"limit"} with the tag "type" leaves {"px":1}.
    std::string content;
    if (c == '{') {
      if (!r.enter()) return false;
      bool first = true;
      bool ok = true;
      std::string_view key;
      content += '{';
      for (;;) {
        const int k = r.next_key(first, key);
        if (k < 0) {
          ok = false;
          break;
        }
        if (k == 0) break;
        if (key == choice.tag) {
          // A nonnegative index means the tag has been seen before in this object.
          if (index >= 0) {
            std::string m = "duplicate field `";
            m += choice.tag;
            m += '`';
            ok = r.fail_custom(std::move(m));
            break;
          }
          if (!r.parse_colon() || !read_tag(r, choice.texts, index)) {
            ok = false;
            break;
          }
          continue;
        }
        // capture_any may invalidate the key's view, so the key is copied before the value is
        // passed over.
        std::string k_owned(key);
        std::string_view raw;
        if (!r.parse_colon() || !r.capture_any(raw)) {
          ok = false;
          break;
        }
        // Anything beyond the opening brace means a member is already there and a comma is due.
        if (content.size() > 1) content += ',';
        content += join_member(k_owned, raw);
      }
      if (ok && index < 0) {
        std::string m = "missing field `";
        m += choice.tag;
        m += '`';
        ok = r.fail_custom(std::move(m));
      }
      r.leave();
      if (!ok) {
        r.claim_after_map();
        return false;
      }
      // The outer object is finished before the gathered text is read, so a syntax error at its
      // end is reported ahead of a bad field.
      if (!r.end_map()) return false;
      content += '}';
    } else if (c == '[') {
      if (!r.enter()) return false;
      bool first = true;
      bool ok = true;
      content += '[';
      // In the array form the tag must be the first element. The others keep their order, so
      // ["limit",1,2] leaves [1,2] for the alternative.
      int k = r.next_element(first);
      if (k < 0) {
        ok = false;
      } else if (k == 0) {
        std::string m = "missing field `";
        m += choice.tag;
        m += '`';
        ok = r.fail_custom(std::move(m));
      } else {
        ok = read_tag(r, choice.texts, index);
      }
      while (ok) {
        k = r.next_element(first);
        if (k < 0) ok = false;
        if (k <= 0) break;
        std::string_view raw;
        if (!r.capture_any(raw)) {
          ok = false;
          break;
        }
        if (content.size() > 1) content += ',';
        content += raw;
      }
      r.leave();
      if (!ok) {
        r.claim_after_seq();
        return false;
      }
      if (!r.end_seq()) return false;
      content += ']';
    } else if (c == Reader::kEof) {
      return r.fail_peek("EOF while parsing a value");
    } else {
      static const std::string& expecting = *new std::string("internally tagged enum " + std::string(D::name));
      return r.peek_invalid_type(expecting);
    }
    // The index is valid here: both forms have returned already if the tag was missing or unknown.
    return with_alternative<T>(
        static_cast<std::size_t>(index),
        [&](auto ic) { return read_buffered_alternative<T, decltype(ic)::value>(r, content, out); }, Seq{});
  }

  static bool read_untagged(Reader& r, T& out) {
    std::string_view raw;
    // The value is passed over once and kept as text, because several alternatives may have to
    // read it from the start.
    if (!r.capture_any(raw)) return false;
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto attempt = [&](auto ic) {
        constexpr std::size_t J = decltype(ic)::value;
        using A = std::variant_alternative_t<J, T>;
        // Each attempt gets its own reader, so one that fails halfway affects neither the next
        // attempt nor the outer error.
        Reader sub(raw, ReadMode::Buffered);
        if constexpr (std::is_same_v<A, std::monostate>) {
          // One letter is enough, as capture_any has already read the whole value and only null
          // starts with 'n'.
          if (sub.peek_ws() == 'n') {
            out.template emplace<J>();
            return true;
          }
          return false;
        } else {
          A a{};
          if (!read_value(sub, a)) return false;
          out.template emplace<J>(std::move(a));
          return true;
        }
      };
      // The first alternative that reads wins, so declaration order matters. With an integer
      // before a double, 5 becomes the integer; the other way round the double takes it, since it
      // accepts integers as well.
      matched = (attempt(std::integral_constant<std::size_t, I>{}) || ...);
    }(Seq{});
    if (matched) return true;
    std::string m = "data did not match any variant of untagged enum ";
    m += D::name;
    // The errors of the single attempts are dropped; only this general one reaches the caller.
    return r.fail_custom(std::move(m));
  }

  static bool read_external(Reader& r, T& out);

  static bool read(Reader& r, T& out) {
    using C = std::decay_t<decltype(D::choice)>;
    if constexpr (std::is_same_v<C, Untagged>) {
      return read_untagged(r, out);
    } else if constexpr (requires { D::choice.tag; }) {
      return read_internal(r, out);
    } else {
      return read_external(r, out);
    }
  }
};

template <class T>
bool ChoiceReader<T>::read_external(Reader& r, T& out) {
  constexpr auto& choice = D::choice;
  using Tags = std::decay_t<decltype(choice.texts)>;
  // The value under the alternative's key: null for a unit alternative.
  auto read_payload = [&out](Reader& rr, std::size_t index) {
    return with_alternative<T>(
        index,
        [&](auto ic) {
          constexpr std::size_t J = decltype(ic)::value;
          using A = std::variant_alternative_t<J, T>;
          A a{};
          // A unit alternative must have null under its key, and `out` is set only after the whole
          // word has matched.
          if constexpr (std::is_same_v<A, std::monostate>) {
            const int c = rr.peek_ws();
            if (c == Reader::kEof) return rr.fail_peek("EOF while parsing a value");
            if (c != 'n') return rr.peek_invalid_type("unit");
            rr.eat();
            if (!rr.parse_ident("ull")) return false;
          } else {
            if (!read_value(rr, a)) return false;
          }
          out.template emplace<J>(std::move(a));
          return true;
        },
        Seq{});
  };
  int index = -1;
  auto bare = [&](Reader& rr) {
    if (!read_tag(rr, choice.texts, index)) return false;
    return with_alternative<T>(
        static_cast<std::size_t>(index),
        [&](auto ic) {
          constexpr std::size_t J = decltype(ic)::value;
          // A bare string can stand only for an alternative that carries nothing. Naming one with
          // a payload is an error, even though the tag itself is known.
          if constexpr (std::is_same_v<std::variant_alternative_t<J, T>, std::monostate>) {
            out.template emplace<J>();
            return true;
          } else {
            return rr.invalid_type("unit variant", "newtype variant");
          }
        },
        Seq{});
  };
  auto identifier = [&](Reader& rr) { return read_tag(rr, choice.texts, index); };
  // For a buffered reader, which has already taken the key out as text. It sets the same `index`
  // that `identifier` sets on the streaming path.
  auto named = [&](Reader& rr, std::string_view name) {
    index = tag_lookup<void, Tags>(name, &choice.texts);
    if (index >= 0) return true;
    std::string m = "unknown variant `" + std::string(name) + "`, expected " + tag_expected<Tags>(&choice.texts);
    return rr.fail_custom(std::move(m));
  };
  // `index` is captured by reference and read when the payload is reached, by which time
  // `identifier` or `named` has set it.
  auto payload = [&](Reader& rr) { return read_payload(rr, static_cast<std::size_t>(index)); };
  return read_externally_tagged(r, bare, identifier, named, payload);
}

}  // namespace detail

// ---------------------------------------------------------------- dispatch

template <class T>
bool read_value(Reader& r, T& out) {
  // The order of the branches is part of the behaviour. Codec comes first, so a specialisation
  // overrides both Describe and the built-in readers.
  if constexpr (HasCodecRead<T>) {
    return Codec<T>::read(r, out);
  } else if constexpr (DescribedRecord<T>) {
    return detail::RecordReader<T>::read(r, out);
  } else if constexpr (DescribedChoice<T>) {
    return detail::ChoiceReader<T>::read(r, out);
  } else if constexpr (TextEnum<T>) {
    // The index is the enumerator's numeric value, as enum_lookup returns it, so a cast is all
    // that is needed.
    int index = -1;
    if (!detail::read_unit_enum(r, index, &detail::enum_lookup<T>, nullptr, &detail::enum_expected_list<T>))
      return false;
    out = static_cast<T>(index);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Must come before the integer branch, because std::is_integral is true for bool as well.
    return detail::read_bool(r, out);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_int(r, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_f64(r, out);
  } else if constexpr (std::is_same_v<T, float>) {
    // Read as a double and then narrowed, so a type error names f64 for a float too.
    double d = 0;
    if (!detail::read_f64(r, d)) return false;
    out = static_cast<float>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (!detail::read_string_view(r, s, "a string")) return false;
    // The view belongs to the reader, so the characters are copied into the string.
    out.assign(s.data(), s.size());
    return true;
  } else if constexpr (detail::is_optional<T>::value) {
    // null is taken here and never reaches the inner type: an optional boost::json::value becomes
    // empty instead of holding a JSON null.
    if (r.peek_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!read_value(r, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::read_sequence(r, out);
  } else if constexpr (detail::is_string_map<T>::value) {
    return detail::read_string_map(r, out);
  } else if constexpr (detail::is_tuple<T>::value) {
    return detail::read_tuple(r, out);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return detail::read_json_value(r, out);
  } else {
    // The condition depends on T, so it fires only for a type that really reaches this branch, not
    // whenever the header is included.
    static_assert(sizeof(T) == 0, "no JSON reader for this type: declare Describe<T> or Codec<T>");
    return false;
  }
}

// ---------------------------------------------------------------- entry points

// Reads one T from JSON text; only white space may follow it.
template <class T>
Result<T, JsonError> from_str(std::string_view text) {
  Reader r(text);
  // Value initialisation gives fields that the input may leave out a defined value.
  T out{};
  // end() is tried only after a good read and refuses trailing text, so "1 2" is an error for an
  // integer.
  if (!read_value(r, out) || !r.end()) return Err<JsonError>{r.take_error()};
  return out;
}

template <class T>
Result<T, JsonError> from_slice(const void* data, std::size_t size) {
  // The size alone marks the end, so the data needs no terminating zero.
  return from_str<T>(std::string_view(static_cast<const char*>(data), size));
}

// The text of a parsed JSON value, numbers in shortest round-trip form.
std::string json_value_text(const boost::json::value& v);

// Reads one T from an already-parsed JSON value. Errors carry no position.
template <class T>
Result<T, JsonError> from_json_value(const boost::json::value& v) {
  // The reader works on a view of this text, so the string has to stay alive until reading is
  // done.
  const std::string text = json_value_text(v);
  Reader r(text, ReadMode::Value);
  T out{};
  // There is no end() check here, since the text was written from a single value and has nothing
  // after it.
  if (!read_value(r, out)) return Err<JsonError>{r.take_error()};
  return out;
}

}  // namespace lx_core::serde
