#pragma once
// Reading the texts callers hand over as request parameters, and the reply
// reading failure every connector reports the same way.

#include <cstdint>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_exchanges::common {

// An unsigned whole number of at most `max`: digits with one optional leading
// "+". The failure is the integer reader's kind: "Empty", "InvalidDigit" or
// "PosOverflow".
lx_core::Result<std::uint64_t, std::string_view> read_unsigned(std::string_view text, std::uint64_t max);

// "Unable to parse <key> value: "<text>", error: ParseIntError { kind: <kind> }"
lx_core::Error int_error(std::string_view key, std::string_view text, std::string_view kind);

// read_unsigned with int_error as its failure.
lx_core::Res<std::uint64_t> unsigned_param(std::string_view key, std::string_view text, std::uint64_t max);

// The debug form of a text: quoted, with backslash escapes.
std::string quoted(std::string_view text);

// The value of `key` among the extra parameters, or null.
const std::string* find_param(const lx_core::domain::exchanges::entities::ExtraParams& params, const std::string& key);

// A decimal floating-point number (or inf / nan); otherwise
// "Unable to parse <key> value: \"<text>\", error: ParseFloatError { kind: Empty|Invalid }".
lx_core::Res<double> read_float_param(std::string_view key, std::string_view text);

// An unsigned 8-bit number within [min, max]; outside it `range_message`.
// The value goes on as its digits ("+20" is sent as "20").
lx_core::Res<std::string> bounded_param(std::string_view key, std::string_view text, std::uint64_t min,
                                        std::uint64_t max, std::string_view range_message);

// Outside text that goes into a query unencoded (symbols, pass-through
// filters): refused when it holds one of & = + # % ? or a control character,
// so it can never change which parameters are sent and signed. The error
// names the parameter: "Invalid <key> value: \"<text>\"".
lx_core::Res<void> check_query_text(std::string_view key, std::string_view value);

// Outside text that ends a request path unencoded (order identifiers):
// refused when empty or holding one of / ? # % a space or a control
// character, so it can never name another resource. "Invalid <key> value: ..."
lx_core::Res<void> check_path_text(std::string_view key, std::string_view value);

// The ParsingError (no code) "<prefix><reader error in debug form>" of an
// answer that did not read; its outcome is unknown.
lx_core::Error parsing_error(std::string_view prefix, const lx_core::serde::JsonError& error);

// What an error check answers for a body it cannot read: a ParsingError (no
// code) "Unable to parse response.content: <reader error>\n<body>".
lx_core::domain::exchanges::common::ExchangeError unreadable_content(const lx_core::serde::JsonError& error,
                                                                     std::string_view content);

}  // namespace lx_exchanges::common
