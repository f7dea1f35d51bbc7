#include "lx_exchanges/common/option_symbol.hpp"

#include <utility>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/domain/exchanges/option_delivery_date.hpp"

namespace lx_exchanges::common {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::ExtraParams;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string option_quote(const ExtraParams& extra_params, Exchange exchange, std::optional<lx_core::Error>* failure) {
  std::string date;
  std::string strike;
  std::string type;
  const auto fail_once = [failure](lx_core::Error e) {
    if (failure != nullptr && !*failure) *failure = std::move(e);
  };
  if (extra_params && !extra_params->empty()) {
    const auto& params = *extra_params;
    if (auto it = params.find("option_price"); it != params.end()) strike = it->second;
    if (auto it = params.find("option_delivery_date"); it != params.end()) {
      auto d = lx_core::domain::exchanges::get_option_delivery_date(it->second, exchange);
      if (d) {
        date = std::move(d).value();
      } else {
        fail_once(std::move(d).error());
      }
    }
    if (auto it = params.find("option_type"); it != params.end()) {
      const std::string t = ascii_lower(it->second);
      if (t == "c" || t == "call") {
        type = "C";
      } else if (t == "p" || t == "put") {
        type = "P";
      } else {
        fail_once(lx_core::Error("Invalid option_type value: " + lx_core::fmt::debug_string(it->second) +
                                 ", only c, call, p or put are valid!"));
      }
    }
  }
  return date + "-" + strike + "-" + type;
}

lx_core::Res<OptionSymbol> option_symbol(const CurrencyPair& pair, const ExtraParams& extra_params,
                                         Exchange exchange) {
  std::optional<lx_core::Error> failure;
  CurrencyPair option_pair(pair.base, option_quote(extra_params, exchange, &failure));
  if (failure) return lx_core::Err<lx_core::Error>{std::move(*failure)};
  std::string symbol = option_pair.symbol(U'-');
  return OptionSymbol{std::move(option_pair), std::move(symbol)};
}

}  // namespace lx_exchanges::common
