#pragma once
// Reading the exchange-keys file: a JSON list of exchange credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/utils/result.hpp"

namespace orvane::trader {

struct KeysFileError {
  enum class Kind : std::uint8_t { Open, Read, Parse, Repeated };
  Kind kind = Kind::Open;
  // Open, Read: the system's error text. Parse: where the text went wrong
  // ("invalid exchange-keys file <path> at line L column C: entry 2, field
  // \"environment\": ...") and what that place takes, never a text found
  // in the file, which may be a key, secret or passphrase. Repeated: the
  // market that two or more entries name, and those entries' numbers
  // ("invalid exchange-keys file <path>: entries 1 and 3 ...").
  std::string text;
};

// A leading UTF-8 byte-order mark is skipped; a file of UTF-16 text is
// refused as such (Parse).
lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>
load_exchange_keys(const std::string& path);

// The file's text read as load_exchange_keys reads it (Parse and Repeated
// errors only, which name no file: "invalid exchange-keys file at line ...").
lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>
read_exchange_keys_text(std::string_view text);

// The environments a run takes keys of: a live run mainnet keys only, a
// testnet run any but mainnet ones; the manager runtime takes any.
enum class KeysEnvironment : std::uint8_t { Any, Mainnet, NotMainnet };

// The error line for a key of `env` in a run that takes `rule`, or nothing
// when the key fits.
std::optional<std::string> environment_conflict(KeysEnvironment rule,
                                                lx_core::domain::exchanges::entities::Environment env);

}  // namespace orvane::trader
