// Binance's listen-key reply: a status and body (the input's first byte
// picks the status) answered to the request for a new key. An error status
// never gives a key; a key given is the text the reply's "listenKey" holds,
// as the project's own JSON reader reads it.

#include <memory>
#include <string>

#include "exchanges_ws/binance/listen_key.hpp"
#include "harness.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/serde/read.hpp"
#include "rest_client.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool local = setenv("ORVANE_BINANCE_REST_URL", "http://127.0.0.1:9", 1) == 0;
  fuzz::check(local, "the listen key's address could not be set");
  constexpr std::uint16_t kStatuses[] = {200, 200, 200, 201, 400, 401, 403, 418, 429, 500, 503};
  auto sender = std::make_shared<fuzz::ReplySender>();
  sender->status = kStatuses[data[0] % std::size(kStatuses)];
  sender->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  auto key = lx_core::runtime::block_on(exchanges_ws::binance::request_listen_key(sender, "fuzz-key", false));
  if (!key) return 0;
  fuzz::check(sender->status < 400, "an error status gives a listen key", std::to_string(sender->status));
  const auto value = lx_core::serde::from_str<boost::json::value>(sender->body);
  const auto* object = value ? value->if_object() : nullptr;
  const auto* held = object != nullptr ? object->if_contains("listenKey") : nullptr;
  fuzz::check(held != nullptr && held->is_string() && std::string(held->as_string()) == *key,
              "the listen key given is not the reply's", *key);
  return 0;
}
