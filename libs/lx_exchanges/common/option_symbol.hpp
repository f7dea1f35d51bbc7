#pragma once
// The option symbol of a unified request on the option markets that name an
// option "<base>-<date>-<strike>-<C|P>" (Bybit, Binance): the pair's base
// and the extra parameters "option_delivery_date" (milliseconds since the
// epoch, written as the market's date by get_option_delivery_date),
// "option_price" (the strike, unchanged) and "option_type" (c or call: "C";
// p or put: "P"; any letter case). The pair's quote plays no part.

#include <optional>
#include <string>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

// `pair` is the base with the quote "<date>-<strike>-<C|P>", `symbol` its
// text joined by "-": "BTC-29DEC23-40000-C", "BTC-231229-40000-C".
struct OptionSymbol {
  lx_core::domain::exchanges::entities::CurrencyPair pair;
  std::string symbol;
};

// "<date>-<strike>-<C|P>" for `exchange`. A missing parameter leaves its part
// empty ("--" without any); a part whose parameter does not read stays empty
// too, and the first such failure is kept in `failure` when given: the date
// reader's error, or "Invalid option_type value: \"<text>\", only c, call, p
// or put are valid!".
std::string option_quote(const lx_core::domain::exchanges::entities::ExtraParams& extra_params,
                         lx_core::domain::exchanges::entities::Exchange exchange,
                         std::optional<lx_core::Error>* failure);

// The option symbol, or the first failure of option_quote.
lx_core::Res<OptionSymbol> option_symbol(const lx_core::domain::exchanges::entities::CurrencyPair& pair,
                                         const lx_core::domain::exchanges::entities::ExtraParams& extra_params,
                                         lx_core::domain::exchanges::entities::Exchange exchange);

}  // namespace lx_exchanges::common
