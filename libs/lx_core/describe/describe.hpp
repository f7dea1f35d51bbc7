#pragma once
// Declarations of records and choices for the JSON reader and writer.
//
// A record declares its fields once; reading, writing and debug printing all
// use that declaration:
//
//   struct Foo { std::string order_id; std::optional<double> price; std::uint64_t qty = 0; };
//
//   template <> struct lx_core::serde::Describe<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = std::make_tuple(
//         field<&Foo::order_id>("order_id").key("orderId"),
//         field<&Foo::price>("price").read_with<string_or_float_opt>(),
//         field<&Foo::qty>("qty").alias("quantity").default_());
//   };
//
// Field options:
//   key(k)          JSON key (default: the field name); also the write key
//   alias(a)        a further accepted key (up to four)
//   write_key(k)    a different key on write
//   default_()      a missing key keeps the value of a default-constructed
//                   record (member initialisers apply); in the array form a
//                   short array leaves the remaining default fields as they are
//   read_with<H>()  H::deserialize(Reader&, T&) -> bool, or a function
//                   pointer of that shape, or one returning Result<T, JsonError>
//   write_with<W>() W::serialize(Writer&, const T&), or such a function pointer
//   skip_if_none()  on write, an empty optional leaves the key out
//   skip()          neither read nor written (keeps its default)
// A std::optional field without a read hook may be missing from an object
// (it stays empty); with a hook it must be declared default_() for that.
// A std::optional<T> field whose hook reads a T holds no value for null or
// "" (an exchange's way of writing "none" in a number field); any other
// value is read by the hook.
//
// Choices (T is a std::variant):
//
//   template <> struct lx_core::serde::Describe<Filter> {   // Filter = std::variant<A, B>
//     static constexpr std::string_view name = "Filter";
//     static constexpr auto choice = internally_tagged("filterType", tags("PRICE", "LOT"));
//   };
//
//   internally_tagged(key, texts)  {"key": "text", ...fields} or ["text", fields...]
//   externally_tagged(texts)       {"text": value}; "text" for std::monostate alternatives
//   untagged()                     the first alternative that reads the value
// `tags("a", "b")` names one text per alternative; `tag_texts({{"a", 0}, {"A", 0},
// {"b", 1}})` lists several accepted texts per alternative (the first of each
// alternative is written).

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace lx_core::serde {

template <class T>
struct Describe;

// ---------------------------------------------------------------- fields

template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using class_type = C;
  using value_type = V;
};

struct NoHook {};

template <auto F>
struct FnHook {
  static constexpr auto fn = F;
};

struct FieldOptions {
  std::string_view name_;
  std::string_view key_;
  std::string_view write_key_;
  std::array<std::string_view, 4> aliases_{};
  std::size_t alias_count_ = 0;
  bool has_default_ = false;
  bool skip_if_none_ = false;
  bool skip_ = false;

  constexpr std::string_view out_key() const { return write_key_.empty() ? key_ : write_key_; }
  constexpr std::size_t key_count() const { return skip_ ? 0 : 1 + alias_count_; }
};

template <auto Member, class ReadHook = NoHook, class WriteHook = NoHook>
struct Field : FieldOptions {
  static constexpr auto member = Member;
  using class_type = typename member_traits<decltype(Member)>::class_type;
  using value_type = typename member_traits<decltype(Member)>::value_type;
  using read_hook = ReadHook;
  using write_hook = WriteHook;

  constexpr Field key(std::string_view k) const {
    Field c = *this;
    c.key_ = k;
    return c;
  }
  constexpr Field alias(std::string_view a) const {
    Field c = *this;
    c.aliases_[c.alias_count_++] = a;  // more than four aliases: not a constant expression
    return c;
  }
  constexpr Field write_key(std::string_view k) const {
    Field c = *this;
    c.write_key_ = k;
    return c;
  }
  constexpr Field default_() const {
    Field c = *this;
    c.has_default_ = true;
    return c;
  }
  constexpr Field skip_if_none() const {
    Field c = *this;
    c.skip_if_none_ = true;
    return c;
  }
  constexpr Field skip() const {
    Field c = *this;
    c.skip_ = true;
    return c;
  }
  template <class H>
  constexpr Field<Member, H, WriteHook> read_with() const {
    return Field<Member, H, WriteHook>{*this};
  }
  template <auto F>
  constexpr Field<Member, FnHook<F>, WriteHook> read_with() const {
    return Field<Member, FnHook<F>, WriteHook>{*this};
  }
  template <class W>
  constexpr Field<Member, ReadHook, W> write_with() const {
    return Field<Member, ReadHook, W>{*this};
  }
  template <auto F>
  constexpr Field<Member, ReadHook, FnHook<F>> write_with() const {
    return Field<Member, ReadHook, FnHook<F>>{*this};
  }
};

template <auto Member>
constexpr Field<Member> field(std::string_view name) {
  Field<Member> f{};
  f.name_ = name;
  f.key_ = name;
  return f;
}

// ---------------------------------------------------------------- choices

struct TagText {
  std::string_view text;
  std::size_t alternative;
};

template <std::size_t N>
struct InternallyTagged {
  std::string_view tag;
  std::array<TagText, N> texts;
};
template <std::size_t N>
struct ExternallyTagged {
  std::array<TagText, N> texts;
};
struct Untagged {};

template <class... S>
constexpr std::array<TagText, sizeof...(S)> tags(S... texts) {
  std::size_t i = 0;
  return {TagText{std::string_view(texts), i++}...};
}
template <std::size_t N>
constexpr std::array<TagText, N> tag_texts(const TagText (&texts)[N]) {
  std::array<TagText, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = texts[i];
  return out;
}

template <std::size_t N>
constexpr InternallyTagged<N> internally_tagged(std::string_view tag, std::array<TagText, N> texts) {
  return {tag, texts};
}
template <std::size_t N>
constexpr ExternallyTagged<N> externally_tagged(std::array<TagText, N> texts) {
  return {texts};
}
constexpr Untagged untagged() { return {}; }

// ---------------------------------------------------------------- concepts

template <class T>
concept DescribedRecord = requires {
  Describe<T>::name;
  Describe<T>::fields;
};

template <class T>
concept DescribedChoice = requires {
  Describe<T>::name;
  Describe<T>::choice;
};

// Calls f(name, value) for each field of a record, in declared order
// (skipped fields included: debug texts show every field).
template <class T, class F>
  requires DescribedRecord<std::remove_const_t<T>>
void for_each_field(T& obj, F&& f) {
  std::apply([&](const auto&... fs) { (f(fs.name_, obj.*(fs.member)), ...); }, Describe<std::remove_const_t<T>>::fields);
}

// The text written for a choice's alternative: its first listed text.
template <std::size_t N>
constexpr std::string_view tag_text_of(const std::array<TagText, N>& texts, std::size_t alternative) {
  for (const auto& t : texts)
    if (t.alternative == alternative) return t.text;
  return {};
}

}  // namespace lx_core::serde
