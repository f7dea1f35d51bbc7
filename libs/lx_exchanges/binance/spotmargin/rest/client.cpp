/*
 * Creates the spot-margin client and gathers margin information by joining three exchange replies.
 * get_spot_margin_info checks the requested names, then sends its requests one after another,
 * parsing each reply before the next is asked for. Only when all three are parsed does it build
 * the result, taking the asset list as the authority on which assets exist and filling in account
 * and rate figures by name.
 */
#include "lx_exchanges/binance/spotmargin/rest/client.hpp"

#include <limits>

#include "lx_exchanges/binance/spot/client_impl.hpp"

namespace lx_exchanges::binance::spot_family {
// Records here is the margin type, distinct from the spot one, so this instantiation is separate
// from the spot client's.
template class BasicClient<spotmargin::rest::client::Records>;
}  // namespace lx_exchanges::binance::spot_family

namespace lx_exchanges::binance::spotmargin::rest::client {

namespace {
constexpr std::string_view kCollateralPrefix = "Unable to parse collaterral info: ";
}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame and stay valid
// while load_client_parts is awaited.
spot_family::Task<spot_family::Res<Client>> Client::create(
    lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config, std::optional<std::string> client_id,
    std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto parts = co_await spot_family::load_client_parts(spot_family::kSpotMargin, std::move(config),
                                                       std::move(client_id), std::move(sender));
  if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

spot_family::Task<spot_family::Res<std::vector<UnifiedSpotMarginInfo>>> Client::get_spot_margin_info(
    std::vector<std::string> assets) const {
  using spot_family::impl::HTTPMethod;
  using spot_family::impl::read_reply;
  using Error = lx_core::Error;

  // The names go into the signed rate query: one that cannot stand there is
  // refused before any of the three requests.
  for (const auto& name : assets) {
    // A null result means the name is acceptable; the first refused name ends the whole call, even
    // if the others are fine.
    if (const char* why = common::unsafe_query_text(name))
      co_return lx_core::fail("Unable to ask for the margin asset " + name + ": " + why);
  }
  auto sent = co_await send(HTTPMethod::GET, "/sapi/v1/margin/allAssets", spot_family::Query{}, common::kUnsigned,
                            "Get margin asset info", "get_spot_margin_info");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto asset_list = read_reply<lx_core::serde::SkippingList<models::MarginAssetInfo>>(sent.value(), kCollateralPrefix);
  if (!asset_list) co_return lx_core::Err<Error>{std::move(asset_list).error()};

  // Reusing sent discards the previous reply, which is fine because the parsed records own their
  // strings.
  sent = co_await send(HTTPMethod::GET, "/sapi/v1/margin/account", spot_family::Query{}, common::kSigned,
                       "Get margin account info", "get_margin_account_detail");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto account = read_reply<models::MarginAccountInfo>(sent.value(), kCollateralPrefix);
  if (!account) co_return lx_core::Err<Error>{std::move(account).error()};

  // The comma goes before every name but the first: BTC, ETH and USDT give "BTC,ETH,USDT".
  std::string joined;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) joined += ',';
    joined += assets[i];
  }
  spot_family::Query rate_query{{"assets", joined}, {"isIsolated", "FALSE"}};
  sent = co_await send(HTTPMethod::GET, "/sapi/v1/margin/next-hourly-interest-rate", std::move(rate_query),
                       common::kSigned, "Get future hourly interest rate", "get_hourly_interest_rate");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto rates = read_reply<lx_core::serde::SkippingList<models::HourlyInterestRate>>(sent.value(), kCollateralPrefix);
  if (!rates) co_return lx_core::Err<Error>{std::move(rates).error()};

  std::vector<UnifiedSpotMarginInfo> out;
  out.reserve(assets.size());
  for (const auto& name : assets) {
    // Points into asset_list, which outlives the loop; null after the search means no exact,
    // case-sensitive match. A name requested twice gets two entries.
    const models::MarginAssetInfo* info = nullptr;
    for (const auto& a : asset_list.value())
      if (a.asset_name == name) {
        info = &a;
        break;
      }
    if (info == nullptr) {
      LX_ERROR(market().log_target, "Cant find this asset: " + name + " in spot margin info");
      continue;
    }
    UnifiedSpotMarginInfo u;
    u.coin = info->asset_name;
    // None of the three replies is read for an upper limit, so the largest double stands for "no
    // known limit".
    u.max_borrow_amount = std::numeric_limits<double>::max();
    u.min_borrow_amount = info->user_min_borrow;
    // An asset missing from the account keeps the amounts UnifiedSpotMarginInfo starts with, and
    // its entry is still returned.
    for (const auto& ua : account.value().user_assets)
      if (ua.asset == info->asset_name) {
        u.borrowed_amount = ua.borrowed;
        // The available amount is the net asset, not the account's free amount.
        u.available_amount = ua.net_asset;
        break;
      }
    // A missing rate likewise leaves the default and does not drop the entry.
    for (const auto& r : rates.value())
      if (r.asset == info->asset_name) {
        u.hourly_interest_rate = r.next_hourly_interest_rate;
        break;
      }
    u.borrowable = info->is_borrowable;
    u.exchange = exchange();
    out.push_back(std::move(u));
  }
  co_return out;
}

}  // namespace lx_exchanges::binance::spotmargin::rest::client
