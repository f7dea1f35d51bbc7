#include "lx_core/fmt/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lx_core::fmt {
namespace {

TEST(DebugStr, EscapesTable) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      // Printable non-ASCII stays as it is; C1 controls, format characters
      // and non-breaking spaces do not.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80\""},
      {"\xC2\x85|\xC2\xA0|\xC2\xAD|\xE2\x80\x8B|\xEF\xBB\xBF", R"("\u{85}|\u{a0}|\u{ad}|\u{200b}|\u{feff}")"},
      // A combining mark is escaped so it cannot fuse with the text around it.
      {"e\xCC\x81", R"("e\u{301}")"},
      // Malformed UTF-8: each bad byte becomes U+FFFD, valid text around it survives.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.in;
}

TEST(DebugStr, CharsEscapeSingleQuoteOnly) {
  auto chr = [](char32_t c) {
    std::string out;
    append_debug_char(out, c);
    return out;
  };
  EXPECT_EQ(chr(U'a'), "'a'");
  EXPECT_EQ(chr(U'\''), R"('\'')");
  EXPECT_EQ(chr(U'"'), "'\"'");
  EXPECT_EQ(chr(U'\n'), R"('\n')");
  EXPECT_EQ(chr(U'\0'), R"('\0')");
  EXPECT_EQ(chr(0x10FFFF), R"('\u{10ffff}')");
  EXPECT_EQ(chr(0x1F680), "'\xF0\x9F\x9A\x80'");
  EXPECT_EQ(chr(0xD800), "'\xEF\xBF\xBD'");  // not a scalar value
}

}  // namespace
}  // namespace lx_core::fmt
