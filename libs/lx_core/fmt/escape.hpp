#pragma once
// Quoted debug texts of strings and characters.
//
// Escapes: \0 \t \r \n \\ and the active quote; any other control or format
// character, unassigned-looking private-use character and combining mark as
// \u{hex} (lower-case hex, no leading zeros); every other printable character,
// ASCII or not, unchanged. Bytes that are not valid UTF-8 print as U+FFFD.

#include <string>
#include <string_view>

namespace lx_core::fmt {

// "text" with the escapes above; double quotes are escaped, single are not.
void append_debug_str(std::string& out, std::string_view text);
std::string debug_str(std::string_view text);

// 'c' with the escapes above; single quotes are escaped, double are not.
void append_debug_char(std::string& out, char32_t c);

// `text` with its line breaks written as \n and \r (two characters each),
// so that the record it goes into stays one line.
void append_one_line(std::string& out, std::string_view text);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `c` (U+FFFD for values that are not scalar values).
void append_utf8(std::string& out, char32_t c);

}  // namespace lx_core::fmt
