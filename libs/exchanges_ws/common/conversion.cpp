/*
 * Turns symbols and millisecond stamps from exchange records into domain values, reporting
 * unusable input as an ExchangeResponseError instead of throwing.
 */
#include "exchanges_ws/common/conversion.hpp"

#include <limits>
#include <string>

namespace exchanges_ws {

lx_core::Result<lx_core::domain::exchanges::entities::CurrencyPair, error::Error> linear_pair(std::string_view symbol) {
  // The search takes the first match: in BTCUSDT it is at 3, so the base is the first three
  // characters, and the quote is the fixed text USDT.
  const auto at = symbol.find("USDT");
  if (at == std::string_view::npos) {
    return lx_core::Err<error::Error>{error::Error::exchange_response("Linear will have USDT: " + std::string(symbol))};
  }
  return lx_core::domain::exchanges::entities::CurrencyPair(std::string(symbol.substr(0, at)), "USDT");
}

lx_core::Result<lx_core::utils::time::UtcDateTime, error::Error> time_of_millis(std::int64_t millis,
                                                                               std::string_view what) {
  auto t = lx_core::utils::time::get_datetime_from_millis(millis);
  if (!t) {
    return lx_core::Err<error::Error>{
        error::Error::exchange_response(std::string(what) + " out of range: " + std::to_string(millis))};
  }
  return *t;
}

lx_core::Result<lx_core::utils::time::UtcDateTime, error::Error> time_of_millis(std::uint64_t millis,
                                                                               std::string_view what) {
  // The check must precede the cast: 9223372036854775808 (2^63) would turn into a negative stamp,
  // and the error would then print a number the exchange never sent.
  if (millis > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return lx_core::Err<error::Error>{
        error::Error::exchange_response(std::string(what) + " out of range: " + std::to_string(millis))};
  }
  // Passing what on keeps the field's name in the error if the signed overload rejects the stamp.
  return time_of_millis(static_cast<std::int64_t>(millis), what);
}

}  // namespace exchanges_ws
