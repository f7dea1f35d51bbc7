#include "lx_exchanges/okx/option/rest/client.hpp"

#include <cctype>
#include <utility>

#include "lx_core/domain/exchanges/option_delivery_date.hpp"

namespace lx_exchanges::okx::option::rest {

namespace {

using Err = lx_core::Err<lx_core::Error>;

// The families whose options a client loads, in this order.
const CurrencyPair kFamilies[] = {CurrencyPair("BTC", "USD"), CurrencyPair("ETH", "USD")};

struct InstrumentSource {
  using Reply = models::SymbolInfoResponse;
  using Record = models::SymbolInfoResult;
  Environment env;

  std::string_view log_target() const { return kOption.log_target; }

  // Every family's list after the other's, under the first reply's code and
  // message.
  Task<Res<Reply>> fetch(const contract::rest::Transport& rest_c, const std::string& base) const {
    const frame::RequestFrame frame{&rest_c, &base, env, kOption.log_target, kOption.raw_level};
    std::optional<Reply> combined;
    for (const CurrencyPair& family : kFamilies) {
      auto reply = co_await get_symbol_info(family, frame);
      if (!reply) co_return Err{std::move(reply).error()};
      if (!combined) {
        combined = std::move(reply).value();
        continue;
      }
      for (auto& record : reply->result) combined->result.push_back(std::move(record));
    }
    co_return std::move(*combined);
  }

  std::vector<Record>& records(Reply& reply) const { return reply.result; }
  std::string key_of(const Record& record) const { return record.instrument_id; }
  Res<SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

Res<std::string> option_inst_id(const CurrencyPair& pair, const ExtraParams& extra_params) {
  std::string day;
  std::string price;
  std::string letter;
  if (extra_params) {
    if (const auto it = extra_params->find("option_price"); it != extra_params->end()) {
      LX_TRY_VOID(check_query_text("option_price", it->second));
      price = it->second;
    }
    if (const auto it = extra_params->find("option_delivery_date"); it != extra_params->end()) {
      LX_TRY(day, lx_core::domain::exchanges::get_option_delivery_date(it->second, Exchange::OkxOption));
    }
    if (const auto it = extra_params->find("option_type"); it != extra_params->end()) {
      std::string lower = it->second;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      letter = (lower == "c" || lower == "call") ? "C" : "P";
    }
  }
  return pair.base + "-" + pair.quote + "-" + day + "-" + price + "-" + letter;
}

Task<Res<models::SymbolInfoResponse>> get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                      frame::RequestFrame frame) {
  if (!currency_pair) co_return lx_core::fail("Currency pair is required");
  const frame::Params query{{"instFamily", currency_pair->base + "-" + currency_pair->quote},
                            {"instType", "OPTION"}};
  for (const auto& [key, value] : query) {
    auto ok = check_query_text(key, value);
    if (!ok) co_return Err{std::move(ok).error()};
  }
  if (lx_core::log::enabled(lx_core::log::Level::Debug, frame.log_target)) {
    auto uri = common::build_uri(*frame.base_url, "/api/v5/public/instruments", &query);
    if (uri) LX_DEBUG(frame.log_target, "Base url: " + lx_core::fmt::debug_string(uri.value()));
  }
  auto sent = co_await frame::send_get(frame, "/api/v5/public/instruments", query, "Get Symbol Info",
                                       "get_symbol_info");
  if (!sent) co_return Err{std::move(sent).error()};
  co_return frame::read_instruments<models::SymbolInfoResponse>(sent.value(), "Unable to parse symbol info result: ");
}

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderOkx::Clock clock) {
  const Environment env = config.environment;
  auto prepared = contract::rest::prepare_parts(kOption, config, std::move(client_id), std::move(sender), clock);
  if (!prepared) co_return Err{std::move(prepared).error()};
  contract::rest::PreparedParts& p = prepared.value();
  auto loaded = co_await common::load_client_parts(std::move(p.rest_client), std::move(p.base_url),
                                                   std::move(p.client_id), InstrumentSource{env}, std::move(p.caching));
  if (!loaded) co_return Err{std::move(loaded).error()};
  auto& options = loaded.value();
  contract::rest::ClientParts parts{std::move(options.rest_client), std::move(options.base_url),
                                    std::move(options.client_id), {}, std::move(options.unified_symbol_info)};
  for (const auto& [id, option] : options.symbol_info) parts.symbol_info.emplace(id, models::contract_terms(option));
  co_return Client(env, std::move(parts));
}

}  // namespace lx_exchanges::okx::option::rest
