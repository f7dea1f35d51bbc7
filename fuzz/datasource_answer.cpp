// The data service's REST answers: a body given to a question for candles
// and to one for a data series, read by the client as it reads the
// service's (a scripted sender in place of the network, every question
// answered with the same body), and as an error record.
//
// Oracles: the candles read into rows and read straight into a row store
// agree (the same error, or the same topics with as many rows each, at most
// as many as asked); a data series read has an entry for the topic asked.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "harness.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/rows/row_store.hpp"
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
  const std::vector<std::string> candles{"candles-1h-BTC/USDT-bybit|Normalized"};
  constexpr std::size_t kCount = 5;
  auto rows = lx_core::runtime::block_on(
      ds::DataSourceClient::retrieve_historical_candles("key", "secret", candles, kCount, end, options));
  auto store = std::make_shared<orvane::rows::RowStore>();
  auto stored = lx_core::runtime::block_on(
      ds::DataSourceClient::retrieve_historical_candles(store, "key", "secret", candles, kCount, end, options));
  fuzz::same(rows ? "read" : rows.error().to_string(), stored ? "read" : stored.error().to_string(),
             "the candles read into rows and into a store fail otherwise");
  if (rows) {
    std::map<std::string, std::size_t> a;
    std::map<std::string, std::size_t> b;
    for (const auto& [topic, list] : *rows) {
      fuzz::check(list.size() <= kCount, "more candles are read than were asked for", topic);
      a[topic] = list.size();
    }
    for (const auto& [topic, list] : *stored) b[topic] = list.size();
    fuzz::check(a == b, "the candles read into rows and into a store differ");
  }
  auto series = lx_core::runtime::block_on(
      ds::DataSourceClient::retrieve_historical_data({"glassnode|1h|p"}, "key", "secret", options));
  if (series) fuzz::check(series->count("glassnode|1h|p") == 1, "a data series read has no entry for its topic");
  return 0;
}
