#pragma once
// Debug texts of values, compact or pretty.
//
// Compact:  Name { a: 1, b: [1, 2], c: Some("x"), d: {"k": 1.5} }
// Pretty:   one field, element or entry per line, indented by four spaces
//           per level, each followed by a comma:
//             Name {
//                 a: 1,
//                 c: Some(
//                     "x",
//                 ),
//             }
//
// A type becomes printable by specialising `Debug<T>` with
//   static void fmt(DebugWriter& w, const T& v);
// or by declaring `void debug_fmt(lx_core::fmt::DebugWriter&, const T&)` in
// T's namespace (found by argument-dependent lookup). A record prints itself
// with the builders:
//   w.struct_("OrderRequest").field("side", r.side).field("price", r.price).finish();
//
// Built in: bool, characters (char, char32_t), integers, float and double,
// strings, std::optional (None / Some(..)), std::pair and std::tuple
// ((a, b)), sequences ([a, b]), sets ({a, b}), maps ({k: v}),
// lx_core::Result (Ok(..) / Err(..)), std::chrono durations ("1.5s") and
// enumerations that declare lx_core::serde::EnumInfo (their member name).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::fmt {

class DebugWriter;

template <class T>
concept AdlDebug = requires(DebugWriter& w, const T& v) { debug_fmt(w, v); };

// The customisation point. The primary template defers to an ADL `debug_fmt`.
template <class T>
struct Debug {
  static void fmt(DebugWriter& w, const T& v)
    requires AdlDebug<T>
  {
    debug_fmt(w, v);
  }
};

template <class T>
concept Debuggable = requires(DebugWriter& w, const T& v) { Debug<T>::fmt(w, v); };

class DebugWriter {
 public:
  explicit DebugWriter(bool pretty = false) : pretty_(pretty) {}
  DebugWriter(const DebugWriter&) = delete;
  DebugWriter& operator=(const DebugWriter&) = delete;

  bool pretty() const noexcept { return pretty_; }

  // Raw text. In the pretty form every line that starts inside a nested
  // value is indented to its depth.
  DebugWriter& write(std::string_view text) {
    if (!pretty_ || depth_ == 0) {
      out_ += text;
      if (pretty_ && !text.empty()) on_newline_ = text.back() == '\n';
      return *this;
    }
    write_padded(text);
    return *this;
  }
  DebugWriter& write(char c) { return write(std::string_view(&c, 1)); }
  // A name on its own (a unit record or an enumeration member).
  DebugWriter& unit(std::string_view name) { return write(name); }

  DebugWriter& str(std::string_view text) {
    scratch_.clear();
    append_debug_str(scratch_, text);
    return write(scratch_);
  }
  DebugWriter& chr(char32_t c) {
    scratch_.clear();
    append_debug_char(scratch_, c);
    return write(scratch_);
  }
  DebugWriter& boolean(bool b) { return write(b ? "true" : "false"); }
  DebugWriter& f64(double v) {
    scratch_.clear();
    append_f64_debug(scratch_, v);
    return write(scratch_);
  }
  DebugWriter& f32(float v) {
    scratch_.clear();
    append_f32_debug(scratch_, v);
    return write(scratch_);
  }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  DebugWriter& integer(I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  }

  template <class T>
  DebugWriter& value(const T& v) {
    static_assert(Debuggable<T>, "no debug form: specialise lx_core::fmt::Debug<T> or declare debug_fmt");
    Debug<T>::fmt(*this, v);
    return *this;
  }

  class Struct;
  class Tuple;
  class List;
  class Set;
  class Map;

  // Name { field: value, ... }; a record without fields prints its name.
  Struct struct_(std::string_view name);
  // Name(value, ...); an empty name gives a plain tuple "(a, b)" ("(a,)" for one).
  Tuple tuple(std::string_view name);
  List list();
  Set set();
  Map map();

