#pragma once
// The login of the streams that sign with a passphrase (OKX, Bitget):
//   {"args":[{"apiKey":K,"passphrase":P,"sign":S,"timestamp":T}],"op":"login"}
// T is the clock in whole seconds since the epoch, as text; S is the Base64
// HMAC-SHA256 (keyed with the API secret) of T + "GET" + the exchange's
// verify path.

#include <cstdint>
#include <string>
#include <string_view>

#include "exchanges_ws/stream/connector.hpp"

namespace exchanges_ws {

std::string passphrase_login(const connector::ConnectionOptions& options, std::int64_t unix_seconds,
                             std::string_view verify_path);

// The clock in whole seconds since the epoch (0 before it).
std::int64_t unix_seconds_now();

}  // namespace exchanges_ws
