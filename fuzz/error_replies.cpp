// The judgement of an answer as an error, for every exchange: the shared
// status rules and error-body reader, then the exchange's own check of the
// body. The input: two bytes of status (100 to 599), one byte whose low bit
// adds a "Retry-After" header and whose next bit Bybit's rate-limit reset
// header "X-Bapi-Limit-Reset-Timestamp" (each value the text up to the next
// line break), then the body.
//
// Oracles: an error status (4xx, 5xx) whose body is no JSON (a proxy's
// page) is always an error (with the exchange's JSON, the exchange's check
// judges it); an error's outcome is unknown for a 5xx answer, known for a
// 4xx one (a refusal the exchange stated); a wait Bybit's check takes from
// its reset header is the time from now to the header's moment (ms since
// the epoch, computed here), none where the header is no such moment.

#include <cstdint>
#include <optional>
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

// The reset header's moment as the exchange writes it: ms since the epoch,
// a sign or none then digits, within the calendar.
std::optional<std::int64_t> moment_of(std::string_view value) {
  std::string_view digits = value;
  const bool negative = digits.starts_with('-');
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t ms = 0;
  for (const char c : digits) ms = ms * 10 + (c - '0');
  if (negative) ms = -ms;
  if (ms < -62'167'219'200'000 || ms > 253'402'300'799'999) return std::nullopt;  // years 0 to 9999
  return ms;
}

// Bybit's rate-limit wait against the header, at a fixed now.
void bybit_wait(const rest::RestResponse& response) {
  constexpr std::int64_t kNowMs = 1'700'000'000'000;
  const auto error = lx_exchanges::bybit::error::ErrorHandlerBybit::check_error_at(response, kNowMs * 1'000'000);
  if (!error || !error->error_type.retry_after()) return;
  const auto header = response.header.get(lx_exchanges::bybit::error::kResetHeader);
  const auto moment = header ? moment_of(*header) : std::nullopt;
  fuzz::check(moment.has_value(), "a rate-limit wait taken from no moment", header ? std::string(*header) : "");
  const auto want = common::RetryDuration::from_millis(*moment > kNowMs ? static_cast<std::uint64_t>(*moment - kNowMs) : 0);
  const auto& got = *error->error_type.retry_after();
  fuzz::check(got.secs() == want.secs() && got.subsec_nanos() == want.subsec_nanos(),
              "a rate-limit wait otherwise than its header says", std::string(*header) + ": " + got.debug());
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  rest::RestResponse response;
  response.status = static_cast<std::uint16_t>(100 + (data[0] | (data[1] << 8)) % 500);
  std::string_view rest_of = fuzz::text_of(data + 3, size - 3);
  const auto header = [&](std::string_view name) {
    const std::size_t end = rest_of.find('\n');
    response.header.append(std::string(name), std::string(rest_of.substr(0, end)));
    rest_of = end == std::string_view::npos ? std::string_view{} : rest_of.substr(end + 1);
  };
  if ((data[2] & 1) != 0) header("Retry-After");
  if ((data[2] & 2) != 0) header(lx_exchanges::bybit::error::kResetHeader);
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
  bybit_wait(response);
  return 0;
}