  const std::string& text() const& noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  friend class Struct;
  friend class Tuple;
  friend class List;
  friend class Set;
  friend class Map;

  void write_padded(std::string_view text);

  // Opens one nesting level: what follows is a nested line.
  void indent() { ++depth_; }
  void dedent() { --depth_; }

  std::string out_;
  std::string scratch_;
  bool pretty_;
  bool on_newline_ = false;
  int depth_ = 0;
};

// The builders write straight into their writer. `finish()` closes the value;
// a builder that is destroyed unfinished closes it then.
class DebugWriter::Struct {
 public:
  Struct(DebugWriter& w, std::string_view name) : w_(w) { w_.write(name); }
  Struct(const Struct&) = delete;
  Struct& operator=(const Struct&) = delete;
  ~Struct() { finish(); }

  template <class T>
  Struct& field(std::string_view name, const T& v) {
    return field_with(name, [&](DebugWriter& w) { w.value(v); });
  }
  // `f(DebugWriter&)` writes the field's value.
  template <class F>
  Struct& field_with(std::string_view name, F&& f) {
    if (w_.pretty_) {
      if (!has_fields_) w_.write(" {\n");
      w_.indent();
      w_.write(name).write(": ");
      f(w_);
      w_.write(",\n");
      w_.dedent();
    } else {
      w_.write(has_fields_ ? ", " : " { ");
      w_.write(name).write(": ");
      f(w_);
    }
    has_fields_ = true;
    return *this;
  }
  void finish() {
    if (done_) return;
    done_ = true;
    if (has_fields_) w_.write(w_.pretty_ ? "}" : " }");
  }

 private:
  DebugWriter& w_;
  bool has_fields_ = false;
  bool done_ = false;
};

class DebugWriter::Tuple {
 public:
  Tuple(DebugWriter& w, std::string_view name) : w_(w), empty_name_(name.empty()) { w_.write(name); }
  Tuple(const Tuple&) = delete;
  Tuple& operator=(const Tuple&) = delete;
  ~Tuple() { finish(); }

  template <class T>
  Tuple& field(const T& v) {
    return field_with([&](DebugWriter& w) { w.value(v); });
  }
  template <class F>
  Tuple& field_with(F&& f) {
    if (w_.pretty_) {
      if (fields_ == 0) w_.write("(\n");
      w_.indent();
      f(w_);
      w_.write(",\n");
      w_.dedent();
    } else {
      w_.write(fields_ == 0 ? "(" : ", ");
      f(w_);
    }
    ++fields_;
    return *this;
  }
  void finish() {
    if (done_) return;
    done_ = true;
    if (fields_ == 0) {
      if (empty_name_) w_.write("()");
      return;
    }
    if (fields_ == 1 && empty_name_ && !w_.pretty_) w_.write(",");
    w_.write(")");
  }

 private:
  DebugWriter& w_;
  std::size_t fields_ = 0;
  bool empty_name_;
  bool done_ = false;
};

