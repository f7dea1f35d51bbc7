// The times of packed rows as texts and back.
#include "orvane/rows/packed_row.hpp"

namespace orvane::rows::packed_time {

std::optional<std::int64_t> read(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool neg = p != end && *p == '-';
  if (neg) ++p;
  const std::size_t n = static_cast<std::size_t>(end - p);
  // "0" alone may start with a zero; "-0" is not how a time is written.
  if (n == 0 || n > 19 || (*p == '0' && (n > 1 || neg))) return std::nullopt;
  std::uint64_t v = 0;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) return std::nullopt;
    v = v * 10 + d;  // 19 digits fit in 64 unsigned bits
  }
  constexpr std::uint64_t kMost = static_cast<std::uint64_t>(INT64_MAX);
  if (v > kMost + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
}

std::size_t write(std::int64_t ms, char* out) noexcept {
  std::size_t at = 0;
  std::uint64_t v = static_cast<std::uint64_t>(ms);
  if (ms < 0) {
    out[at++] = '-';
    v = ~v + 1;
  }
  char tmp[20];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out[at++] = tmp[--n];
  return at;
}

}  // namespace orvane::rows::packed_time
