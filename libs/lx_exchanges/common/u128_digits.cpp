/*
 * Reads an integer too wide for a 64-bit type by checking its digits as text, without converting
 * it to a number.
 */
#include "lx_exchanges/common/u128_digits.hpp"

#include "lx_core/serde/reader.hpp"

namespace lx_exchanges::common {

bool u128_digits::deserialize(lx_core::serde::Reader& r, std::string& out) {
  static constexpr std::string_view kMax = "340282366920938463463374607431768211455";
  const int c = r.peek_ws();
  if (c == '-') return r.fail_peek("number out of range");
  if (c < '0' || c > '9') return r.fail_peek("invalid number");
  const std::string_view text = r.text();
  const std::size_t start = r.index();
  while (r.peek() >= '0' && r.peek() <= '9') r.eat();
  const std::string_view digits = text.substr(start, r.index() - start);
  if (digits.size() > 1 && digits.front() == '0') return r.fail_here("invalid number");
  // Texts of equal length compare like the numbers themselves, because leading zeros were refused
  // above; 38 digits or fewer always fit.
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax))
    return r.fail_here("number out of range");
  out.assign(digits);
  return true;
}

}  // namespace lx_exchanges::common
