// The data service's REST answers: a body given to a question for candles
// and to one for a data series, read by the client as it reads the
// service's (a scripted sender in place of the network, every question
// answered with the same body), and as an error record.

#include <cstdlib>
#include <memory>
#include <string>

#include "harness.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/datasource/client.hpp"
#include "testing/scripted_sender.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ds = orvane::datasource;
  using testing_support::ScriptedReply;
  static const bool host = setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1:9", 1) == 0;
  fuzz::check(host, "the data service's address could not be set");
  const std::string body(fuzz::text_of(data, size));
  (void)ds::read_datasource_error(body);
  auto sender = std::make_shared<testing_support::ScriptedSender>();
  sender->set_default(ScriptedReply::respond(200, body));
  ds::RestOptions options;
  options.make_client = [sender]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    return std::shared_ptr<lx_core::client::rest::HttpSender>(sender);
  };
  const auto end = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(1'704'067'200'000));
  (void)lx_core::runtime::block_on(ds::DataSourceClient::retrieve_historical_candles(
      "key", "secret", {"candles-1h-BTC/USDT-bybit|Normalized"}, 5, end, options));
  (void)lx_core::runtime::block_on(
      ds::DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "key", "secret", options));
  return 0;
}
