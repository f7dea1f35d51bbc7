// The manager engine's user configuration: any bytes as "./config.json" in
// the working directory (a scratch folder of the process's own), loaded by
// the engine's `init`. The target moves into that folder on its first input,
// so the folders and the artifact prefix given to it must be absolute paths
// (scripts/fuzz gives them so).
//
// Oracles, against Boost.JSON's strict reading of the same bytes (UTF-8
// checked):
// - a file that reads as an object is taken, and what the engine holds is
//   that object (a zero whose exponent no double holds, which that reading
//   makes NaN, as zero), every object's members in the order of their keys;
// - a file that reads as JSON but no object is refused as no object, the
//   document shown as compact JSON: whole when it is 201 bytes or shorter,
//   else its first 200 bytes cut back to where a character begins, then
//   "... (its first N bytes; the file holds M bytes)";
// - a file over 1 MiB is refused unread, as too large;
// - a file that does not read is refused as no JSON, the refusal holding
//   the JSON reader's own error text and no byte of the file besides;
// - the reader may refuse a document nested deeper than its limit, as too
//   deep;
// - the file is never written.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>

#include "harness.hpp"
#include "independent.hpp"
#include "lx_core/cache/cache.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/strategy/manager_strategy.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"
#include "orvane/trader/orders/mod.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

namespace json = boost::json;
namespace ind = fuzz::independent;
using lx_core::runtime::block_on;

// The nesting the reader reads at most (Boost.JSON's default).
constexpr std::size_t kReaderDepth = 32;
// The most of a document no object that a refusal shows, and the most a
// file may hold.
constexpr std::size_t kShownBytes = 200;
constexpr std::size_t kFileBound = std::size_t{1} << 20;

const std::string kNotJson = "config.json is not valid JSON: ";
const std::string kNotObject = "config.json is not valid Object! ";

// The value as the engine documents keeping it: NaN (only a zero with an
// exponent too large makes one) as zero, each object's members in the order
// of their keys.
json::value as_kept(const json::value& v) {
  if (const auto* o = v.if_object()) {
    std::map<std::string, json::value> sorted;
    for (const auto& kv : *o) sorted[std::string(kv.key())] = as_kept(kv.value());
    json::object out;
    for (auto& [k, e] : sorted) out.emplace(k, std::move(e));
    return out;
  }
  if (const auto* a = v.if_array()) {
    json::array out;
    for (const auto& e : *a) out.push_back(as_kept(e));
    return out;
  }
  if (const auto* d = v.if_double(); d && std::isnan(*d)) return 0.0;
  return v;
}

std::size_t depth_of(const json::value& v) {
  std::size_t most = 0;
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) most = std::max(most, depth_of(kv.value()));
    return most + 1;
  }
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) most = std::max(most, depth_of(e));
    return most + 1;
  }
  return 0;
}

// Every object's members in the order of their keys, none named twice.
bool ordered(const json::value& v) {
  if (const auto* o = v.if_object()) {
    const json::key_value_pair* last = nullptr;
    for (const auto& kv : *o) {
      if (last != nullptr && !(last->key() < kv.key())) return false;
      if (!ordered(kv.value())) return false;
      last = &kv;
    }
  }
  if (const auto* a = v.if_array())
    for (const auto& e : *a)
      if (!ordered(e)) return false;
  return true;
}

// The JSON reader's own error texts.
const std::set<std::string>& reader_texts() {
  static const std::set<std::string> texts = [] {
    std::set<std::string> out;
    for (int e = 1; e < 256; ++e) out.insert(json::make_error_code(static_cast<json::error>(e)).message());
    return out;
  }();
  return texts;
}

std::string read_back(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<orvane::strategy::ManagerStrategy> engine() {
  auto [tx, rx] = orvane::trader::signal_channel();
  auto made = block_on(orvane::trader::ExchangeTrader::manager_new({}, "keys.json",
                                                                   lx_core::cache::make_in_memory_cache(8), 1,
                                                                   std::move(rx)));
  fuzz::check(made.has_value(), "the trader cannot be built", made ? std::string() : made.error().to_string());
  auto built = block_on(orvane::strategy::ManagerStrategyBuilder()
                            .params({1, "keys.json"})
                            .trader(std::move(made).value())
                            .refresh_period(std::chrono::hours(1))
                            .build());
  fuzz::check(built.has_value(), "the engine cannot be built");
  return std::move(built).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool moved = [] {
    std::error_code ec;
    std::filesystem::current_path(fuzz::scratch(), ec);
    return !ec;
  }();
  fuzz::check(moved, "the scratch folder cannot be the working directory");
  const std::string text(fuzz::text_of(data, size));
  const char* path = orvane::strategy::ManagerStrategy::kConfigPath;
  {
    std::ofstream out("config.json.new", std::ios::binary | std::ios::trunc);
    out << text;
    fuzz::check(out.good(), "the file cannot be written");
  }
  std::filesystem::rename("config.json.new", path);

  auto e = engine();
  auto loaded = block_on(e->init());
  auto held = block_on(e->get_config());
  fuzz::check(held.has_value(), "the configuration cannot be had");
  const std::string refusal = loaded ? std::string() : loaded.error().to_string();
  e.reset();
  fuzz::same(read_back(path), text, "the file is written");

  const auto doc = ind::parse(text, ind::Utf8::Checked);
  if (loaded) {
    fuzz::check(doc.has_value() && doc->is_object(), "a file that is no JSON object is taken", text);
    fuzz::check(*held == as_kept(*doc), "the configuration taken is not the file's",
                json::serialize(*held) + "\nfile: " + json::serialize(*doc));
    fuzz::check(ordered(*held), "the configuration's members are not in the order of their keys",
                json::serialize(*held));
    return 0;
  }
  if (refusal.rfind(kNotObject, 0) == 0) {
    fuzz::check(doc.has_value() && !doc->is_object(), "a file refused as no object otherwise than it reads", refusal);
    const std::string shown = refusal.substr(kNotObject.size());
    // The document as compact JSON (compared as text: Boost.JSON's reading
    // of a long number written back may differ in its last digit).
    const std::string whole = json::serialize(as_kept(*doc));
    if (whole.size() <= kShownBytes + 1) {
      const auto again = ind::parse(shown, ind::Utf8::Checked);
      fuzz::check(again.has_value() && again->kind() == doc->kind() && shown == whole,
                  "a document refused as no object is shown otherwise than it reads", refusal);
      return 0;
    }
    std::size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
    fuzz::same(shown,
               whole.substr(0, cut) + "... (its first " + std::to_string(cut) + " bytes; the file holds " +
                   std::to_string(text.size()) + " bytes)",
               "a long document refused as no object is shown otherwise than in part");
    return 0;
  }
  if (text.size() > kFileBound) {
    fuzz::same(refusal,
               "./config.json holds more than 1 MiB (1048576 bytes), the most a user configuration may hold; it is "
               "not read",
               "a file over 1 MiB is refused otherwise than as too large");
    return 0;
  }
  fuzz::check(refusal.rfind(kNotJson, 0) == 0 && refusal.size() > kNotJson.size() && refusal.back() == '!',
              "a file is refused otherwise than as no JSON or no object", refusal);
  const std::string why = refusal.substr(kNotJson.size(), refusal.size() - kNotJson.size() - 1);
  fuzz::check(reader_texts().count(why) == 1, "a refusal holds more than the JSON reader's error text", refusal);
  if (doc) {
    fuzz::check(depth_of(*doc) > kReaderDepth && why == json::make_error_code(json::error::too_deep).message(),
                "a file that reads as JSON is refused as no JSON", refusal);
  }
  return 0;
}
