/*
 * Turns parameter texts into checked numbers or refuses them, with errors that name the key and
 * quote the text. Numeric readers build on each other: read_unsigned yields a bare error kind,
 * unsigned_param wraps it through int_error, and bounded_param adds a range. The two text checks
 * share refuse_text and differ in the refused characters and in whether empty text passes. The
 * last two functions word the failure of a JSON reply that did not read.
 */
#include "lx_exchanges/common/params.hpp"

#include <optional>
#include <string>

#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/deserializer.hpp"

namespace lx_exchanges::common {

lx_core::Result<std::uint64_t, std::string_view> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return lx_core::Err<std::string_view>{"Empty"};
  // Only one sign is dropped: "+7" reads as 7, while "+", "++7" and "-7" are all InvalidDigit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return lx_core::Err<std::string_view>{"InvalidDigit"};
  std::uint64_t v = 0;
  // Overflow is remembered instead of returned at once, so a bad character further on still wins:
  // "999x" with a max of 255 is InvalidDigit, not PosOverflow.
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return lx_core::Err<std::string_view>{"InvalidDigit"};
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With max 255, "256" reaches v = 25 and d = 6,
    // and 25 > (255 - 6) / 10 = 24 overflows; "255" compares 25 with 25 and passes.
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return lx_core::Err<std::string_view>{"PosOverflow"};
  return v;
}

lx_core::Error int_error(std::string_view key, std::string_view text, std::string_view kind) {
  std::string m = "Unable to parse ";
  m += key;
  m += " value: ";
  m += quoted(text);
  m += ", error: ParseIntError { kind: ";
  m += kind;
  m += " }";
  return lx_core::Error(std::move(m));
}

lx_core::Res<std::uint64_t> unsigned_param(std::string_view key, std::string_view text, std::uint64_t max) {
  auto v = read_unsigned(text, max);
  if (!v) return lx_core::Err<lx_core::Error>{int_error(key, text, v.error())};
  return v.value();
}

std::string quoted(std::string_view text) { return lx_core::fmt::debug_string(std::string(text)); }

// The pointer refers into `params` and holds only while that map and its entry live.
const std::string* find_param(const lx_core::domain::exchanges::entities::ExtraParams& params, const std::string& key) {
  if (!params) return nullptr;
  const auto it = params->find(key);
  return it == params->end() ? nullptr : &it->second;
}

lx_core::Res<double> read_float_param(std::string_view key, std::string_view text) {
  auto v = lx_core::utils::deserializer::parse_float_text(text);
  if (v) return v.value();
  std::string m = "Unable to parse ";
  m += key;
  m += " value: ";
  m += quoted(text);
  m += ", error: ParseFloatError { kind: ";
  m += text.empty() ? "Empty" : "Invalid";
  m += " }";
  return lx_core::fail(std::move(m));
}

lx_core::Res<std::string> bounded_param(std::string_view key, std::string_view text, std::uint64_t min,
                                        std::uint64_t max, std::string_view range_message) {
  // The 255 cap applies before the range: with max 100, "200" gets `range_message` but "300" gets
  // the PosOverflow error.
  auto v = unsigned_param(key, text, 255);
  if (!v) return lx_core::Err<lx_core::Error>{std::move(v).error()};
  if (v.value() < min || v.value() > max) return lx_core::fail(std::string(range_message));
  return std::to_string(v.value());
}

namespace {

lx_core::Res<void> refuse_text(std::string_view key, std::string_view value, std::string_view refused_chars,
                               bool refuse_empty) {
  bool refused = refuse_empty && value.empty();
  for (const char c : value) {
    // Where plain char is signed, bytes from 0x80 up are negative and would count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || refused_chars.find(c) != std::string_view::npos) refused = true;
  }
  if (!refused) return {};
  std::string m = "Invalid ";
  m += key;
  m += " value: ";
  m += quoted(value);
  return lx_core::fail(std::move(m));
}

}  // namespace

lx_core::Res<void> check_query_text(std::string_view key, std::string_view value) {
  return refuse_text(key, value, "&=+#%?", false);
}

lx_core::Res<void> check_path_text(std::string_view key, std::string_view value) {
  return refuse_text(key, value, "/?#% ", true);
}

lx_core::Error parsing_error(std::string_view prefix, const lx_core::serde::JsonError& error) {
  using lx_core::domain::exchanges::common::ExchangeError;
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  std::string message(prefix);
  message += error.debug();
  // The exchange answered, and may have acted, but its record did not read.
  return ExchangeError{ExchangeErrorKind::ParsingError, std::move(message), std::nullopt, true}.to_error();
}

lx_core::domain::exchanges::common::ExchangeError unreadable_content(const lx_core::serde::JsonError& error,
                                                                     std::string_view content) {
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  std::string m = "Unable to parse response.content: ";
  m += error.to_string();
  m += '\n';
  m += content;
  return {ExchangeErrorKind::ParsingError, std::move(m), std::nullopt};
}

}  // namespace lx_exchanges::common
