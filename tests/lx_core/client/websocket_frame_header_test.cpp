// Frame headers read from raw bytes: lengths in every form, compared without
// overflow, and the one kind of frame the client takes without the
// WebSocket layer.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include "lx_core/client/ws/frame_header.hpp"
#include "testing/scripted_ws_peer.hpp"

namespace lx_core::client::ws::frames {
namespace {

using testing_support::bytes_of;

// Hands the bytes over as unsigned, so 0x80 and above are not seen as negative. The result is
// empty while the header is incomplete; the payload need not be there.
std::optional<Header> read(const std::string& s) {
  return read_header(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(FrameHeader, ReadsEveryLengthFormAndWaitsForTheWholeHeader) {
  struct Case {
    const char* name;
    std::string header;
    std::uint64_t payload;
    std::size_t size;
    bool minimal;
    bool plain;
  };
  // `size` counts the header alone: the masked row has 2 bytes plus a 4-byte key, so 6. A length
  // is minimal when no shorter form could hold it: 16 bits from 126 up, 64 bits from 65536 up, so
  // 125 and 65535 in the longer forms are not. `plain` needs a minimal length and also a final,
  // unmasked text or binary frame with no reserved bit set.
  const Case cases[] = {
      {"7-bit text", bytes_of({0x81, 0x05}), 5, 2, true, true},
      {"7-bit binary, empty", bytes_of({0x82, 0x00}), 0, 2, true, true},
      {"16-bit", bytes_of({0x81, 0x7e, 0x01, 0x00}), 256, 4, true, true},
      {"16-bit for 25 bytes", bytes_of({0x81, 0x7e, 0x00, 0x19}), 25, 4, false, false},
      {"16-bit for 125 bytes", bytes_of({0x81, 0x7e, 0x00, 0x7d}), 125, 4, false, false},
      {"64-bit", bytes_of({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}), 65536, 10, true, true},
      {"64-bit for 65535 bytes", bytes_of({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), 65535, 10, false, false},
      {"64-bit for 2^64-10 bytes", bytes_of({0x81, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf6}),
       std::numeric_limits<std::uint64_t>::max() - 9, 10, true, true},
      {"masked", bytes_of({0x81, 0x85, 1, 2, 3, 4}), 5, 6, true, false},
      {"not final", bytes_of({0x01, 0x01}), 1, 2, true, false},
      {"continuation", bytes_of({0x80, 0x01}), 1, 2, true, false},
      {"reserved bit 1", bytes_of({0xc1, 0x01}), 1, 2, true, false},
      {"reserved bit 2", bytes_of({0xa2, 0x01}), 1, 2, true, false},
      {"reserved bit 3", bytes_of({0x91, 0x01}), 1, 2, true, false},
      {"reserved opcode", bytes_of({0x83, 0x01}), 1, 2, true, false},
      {"ping", bytes_of({0x89, 0x00}), 0, 2, true, false},
      {"close", bytes_of({0x88, 0x02}), 2, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each shorter start of the header must give nothing, so a header cut by the socket is never
    // read with a wrong length.
    for (std::size_t n = 0; n < c.header.size(); ++n) EXPECT_FALSE(read(c.header.substr(0, n))) << n << " bytes";
    auto h = read(c.header);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->payload, c.payload);
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(minimal_length(*h), c.minimal);
    EXPECT_EQ(plain_data(*h), c.plain);
  }
}

TEST(FrameHeader, SizesNeverOverflow) {
  // The payload is 2^64-10 and the header 10 bytes, so their sum is 2^64, one more than 64 bits
  // can hold; frame_size stops at the maximum instead.
  auto h = read(bytes_of({0x81, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf6}));
  ASSERT_TRUE(h);
  // Header plus payload would wrap to a few bytes in size_t.
  EXPECT_EQ(frame_size(*h), std::numeric_limits<std::size_t>::max());
  // Even the largest n is refused: behind the 10 header bytes it leaves 2^64-11, one byte less
  // than the payload. Comparing n with the capped frame_size would wrongly accept it.
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{4096}, std::numeric_limits<std::size_t>::max()})
    EXPECT_FALSE(whole(*h, n)) << n;

  auto small = read(bytes_of({0x82, 0x03}));
  ASSERT_TRUE(small);
  // Two header bytes and three of payload. With one byte present, taking the header size from it
  // unsigned would wrap to a huge count, so that case is checked too.
  EXPECT_EQ(frame_size(*small), 5u);
  EXPECT_FALSE(whole(*small, 4));
  EXPECT_TRUE(whole(*small, 5));
  EXPECT_FALSE(whole(*small, 1));  // not even the header
}

TEST(FrameHeader, TextEndingMidCharacter) {
  struct Case {
    std::string text;
    bool mid;
  };
  // The lead byte tells the length: 0xc3 opens two bytes, 0xe2 three, 0xf0 four. The answer is
  // true only while some of them are still to come, so "\xe2\x82" is mid-character and
  // "\xe2\x82\xac" is not.
  const Case cases[] = {
      {"", false},           {"abc", false},          {"\xc3", true},         {"\xc3\xa9", false},
      {"a\xe2\x82", true},   {"a\xe2", true},         {"\xe2\x82\xac", false}, {"\xf0\x9f\x98", true},
      {"\xf0\x9f", true},    {"\xf0", true},          {"\xf0\x9f\x98\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ends_mid_character(c.text), c.mid) << testing::PrintToString(c.text);
}

// On every prefix that the WebSocket layer's own UTF-8 check lets through,
// ending mid-character is exactly what its final check refuses.
TEST(FrameHeader, EndingMidCharacterAgreesWithTheProtocolLayersCheck) {
  std::mt19937_64 rng(0x07f8);
  // The first eight pieces are whole characters of one to four bytes; the last four are not valid
  // UTF-8, so some texts must be turned away by the check.
  static const char* const pieces[] = {"a", "\x7f", "\xc3\xa9", "\xdf\xbf", "\xe2\x82\xac", "\xef\xbf\xbd",
                                       "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80"};
  int checked = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    // Cuts off up to three bytes, enough to leave only the lead byte of a four-byte character. An
    // empty text is left alone, as the remainder by zero is undefined.
    text.resize(text.size() - (text.empty() ? 0 : rng() % std::min<std::size_t>(text.size(), 4)));
    boost::beast::websocket::detail::utf8_checker check;
    // Text already refused by write() is skipped: the two checks need to agree only on text valid
    // so far.
    if (!check.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) continue;
    ++checked;
    EXPECT_EQ(ends_mid_character(text), !check.finish()) << testing::PrintToString(text);
  }
  // Keeps the test from passing on skipped rounds alone.
  EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace lx_core::client::ws::frames
