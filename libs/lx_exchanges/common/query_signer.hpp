#pragma once
// The query signature of the Binance, MEXC and Bitmart clients: the request's
// parameters, in key order, with "timestamp" in its place among them, then
// "signature" = hex HMAC-SHA256 of the query text written so far, last.
//
//   https://host/api/v3/order?quantity=1&side=BUY&symbol=BTCUSDT&timestamp=1499827319559&signature=c8db...
//
// The query is signed and sent as written (a space or non-ASCII byte encoded). So that
// a caller's text (a client order id, an extra parameter) can neither add a
// parameter nor change what the exchange decodes, a key or value holding one
// of & = + # % ? or a control character is refused before anything is sent.

#include <cstdint>
#include <string>
#include <string_view>

#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::common {

// Milliseconds since the Unix epoch.
using MillisClock = std::uint64_t (*)();

struct QuerySigning {
  bool signature = true;  // append the signature
  bool timestamp = true;  // put "timestamp" among the parameters
  // The key of the appended signature ("sign" on Zoomex's v1 interface).
  std::string_view signature_key = "signature";
};

inline constexpr QuerySigning kSigned{true, true};
inline constexpr QuerySigning kUnsigned{false, false};

// Why `text` cannot stand in a signed query unencoded, or nullptr.
const char* unsafe_query_text(std::string_view text) noexcept;

// The request address on `base` (host, or override address with scheme) and
// `path`: the parameters in key order, "timestamp" = clock() when asked, then
// the signature under `signing.signature_key` when asked. No "?" when nothing is sent. A null clock reads the
// system clock.
lx_core::Res<std::string> build_uri(std::string_view base, std::string_view path, Query query,
                                    const HmacSha256Key& key, QuerySigning signing, MillisClock clock = nullptr);

}  // namespace lx_exchanges::common
