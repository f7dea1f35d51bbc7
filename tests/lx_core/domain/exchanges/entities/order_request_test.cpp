#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/fmt/debug.hpp"

namespace {

using namespace lx_core::domain::exchanges::entities;
using lx_core::fmt::debug_string;

OrderRequest limit_buy() {
  OrderRequest r;
  r.currency_pair = CurrencyPair("BTC", "USDT");
  r.side = OrderSide::Buy;
  r.order_type = OrderType::Kind::Limit;
  r.time_in_force = TimeInForce::GTC;
  r.quantity = 0.5;
  r.client_order_id = ClientOrderId("abc");
  r.price = 100.0;
  return r;
}

TEST(OrderRequestDebug, CompactFormListsEveryFieldInOrder) {
  EXPECT_EQ(debug_string(limit_buy()),
            "OrderRequest { currency_pair: CurrencyPair { base: \"BTC\", quote: \"USDT\" }, side: Buy, "
            "order_type: Limit, time_in_force: GTC, quantity: 0.5, client_order_id: Some(ClientOrderId(\"abc\")), "
            "price: 100.0, reduce_only: false, post_only: false, hedge_mode: false, extra_params: None }");

  OrderRequest stop = limit_buy();
  stop.order_type = OrderType::stop_market(Direction::Down, 27000.5);
  stop.client_order_id.reset();
  stop.extra_params = ParamMap{{"option_type", "C"}, {"Referer", "x\"y"}};
  const std::string text = debug_string(stop);
  EXPECT_NE(text.find("order_type: StopMarket { trigger_direction: Down, trigger_price: 27000.5 }, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("client_order_id: None, "), std::string::npos) << text;
  EXPECT_NE(text.find("extra_params: Some({\"Referer\": \"x\\\"y\", \"option_type\": \"C\"}) }"), std::string::npos)
      << text;
}

TEST(OrderRequestDebug, PrettyFormNestsEveryValue) {
  OrderRequest r = limit_buy();
  r.order_type = OrderType::stop_limit(Direction::Up, 1.0);
  r.extra_params = ParamMap{{"k", "v"}};
  EXPECT_EQ(debug_string(r, true),
            "OrderRequest {\n"
            "    currency_pair: CurrencyPair {\n"
            "        base: \"BTC\",\n"
            "        quote: \"USDT\",\n"
            "    },\n"
            "    side: Buy,\n"
            "    order_type: StopLimit {\n"
            "        trigger_direction: Up,\n"
            "        trigger_price: 1.0,\n"
            "    },\n"
            "    time_in_force: GTC,\n"
            "    quantity: 0.5,\n"
            "    client_order_id: Some(\n"
            "        ClientOrderId(\n"
            "            \"abc\",\n"
            "        ),\n"
            "    ),\n"
            "    price: 100.0,\n"
            "    reduce_only: false,\n"
            "    post_only: false,\n"
            "    hedge_mode: false,\n"
            "    extra_params: Some(\n"
            "        {\n"
            "            \"k\": \"v\",\n"
            "        },\n"
            "    ),\n"
            "}");
}

TEST(OrderRequestDebug, ReplaceAndCancelForms) {
  ReplaceOrderRequest rep;
  rep.currency_pair = CurrencyPair("ETH", "USDT");
  rep.side = OrderSide::Sell;
  rep.quantity = 2;
  rep.order_id = ClientOrderId("c1");
  rep.price = 1e-7;
  EXPECT_EQ(debug_string(rep),
            "ReplaceOrderRequest { currency_pair: CurrencyPair { base: \"ETH\", quote: \"USDT\" }, side: Sell, "
            "quantity: 2.0, order_id: Client(ClientOrderId(\"c1\")), client_order_id: None, price: 1e-7, "
            "reduce_only: false, order_type: None, post_only: None, time_in_force: None, hedge_mode: false, "
            "extra_params: None }");
  rep.order_type = OrderType::Kind::Market;
  rep.post_only = true;
  rep.time_in_force = TimeInForce::IOC;
  const std::string text = debug_string(rep);
  EXPECT_NE(text.find("order_type: Some(Market), post_only: Some(true), time_in_force: Some(IOC)"),
            std::string::npos)
      << text;

  CancelOrderRequest cancel{std::nullopt, ExchangeOrderId(42), std::nullopt};
  EXPECT_EQ(debug_string(cancel),
            "CancelOrderRequest { currency_pair: None, order_id: Exchange(ExchangeOrderId(\"42\")), "
            "extra_params: None }");
  cancel.currency_pair = CurrencyPair("BTC", "USD");
  EXPECT_EQ(debug_string(cancel, true),
            "CancelOrderRequest {\n"
            "    currency_pair: Some(\n"
            "        CurrencyPair {\n"
            "            base: \"BTC\",\n"
            "            quote: \"USD\",\n"
            "        },\n"
            "    ),\n"
            "    order_id: Exchange(\n"
            "        ExchangeOrderId(\n"
            "            \"42\",\n"
            "        ),\n"
            "    ),\n"
            "    extra_params: None,\n"
            "}");
}

TEST(OrderRequest, CopiesAreIndependent) {
  OrderRequest a = limit_buy();
  a.extra_params = ParamMap{{"k", "v"}};
  OrderRequest b = a;
  EXPECT_EQ(a, b);
  (*b.extra_params)["k"] = "w";
  b.currency_pair.base = "ETH";
  EXPECT_EQ(a.extra_params->at("k"), "v");
  EXPECT_EQ(a.currency_pair.base, "BTC");
}

struct Reply {
  int n = 0;
  friend bool operator==(const Reply&, const Reply&) = default;
};

UnifiedOrder<Reply> order(std::string id, std::optional<double> price, std::optional<double> qty) {
  UnifiedOrder<Reply> o;
  o.exchange_order_id = ExchangeOrderId(id);
  o.client_order_id = ClientOrderId("c-" + id);
  o.symbol = "BTC/USDT";
  o.price = price;
  o.quantity = qty;
  o.side = OrderSide::Sell;
  o.reduce_only = true;
  o.exchange = Exchange::BybitLinear;
  o.orig = Reply{7};
  return o;
}

TEST(UnifiedGetOrder, ReductionKeepsFieldsAndZeroesMissingNumbers) {
  const UnifiedGetOrder g = order("1", std::nullopt, std::nullopt).to_get_order();
  EXPECT_EQ(g.exchange_order_id, ExchangeOrderId("1"));
  EXPECT_EQ(g.client_order_id, ClientOrderId("c-1"));
  EXPECT_EQ(g.symbol, "BTC/USDT");
  EXPECT_EQ(g.price, 0.0);
  EXPECT_EQ(g.quantity, 0.0);
  EXPECT_EQ(g.side, OrderSide::Sell);
  EXPECT_EQ(g.reduce_only, true);
  EXPECT_FALSE(g.order_type.has_value());
  EXPECT_EQ(g.exchange, Exchange::BybitLinear);
  const UnifiedGetOrder p = order("2", 100.5, 3.0).to_get_order();
  EXPECT_EQ(p.price, 100.5);
  EXPECT_EQ(p.quantity, 3.0);
}

TEST(UnifiedGetOrder, FirstErrorStopsTheReduction) {
  using Entry = lx_core::Result<UnifiedOrder<Reply>, std::string>;
  std::vector<Entry> ok{order("1", 1.0, 1.0), order("2", 2.0, 2.0)};
  auto all = collect_open_orders(std::move(ok));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].exchange_order_id, ExchangeOrderId("2"));

  std::vector<Entry> bad{order("1", 1.0, 1.0), lx_core::Err<std::string>{"first"},
                         lx_core::Err<std::string>{"second"}, order("4", 1.0, 1.0)};
  auto failed = collect_open_orders(std::move(bad));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "first");
}

}  // namespace
