// The judgement of an answer as an error, for every exchange: the shared
// status rules and error-body reader, then the exchange's own check of the
// body. The input: two bytes of status (100 to 599), one byte whose low bit
// adds a "Retry-After" header (its value the text up to the first line
// break), then the body.
//
// Oracles: an error status (4xx, 5xx) whose body is no JSON (a proxy's
// page) is always an error (with the exchange's JSON, the exchange's check
// judges it); an error's outcome is unknown for a 5xx answer, known for a
// 4xx one (a refusal the exchange stated).

#include <string>
#include <string_view>

#include "harness.hpp"
#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/binance/error.hpp"
#include "lx_exchanges/bitget/error.hpp"
#include "lx_exchanges/bitmart/error.hpp"
#include "lx_exchanges/bybit/error.hpp"
#include "lx_exchanges/common/no_body_check.hpp"
#include "lx_exchanges/gateio/error.hpp"
#include "lx_exchanges/kucoin/error.hpp"
#include "lx_exchanges/mexc/error.hpp"
#include "lx_exchanges/okx/error.hpp"
#include "lx_exchanges/zoomex/inverse/rest/error.hpp"

namespace {

namespace rest = lx_core::client::rest;
namespace common = lx_core::domain::exchanges::common;
using lx_core::domain::exchanges::entities::Exchange;

template <class EH>
void judge(const rest::RestResponse& response, bool json, Exchange exchange, const char* name) {
  for (const bool accept_empty : {false, true}) {
    const common::ExchangeErrorHandler<EH> handler("fuzz-account", accept_empty, exchange);
    const auto error = handler.get_rest_error(response, "", rest::RequestId{});
    const std::string detail = std::string(name) + ", status " + std::to_string(response.status);
    if (response.status >= 400 && !json) fuzz::check(error.has_value(), "an error status is taken as success", detail);
    if (!error) continue;
    if (response.status >= 500)
      fuzz::check(error->outcome_unknown, "a 5xx answer's outcome is told as known", detail);
    else if (response.status >= 400)
      fuzz::check(!error->outcome_unknown, "a 4xx refusal's outcome is told as unknown", detail);
  }
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  rest::RestResponse response;
  response.status = static_cast<std::uint16_t>(100 + (data[0] | (data[1] << 8)) % 500);
  std::string_view rest_of = fuzz::text_of(data + 3, size - 3);
  if ((data[2] & 1) != 0) {
    const std::size_t end = rest_of.find('\n');
    response.header.append("Retry-After", std::string(rest_of.substr(0, end)));
    rest_of = end == std::string_view::npos ? std::string_view{} : rest_of.substr(end + 1);
  }
  response.content = std::string(rest_of);
  const bool json = fuzz::some_json(response.content);
  namespace lx = lx_exchanges;
  judge<lx::okx::error::ErrorHandlerOkx>(response, json, Exchange::OkxLinear, "OKX");
  judge<lx::bybit::error::ErrorHandlerBybit>(response, json, Exchange::BybitLinear, "Bybit");
  judge<lx::bybit::error::SpotErrorHandlerBybit>(response, json, Exchange::BybitSpot, "Bybit spot");
  judge<lx::gateio::error::ErrorHandlerGateIo>(response, json, Exchange::GateIoSpot, "Gate");
  judge<lx::gateio::error::ErrorHandlerGateIoFutures>(response, json, Exchange::GateIoLinear, "Gate futures");
  judge<lx::kucoin::error::ErrorHandlerKucoin>(response, json, Exchange::KucoinSpot, "KuCoin");
  judge<lx::bitget::error::ErrorHandlerBitget>(response, json, Exchange::BitgetLinear, "Bitget");
  judge<lx::zoomex::inverse::rest::error::ErrorHandlerZoomex>(response, json, Exchange::ZoomexInverse, "Zoomex");
  judge<lx::binance::error::ErrorHandlerBinance>(response, json, Exchange::BinanceSpot, "Binance");
  judge<lx::binance::error::ErrorHandlerBinanceFutures>(response, json, Exchange::BinanceLinear, "Binance futures");
  judge<lx::binance::error::ErrorHandlerBinanceOption>(response, json, Exchange::BinanceOption, "Binance options");
  judge<lx::bitmart::spot::rest::error::ErrorHandlerBitmart>(response, json, Exchange::BitmartSpot, "Bitmart");
  judge<lx::bitmart::linear::rest::error::ErrorHandlerBitmart>(response, json, Exchange::BitmartLinear, "Bitmart futures");
  judge<lx::mexc::spot::rest::error::ErrorHandlerMexc>(response, json, Exchange::MexcSpot, "MEXC");
  judge<lx::mexc::linear::rest::error::ErrorHandlerMexc>(response, json, Exchange::MexcLinear, "MEXC futures");
  judge<lx::common::NoBodyCheck>(response, json, Exchange::GmexSpot, "GMEX, Paradigm");
  return 0;
}
