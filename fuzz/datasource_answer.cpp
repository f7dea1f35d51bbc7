// The data service's REST answers: a status and a body given to a question
// for candles and to one for a data series, read by the client as it reads
// the service's (a scripted sender in place of the network, every question
// answered with the same status and body, and a Retry-After of 0 so that
// an answer asked again is asked at once), and the body as an error record.
//
// The input: its first byte picks the status, the rest is the body.
//
// Oracles:
// - the candles read into rows and read straight into a row store agree
//   (the same error, or the same topics with as many rows each, at most as
//   many as asked); a data series read has an entry for the topic asked;
// - an answer whose status is no 2xx is never read as rows: every question
//   fails, its error naming the status (or the refused key), after one
//   attempt, or at most four for a 429 or a 5xx;
// - a body that is an error record (an object whose "error" is a text, as
//   Boost.JSON reads it) is never read as rows, whatever the status;
// - a 2xx other than 200 is read as a 200 is: the same questions read, with
//   as many rows for each topic.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "harness.hpp"
#include "independent.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/rows/row_store.hpp"
#include "testing/scripted_sender.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

namespace ds = orvane::datasource;
using testing_support::ScriptedReply;

constexpr std::uint16_t kStatuses[] = {200, 200, 200, 200, 200, 200, 201, 204, 299, 100, 199, 300, 301, 304, 400,
                                       401, 403, 404, 418, 429, 500, 502, 503, 504, 599, 600};
constexpr std::size_t kCount = 5;
constexpr std::size_t kMostAttempts = 4;
const std::string kCandles = "candles-1h-BTC/USDT-bybit|Normalized";
const std::string kSeries = "glassnode|1h|p";

// One call's outcome: its error ("" when it read), the rows of each topic,
// and the questions it sent.
struct Outcome {
  std::string error;
  std::map<std::string, std::size_t> rows;
  std::size_t sent = 0;
};

template <class Result>
Outcome outcome_of(const Result& result, std::size_t sent) {
  Outcome o;
  o.sent = sent;
  if (!result) {
    o.error = result.error().to_string();
    if (o.error.empty()) o.error = "(an empty error)";
    return o;
  }
  for (const auto& [topic, list] : *result) o.rows[topic] = list.size();
  return o;
}

// The three questions answered with `status` and `body`: the candles into
// rows, the candles into a store, the data series.
struct Answers {
  Outcome rows;
  Outcome stored;
  Outcome series;
};

Answers ask(std::uint16_t status, const std::string& body) {
  auto sender = std::make_shared<testing_support::ScriptedSender>();
  sender->set_default(ScriptedReply::respond(status, body, {{"Retry-After", "0"}}));
  ds::RestOptions options;
  options.make_client = [sender]() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    return std::shared_ptr<lx_core::client::rest::HttpSender>(sender);
  };
  const auto end = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(1'704'067'200'000));
  const std::vector<std::string> candles{kCandles};
  Answers a;
  std::size_t before = sender->request_count();
  auto rows = lx_core::runtime::block_on(
      ds::DataSourceClient::retrieve_historical_candles("key", "secret", candles, kCount, end, options));
  a.rows = outcome_of(rows, sender->request_count() - before);
  before = sender->request_count();
  auto store = std::make_shared<orvane::rows::RowStore>();
  auto stored = lx_core::runtime::block_on(
      ds::DataSourceClient::retrieve_historical_candles(store, "key", "secret", candles, kCount, end, options));
  a.stored = outcome_of(stored, sender->request_count() - before);
  before = sender->request_count();
  auto series = lx_core::runtime::block_on(
      ds::DataSourceClient::retrieve_historical_data({kSeries}, "key", "secret", options));
  a.series = outcome_of(series, sender->request_count() - before);
  return a;
}

// Whether Boost.JSON reads `body` as an error record: an object whose
// "error" is a text (none where this reading cannot judge).
bool error_record(const std::string& body) {
  namespace ind = fuzz::independent;
  if (!ind::decidable(body)) return false;
  const auto v = ind::parse(body, ind::Utf8::Checked);
  if (!v) return false;
  const auto* error = ind::member(*v, "error");
  return error != nullptr && error->is_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool host = setenv("DATASOURCE_RESTFUL_HOST", "http://127.0.0.1:9", 1) == 0;
  fuzz::check(host, "the data service's address could not be set");
  if (size == 0) return 0;
  const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(fuzz::text_of(data + 1, size - 1));
  (void)ds::read_datasource_error(body);
  const Answers a = ask(status, body);

  fuzz::same(a.rows.error.empty() ? "read" : a.rows.error, a.stored.error.empty() ? "read" : a.stored.error,
             "the candles read into rows and into a store fail otherwise");
  if (a.rows.error.empty()) {
    for (const auto& [topic, n] : a.rows.rows)
      fuzz::check(n <= kCount, "more candles are read than were asked for", topic);
    fuzz::check(a.rows.rows == a.stored.rows, "the candles read into rows and into a store differ");
  }
  if (a.series.error.empty())
    fuzz::check(a.series.rows.count(kSeries) == 1, "a data series read has no entry for its topic");

  const std::string answered = "answered " + std::to_string(status);
  const bool success = status >= 200 && status <= 299;
  const bool busy = status == 429 || (status >= 500 && status <= 599);
  for (const Outcome* o : {&a.rows, &a.stored, &a.series}) {
    if (!success) {
      fuzz::check(!o->error.empty(), "an error status is read as rows", answered);
      fuzz::check(o->error.find(std::to_string(status)) != std::string::npos ||
                      o->error.find("refused the key") != std::string::npos,
                  "an error status's failure does not name it", answered + ": " + o->error);
      fuzz::check(o->sent >= 1 && o->sent <= (busy ? kMostAttempts : 1),
                  "an error status is asked again otherwise than its kind allows",
                  answered + ", asked " + std::to_string(o->sent) + " times");
    }
    if (error_record(body)) fuzz::check(!o->error.empty(), "an error record is read as rows", answered);
  }

  if (success && status != 200) {
    const Answers ok = ask(200, body);
    const auto alike = [&](const Outcome& x, const Outcome& y, const char* what) {
      fuzz::check(x.error.empty() == y.error.empty() && x.rows == y.rows,
                  "a 2xx answer is read otherwise than a 200", answered + ": " + what);
    };
    alike(a.rows, ok.rows, "the candles");
    alike(a.stored, ok.stored, "the candles into a store");
    alike(a.series, ok.series, "the data series");
  }
  return 0;
}