// Sequences "[a, b]"; sets use the same layout in braces.
class DebugWriter::List {
 public:
  explicit List(DebugWriter& w, std::string_view open = "[", std::string_view close = "]") : w_(w), close_(close) {
    w_.write(open);
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { finish(); }

  template <class T>
  List& entry(const T& v) {
    return entry_with([&](DebugWriter& w) { w.value(v); });
  }
  template <class F>
  List& entry_with(F&& f) {
    if (w_.pretty_) {
      if (!has_entries_) w_.write("\n");
      w_.indent();
      f(w_);
      w_.write(",\n");
      w_.dedent();
    } else {
      if (has_entries_) w_.write(", ");
      f(w_);
    }
    has_entries_ = true;
    return *this;
  }
  template <class Range>
  List& entries(const Range& range) {
    for (const auto& v : range) entry(v);
    return *this;
  }
  void finish() {
    if (done_) return;
    done_ = true;
    w_.write(close_);
  }

 private:
  DebugWriter& w_;
  std::string_view close_;
  bool has_entries_ = false;
  bool done_ = false;
};

class DebugWriter::Set : public DebugWriter::List {
 public:
  explicit Set(DebugWriter& w) : List(w, "{", "}") {}
};

class DebugWriter::Map {
 public:
  explicit Map(DebugWriter& w) : w_(w) { w_.write("{"); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() { finish(); }

  template <class K, class V>
  Map& entry(const K& k, const V& v) {
    return entry_with([&](DebugWriter& w) { w.value(k); }, [&](DebugWriter& w) { w.value(v); });
  }
  template <class FK, class FV>
  Map& entry_with(FK&& fk, FV&& fv) {
    if (w_.pretty_) {
      if (!has_entries_) w_.write("\n");
      w_.indent();
      fk(w_);
      w_.write(": ");
      fv(w_);
      w_.write(",\n");
      w_.dedent();
    } else {
      if (has_entries_) w_.write(", ");
      fk(w_);
      w_.write(": ");
      fv(w_);
    }
    has_entries_ = true;
    return *this;
  }
  template <class Range>
  Map& entries(const Range& range) {
    for (const auto& [k, v] : range) entry(k, v);
    return *this;
  }
  void finish() {
    if (done_) return;
    done_ = true;
    w_.write("}");
  }

 private:
  DebugWriter& w_;
  bool has_entries_ = false;
  bool done_ = false;
};

inline DebugWriter::Struct DebugWriter::struct_(std::string_view name) { return Struct(*this, name); }
inline DebugWriter::Tuple DebugWriter::tuple(std::string_view name) { return Tuple(*this, name); }
inline DebugWriter::List DebugWriter::list() { return List(*this); }
inline DebugWriter::Set DebugWriter::set() { return Set(*this); }
inline DebugWriter::Map DebugWriter::map() { return Map(*this); }

// The debug text of any printable value.
template <class T>
std::string debug_string(const T& v, bool pretty = false) {
  DebugWriter w(pretty);
  w.value(v);
  return w.take();
}

// ---- built-in forms ----

// Records declared for the JSON toolkit print from the same declaration:
// "Name { field: value, .. }" with the fields in declared order. A record
// that must hide fields (secrets) declares its own `debug_fmt`, which wins.
template <class T>
  requires(serde::DescribedRecord<T> && !AdlDebug<T>)
struct Debug<T> {
  static void fmt(DebugWriter& w, const T& v) {
    auto s = w.struct_(serde::Describe<T>::name);
    serde::for_each_field(v, [&s](std::string_view name, const auto& value) { s.field(name, value); });
    s.finish();
  }
};

template <>
struct Debug<bool> {
  static void fmt(DebugWriter& w, bool v) { w.boolean(v); }
};
template <>
struct Debug<char> {
  static void fmt(DebugWriter& w, char v) { w.chr(static_cast<unsigned char>(v)); }
};
template <>
struct Debug<char32_t> {
  static void fmt(DebugWriter& w, char32_t v) { w.chr(v); }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
           !std::is_same_v<I, char32_t> && !std::is_same_v<I, char16_t> && !std::is_same_v<I, char8_t> &&
           !std::is_same_v<I, wchar_t>)
struct Debug<I> {
  static void fmt(DebugWriter& w, I v) { w.integer(v); }
};
template <>
struct Debug<double> {
  static void fmt(DebugWriter& w, double v) { w.f64(v); }
};
template <>
struct Debug<float> {
  static void fmt(DebugWriter& w, float v) { w.f32(v); }
};

template <>
struct Debug<std::string> {
  static void fmt(DebugWriter& w, const std::string& v) { w.str(v); }
};
template <>
struct Debug<std::string_view> {
  static void fmt(DebugWriter& w, std::string_view v) { w.str(v); }
};
template <>
struct Debug<const char*> {
  static void fmt(DebugWriter& w, const char* v) { w.str(v ? std::string_view(v) : std::string_view()); }
};
template <std::size_t N>
struct Debug<char[N]> {
  // A string literal: up to its terminating NUL.
  static void fmt(DebugWriter& w, const char (&v)[N]) {
    std::size_t n = 0;
    while (n < N && v[n] != '\0') ++n;
    w.str(std::string_view(v, n));
  }
};

template <class E>
  requires(std::is_enum_v<E> && serde::TextEnum<E>)
struct Debug<E> {
  static void fmt(DebugWriter& w, E v) {
    const std::string_view name = serde::enum_name(v);
    if (!name.empty())
      w.unit(name);
    else  // a value outside the declared members: its number
      w.integer(static_cast<std::underlying_type_t<E>>(v));
  }
};

template <class T>
struct Debug<std::optional<T>> {
  static void fmt(DebugWriter& w, const std::optional<T>& v) {
    if (v)
      w.tuple("Some").field(*v).finish();
    else
      w.unit("None");
  }
};

template <class T, class E>
struct Debug<Result<T, E>> {
  static void fmt(DebugWriter& w, const Result<T, E>& v) {
    if (v.has_value())
      w.tuple("Ok").field(v.value()).finish();
    else
      w.tuple("Err").field(v.error()).finish();
  }
};

template <>
struct Debug<Unit> {
  static void fmt(DebugWriter& w, Unit) { w.write("()"); }
};

template <class A, class B>
struct Debug<std::pair<A, B>> {
  static void fmt(DebugWriter& w, const std::pair<A, B>& v) { w.tuple("").field(v.first).field(v.second).finish(); }
};

template <class... Ts>
struct Debug<std::tuple<Ts...>> {
  static void fmt(DebugWriter& w, const std::tuple<Ts...>& v) {
    auto t = w.tuple("");
    std::apply([&](const auto&... xs) { (t.field(xs), ...); }, v);
    t.finish();
  }
};

namespace detail {
template <class Seq>
struct DebugList {
  static void fmt(DebugWriter& w, const Seq& v) { w.list().entries(v).finish(); }
};
template <class S>
struct DebugSet {
  static void fmt(DebugWriter& w, const S& v) { w.set().entries(v).finish(); }
};
template <class M>
struct DebugMap {
  static void fmt(DebugWriter& w, const M& v) { w.map().entries(v).finish(); }
};
}  // namespace detail

template <class T, class A>
struct Debug<std::vector<T, A>> : detail::DebugList<std::vector<T, A>> {};
template <class T, std::size_t N>
struct Debug<std::array<T, N>> : detail::DebugList<std::array<T, N>> {};
template <class T, class A>
struct Debug<std::deque<T, A>> : detail::DebugList<std::deque<T, A>> {};
template <class T, std::size_t N>
struct Debug<std::span<T, N>> : detail::DebugList<std::span<T, N>> {};
template <class T, class C, class A>
struct Debug<std::set<T, C, A>> : detail::DebugSet<std::set<T, C, A>> {};
template <class T, class H, class Eq, class A>
struct Debug<std::unordered_set<T, H, Eq, A>> : detail::DebugSet<std::unordered_set<T, H, Eq, A>> {};
template <class K, class V, class C, class A>
struct Debug<std::map<K, V, C, A>> : detail::DebugMap<std::map<K, V, C, A>> {};
template <class K, class V, class H, class Eq, class A>
struct Debug<std::unordered_map<K, V, H, Eq, A>> : detail::DebugMap<std::unordered_map<K, V, H, Eq, A>> {};

template <class Rep, class Period>
struct Debug<std::chrono::duration<Rep, Period>> {
  static void fmt(DebugWriter& w, const std::chrono::duration<Rep, Period>& d) {
    w.write(duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
  }
};

}  // namespace lx_core::fmt
