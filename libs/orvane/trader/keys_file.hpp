#pragma once
// Reading the exchange-keys file: a JSON list of exchange credentials.

#include <string>
#include <vector>

#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/utils/result.hpp"

namespace orvane::trader {

struct KeysFileError {
  enum class Kind : std::uint8_t { Open, Read, Parse };
  Kind kind = Kind::Open;
  // Open: the system's error text. Parse: where the text went wrong
  // ("invalid exchange-keys file at line L column C"), never the text
  // itself, which may quote a key.
  std::string text;
};

lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>
load_exchange_keys(const std::string& path);

}  // namespace orvane::trader
