/*
 * Reads a credentials file whole into memory and parses it, returning a failure as a KeysFileError
 * whose kind names the step; a separate stateless check matches one key's environment to the run's
 * rule.
 */
#include "orvane/trader/keys_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lx_core/serde/read.hpp"

namespace orvane::trader {

lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>
load_exchange_keys(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read at once, before another library call can overwrite it.
  if (!in) return lx_core::err(KeysFileError{KeysFileError::Kind::Open, std::strerror(errno)});
  std::ostringstream buf;
  // An empty file inserts nothing, which sets failbit on buf alone; the parser then gets empty
  // text.
  buf << in.rdbuf();
  if (in.bad()) return lx_core::err(KeysFileError{KeysFileError::Kind::Read, "Failed to read the exchange-keys file"});
  auto parsed = lx_core::serde::from_str<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>>(buf.str());
  if (!parsed) {
    const auto& e = parsed.error();
    // Only the position is passed on, so no credential reaches the error text.
    return lx_core::err(KeysFileError{KeysFileError::Kind::Parse, "invalid exchange-keys file at line " +
                                                                     std::to_string(e.line) + " column " +
                                                                     std::to_string(e.column)});
  }
  return std::move(parsed).value();
}

std::optional<std::string> environment_conflict(KeysEnvironment rule,
                                                lx_core::domain::exchanges::entities::Environment env) {
  using lx_core::domain::exchanges::entities::Environment;
  if (rule == KeysEnvironment::Mainnet && env != Environment::Mainnet)
    return "Provided api key for Testnet when attempting to run Live Trade.";
  if (rule == KeysEnvironment::NotMainnet && env == Environment::Mainnet)
    return "Provided api key for Mainnet when attempting to run LiveTestnet.";
  // Any matches neither test above, so it takes a key of whatever environment.
  return std::nullopt;
}

}  // namespace orvane::trader
