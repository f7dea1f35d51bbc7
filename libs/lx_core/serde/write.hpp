#pragma once
// Compact JSON text from C++ values, using the same declarations as reading.
//
//   std::string text = lx_core::serde::to_json(foo);
//   boost::json::value v = lx_core::serde::to_json_value(foo);
//
// Integers as digits, floating-point numbers in their shortest round-trip
// form (1.0, 0.1, 1e16, 1e-7), non-finite numbers as null, texts with the
// usual escapes. Records write their fields in declared order under their
// write keys; internally tagged choices write the tag first.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lx_core/fmt/number.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/serde/read.hpp"

namespace lx_core::serde {

// Appends s as a JSON string: quotes, and escapes for '"', '\\' and control characters.
void append_json_string(std::string& out, std::string_view s);

// Appends the compact text of a JSON value, members in their order, numbers
// in their shortest form (non-finite as null). `append_string(out, text)`
// writes every string and key and may refuse one (false), which ends the
// writing with false.
template <class AppendString>
bool append_json_value(std::string& out, const boost::json::value& v, const AppendString& append_string) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return true;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
    case boost::json::kind::int64: fmt::append_int(out, v.get_int64()); return true;
    case boost::json::kind::uint64: fmt::append_int(out, v.get_uint64()); return true;
    case boost::json::kind::double_: fmt::append_f64_json(out, v.get_double()); return true;
    case boost::json::kind::string: return append_string(out, std::string_view(v.get_string()));
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!append_json_value(out, item, append_string)) return false;
      }
      out += ']';
      return true;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        if (!append_string(out, std::string_view(kv.key()))) return false;
        out += ':';
        if (!append_json_value(out, kv.value(), append_string)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

class Writer {
 public:
  std::string& out() noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  void integer(I v) {
    fmt::append_int(out_, v);
  }
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { append_json_string(out_, s); }
  // "key": (the separating comma is the caller's, see comma())
  void key(std::string_view k) {
    string(k);
    out_ += ':';
  }
  void comma() { out_ += ','; }
  void raw(std::string_view text) { out_ += text; }
  void begin_object() { out_ += '{'; }
  void end_object() { out_ += '}'; }
  void begin_array() { out_ += '['; }
  void end_array() { out_ += ']'; }

 private:
  std::string out_;
};

template <class T>
concept HasCodecWrite = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };

template <class T>
void write_value(Writer& w, const T& v);

namespace detail {

template <class FD>
void write_field_value(Writer& w, const typename FD::value_type& v) {
  using H = typename FD::write_hook;
  if constexpr (std::is_same_v<H, NoHook>) {
    write_value(w, v);
  } else if constexpr (requires { H::fn; }) {
    H::fn(w, v);
  } else {
    H::serialize(w, v);
  }
}

template <class T>
void write_record(Writer& w, const T& obj, bool need_comma = false) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using FD = std::decay_t<decltype(fd)>;
          if (fd.skip_) return;
          const auto& v = obj.*(FD::member);
          if constexpr (is_optional<typename FD::value_type>::value) {
            if (fd.skip_if_none_ && !v.has_value()) return;
          }
          if (need_comma) w.comma();
          need_comma = true;
          w.key(fd.out_key());
          write_field_value<FD>(w, v);
        };
        (one(f), ...);
      },
      Describe<T>::fields);
}

template <class T>
void write_choice(Writer& w, const T& v) {
  using D = Describe<T>;
  using C = std::decay_t<decltype(D::choice)>;
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        const std::size_t index = v.index();
        if constexpr (std::is_same_v<C, Untagged>) {
          if constexpr (std::is_same_v<A, std::monostate>)
            w.null();
          else
            write_value(w, alt);
        } else if constexpr (requires { D::choice.tag; }) {
          w.begin_object();
          w.key(D::choice.tag);
          w.string(tag_text_of(D::choice.texts, index));
          if constexpr (DescribedRecord<A>) write_record(w, alt, true);
          w.end_object();
        } else {
          const std::string_view name = tag_text_of(D::choice.texts, index);
          if constexpr (std::is_same_v<A, std::monostate>) {
            w.string(name);
          } else {
            w.begin_object();
            w.key(name);
            write_value(w, alt);
            w.end_object();
          }
        }
      },
      v);
}

void write_json_value(Writer& w, const boost::json::value& v);

}  // namespace detail

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (HasCodecWrite<T>) {
    Codec<T>::write(w, v);
  } else if constexpr (DescribedRecord<T>) {
    w.begin_object();
    detail::write_record(w, v);
    w.end_object();
  } else if constexpr (DescribedChoice<T>) {
    detail::write_choice(w, v);
  } else if constexpr (TextEnum<T>) {
    w.string(enum_text(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.has_value())
      write_value(w, *v);
    else
      w.null();
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.comma();
      first = false;
      write_value(w, e);
    }
    w.end_array();
  } else if constexpr (detail::is_string_map<T>::value) {
    w.begin_object();
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.comma();
      first = false;
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  } else if constexpr (detail::is_tuple<T>::value) {
    w.begin_array();
    bool first = true;
    std::apply(
        [&](const auto&... e) {
          auto one = [&](const auto& x) {
            if (!first) w.comma();
            first = false;
            write_value(w, x);
          };
          (one(e), ...);
        },
        v);
    w.end_array();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    detail::write_json_value(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type: declare Describe<T> or Codec<T>");
  }
}

// Compact JSON text of a value.
template <class T>
std::string to_json(const T& v) {
  Writer w;
  write_value(w, v);
  return w.take();
}

// Reorders every object of `v`, at every level, by ascending byte order of
// its keys, as a sorted map would list them, so equal records give equal
// values and texts however their fields were declared.
void sort_keys(boost::json::value& v);

// The value as a parsed JSON value (numbers exactly as written, object keys
// in ascending byte order).
boost::json::value json_text_to_value(std::string_view text);

template <class T>
boost::json::value to_json_value(const T& v) {
  return json_text_to_value(to_json(v));
}

}  // namespace lx_core::serde
