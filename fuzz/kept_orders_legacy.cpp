// The kept orders as earlier versions left them (a file and its journal),
// read for their carry-over into the database. The input is the file's
// text, a NUL byte, then the journal's bytes. What reads, written again as
// those versions wrote it, reads back the same and whole.

#include <string>
#include <string_view>

#include "harness.hpp"
#include "lx_core/fmt/debug.hpp"
#include "orvane/trader/kept_orders_legacy.hpp"
#include "orvane/trader/legacy_writer.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

using namespace orvane::trader::exchange_trader;

std::string text_of_orders(const std::vector<UnsettledOrder>& orders) {
  std::string out;
  for (const auto& o : orders) out += legacy_file_text({o}) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view file = input.substr(0, cut);
  const std::string_view journal = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  const LegacyRead read = read_legacy_orders(file, journal);
  const LegacyRead again = read_legacy_orders(legacy_file_text(read.orders), {});
  fuzz::check(again.skipped.empty(), "an order read, written again, does not read",
              again.skipped.empty() ? std::string() : again.skipped.front());
  fuzz::same(text_of_orders(read.orders), text_of_orders(again.orders), "an order read back differs");
  return 0;
}
