/*
 * Signs a login from the API secret, a clock reading and the verify path, then has
 * operation_message frame it under the op "login".
 */
#include "exchanges_ws/clients/passphrase_login.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "exchanges_ws/clients/operation.hpp"

#include "lx_exchanges/common/signing.hpp"

namespace exchanges_ws {

namespace json = boost::json;

namespace {
json::string_view sv(std::string_view s) { return json::string_view(s.data(), s.size()); }
}  // namespace

std::string passphrase_login(const connector::ConnectionOptions& options, std::int64_t unix_seconds,
                             std::string_view verify_path) {
  // The same text is signed and sent, so the timestamp member matches the one under the signature.
  const std::string timestamp = std::to_string(unix_seconds);
  const lx_exchanges::common::HmacSha256Key key(options.api_secret);
  // sign_raw's result goes straight into Base64; a hex digest encoded here would give a different
  // signature.
  const std::string sign =
      lx_exchanges::common::base64_encode(key.sign_raw(timestamp + "GET" + std::string(verify_path)));
  json::object args;
  args["apiKey"] = sv(options.api_key);
  args["passphrase"] = sv(options.api_passphrase);
  args["sign"] = sv(sign);
  args["timestamp"] = sv(timestamp);
  return operation_message(json::array{std::move(args)}, "login");
}

std::int64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which max raises to 0.
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0);
}

}  // namespace exchanges_ws
