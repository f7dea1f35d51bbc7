#pragma once
// keys/ reads the exchange-keys file. It stands on no other folder of the
// trader.
//
// Reading the exchange-keys file: a JSON list of exchange credentials.

#include <cstddef>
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
  // Open: the system's error text, or what the path names when that is
  // not a regular file ("it is a named pipe, not a regular file; ...").
  // Read: the system's error text, or the bound a larger file passed.
  // Parse: where the text went wrong
  // ("invalid exchange-keys file <path> at line L column C: entry 2, field
  // \"environment\": ...") and what that place takes, never a text found
  // in the file, which may be a key, secret or passphrase. Repeated: the
  // market that two or more entries name, and those entries' numbers
  // ("invalid exchange-keys file <path>: entries 1 and 3 ...").
  std::string text;
};

// The most an exchange-keys file may hold (1 MiB): a file of every market's
// entries is a few kilobytes. A larger one is refused unread.
inline constexpr std::size_t kKeysFileBound = std::size_t{1} << 20;

// The file is opened without waiting (a link is followed to a regular file
// only: a named pipe, a device, a socket or a folder is refused as Open) and
// read up to kKeysFileBound. A leading UTF-8 byte-order mark is skipped; a
// file of UTF-16 text is refused as such (Parse). Where `exposure` is given
// it is set, once the file is open, to the warning that the file's mode or
// owner lets others than the engine's user read or change it ("... its mode
// 0644 lets other users read it; run `chmod 600 <path>` ..."), or that its
// folder lets them rename a file over it (others may write the folder and
// it is not sticky), or nothing.
lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>
load_exchange_keys(const std::string& path, std::optional<std::string>* exposure = nullptr);

// Whether the exposure warning of the file at `path` is to be logged: the
// first of the path in this process, one that differs from the last told,
// or any with `anew` (a run that starts tells it again). Nothing (the file
// mended) forgets the path; a path whose file did not open is not asked.
bool exposure_to_tell(const std::string& path, const std::optional<std::string>& exposure, bool anew);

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
