#include "lx_exchanges/kucoin/spotmargin/rest/client.hpp"

#include <utility>

#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/kucoin/spot/rest/frame_impl.hpp"

namespace lx_exchanges::kucoin::spotmargin::rest {

using common::read_reply;
using lx_core::Error;
using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::domain::exchanges::UnifiedSpotMarginInfo;
using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using models::Response;

namespace {
using Err = lx_core::Err<Error>;
constexpr std::string_view kParseCollateral = "Unable to parse collaterral info: ";
}  // namespace

Task<Res<Client>> Client::create(Config config, std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                 HeadersBuilderKucoin::Clock clock) {
  auto parts = co_await spot::rest::load_client_parts(spot::rest::kSpotMargin, std::move(config),
                                                      std::move(client_id), std::move(sender), clock);
  if (!parts) co_return Err{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

Task<Res<Order<models::CreateOrderResult>>> Client::place_order(spot::rest::OrderRequest order) const {
  std::string description = lx_core::domain::exchanges::common::request_description(
      [&] { return "Place margin order for " + lx_core::fmt::debug_string(order); });
  co_return co_await place(std::move(order), spot::rest::Placement::Margin, "/api/v1/margin/order",
                           std::move(description), "place_order", "Unable to parse margin order: ");
}

Task<Res<Order<models::MarginCancelOrderResult>>> Client::cancel_order(spot::rest::CancelOrderRequest request) const {
  auto path = spot::rest::cancel_path(request.order_id);
  if (!path) co_return Err{std::move(path).error()};
  auto sent = co_await send(HTTPMethod::DELETE, std::move(path).value(), std::nullopt, std::optional<NoParams>(),
                            "Cancel order", "cancel_order");
  if (!sent) co_return Err{std::move(sent).error()};
  auto cancelled = spot::rest::read_cancellation(sent.value(), request.order_id.is_client());
  if (!cancelled) co_return Err{std::move(cancelled).error()};
  models::MarginCancelOrderResult result;
  result.order_id = std::move(cancelled->order_ids.front());
  result.client_order_id = std::move(cancelled->client_order_id);
  Order<models::MarginCancelOrderResult> o;
  o.exchange_order_id = ExchangeOrderId(result.order_id);
  o.client_order_id = ClientOrderId(result.client_order_id);
  o.exchange = market_.exchange;
  o.orig = std::move(result);
  co_return o;
}

Task<Res<std::vector<UnifiedSpotMarginInfo>>> Client::get_spot_margin_info(std::vector<std::string> coins) const {
  auto account_sent = co_await send(HTTPMethod::GET, "/api/v1/margin/account", std::nullopt,
                                    std::optional<NoParams>(), "Check spot margin borrowable", "get_spot_margin_info");
  if (!account_sent) co_return Err{std::move(account_sent).error()};
  auto account = read_reply<Response<models::MarginAccountInfo>>(account_sent.value(), kParseCollateral);
  if (!account) co_return Err{std::move(account).error()};
  auto market_sent = co_await send(HTTPMethod::GET, "/api/v3/project/list", std::nullopt, std::optional<NoParams>(),
                                   "Check get_currency_infomation", "get_currency_infomation");
  if (!market_sent) co_return Err{std::move(market_sent).error()};
  auto lending = read_reply<Response<models::LendingList>>(market_sent.value(), kParseCollateral);
  if (!lending) co_return Err{std::move(lending).error()};

  constexpr double kHoursPerYear = 8760.0;
  std::vector<UnifiedSpotMarginInfo> out;
  for (const std::string& coin : coins) {
    const models::MarginInfo* held = nullptr;
    for (const auto& entry : account->result.accounts) {
      if (entry.currency == coin) {
        held = &entry;
        break;
      }
    }
    if (held == nullptr) {
      LX_ERROR(market_.log_target, "Cant find this asset: " + coin + " in spot margin info");
      continue;
    }
    double rate = 0.0;
    for (const auto& entry : lending->result) {
      if (entry.currency == held->currency) {
        rate = entry.market_interest_rate / kHoursPerYear;
        break;
      }
    }
    UnifiedSpotMarginInfo m;
    m.coin = held->currency;
    m.max_borrow_amount = held->max_borrow_size;
    m.min_borrow_amount = 0.0;
    m.borrowed_amount = held->liability;
    m.available_amount = held->available_balance;
    m.hourly_interest_rate = rate;
    m.borrowable = held->max_borrow_size != 0.0;
    m.exchange = market_.exchange;
    out.push_back(std::move(m));
  }
  co_return out;
}

}  // namespace lx_exchanges::kucoin::spotmargin::rest

template class lx_exchanges::kucoin::spot::rest::SpotFrame<lx_exchanges::kucoin::spotmargin::rest::Client>;
