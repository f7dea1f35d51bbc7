#include "orvane/trader/unsettled_orders.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/enum_table.hpp"

namespace orvane::trader::exchange_trader {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
namespace json = boost::json;

constexpr const char* kTarget = "orvane::trader::exchange_trader";
// The longest id or pair text an entry may hold.
constexpr std::size_t kMaxText = 256;

lx_core::Error bad(std::size_t entry, const std::string& what) {
  return lx_core::Error("entry " + std::to_string(entry + 1) + ": " + what);
}

lx_core::Res<std::string> text_of(const json::object& o, std::string_view key, std::size_t entry, bool may_be_empty) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a text"));
  const auto& s = v->get_string();
  if (s.size() > kMaxText) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is too long"));
  if (!may_be_empty && s.empty()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is empty"));
  return std::string(s);
}

lx_core::Res<double> quantity_of(const json::value* v, std::string_view key, std::size_t entry) {
  if (v == nullptr || !v->is_number()) return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a number"));
  const double q = v->to_number<double>();
  if (!std::isfinite(q) || q < 0.0)
    return lx_core::err(bad(entry, "\"" + std::string(key) + "\" is not a finite quantity"));
  return q;
}

lx_core::Res<UnsettledOrder> entry_of(const json::value& v, std::size_t i) {
  if (!v.is_object()) return lx_core::err(bad(i, "not an object"));
  const auto& o = v.get_object();
  UnsettledOrder out;
  LX_TRY(auto market, text_of(o, "market", i, false));
  const auto exchange = lx_core::serde::enum_parse<entities::Exchange>(market);
  if (!exchange) return lx_core::err(bad(i, "unknown market"));
  out.exchange = *exchange;
  LX_TRY(auto pair, text_of(o, "pair", i, false));
  auto symbol = entities::CurrencyPair::from_text(pair);
  if (!symbol) return lx_core::err(bad(i, "the pair does not read"));
  out.symbol = std::move(symbol).value();
  LX_TRY(out.client_order_id, text_of(o, "client_order_id", i, false));
  LX_TRY(out.exchange_order_id, text_of(o, "exchange_order_id", i, true));
  LX_TRY(out.size, quantity_of(o.if_contains("size"), "size", i));
  if (const auto* f = o.if_contains("end_filled"); f != nullptr && !f->is_null()) {
    LX_TRY(auto filled, quantity_of(f, "end_filled", i));
    out.end_filled = filled;
  }
  return out;
}

}  // namespace

lx_core::Res<std::vector<UnsettledOrder>> parse_unsettled(std::string_view text) {
  if (text.size() > kMaxUnsettledBytes) return lx_core::fail("the file is larger than it can be");
  std::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return lx_core::fail("not JSON: " + ec.message());
  if (!root.is_array()) return lx_core::fail("not a list");
  const auto& list = root.get_array();
  if (list.size() > kMaxUnsettled) return lx_core::fail("more than " + std::to_string(kMaxUnsettled) + " orders");
  std::vector<UnsettledOrder> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    LX_TRY(auto order, entry_of(list[i], i));
    out.push_back(std::move(order));
  }
  return out;
}

std::string unsettled_text(const std::vector<UnsettledOrder>& orders) {
  json::array list;
  list.reserve(orders.size());
  for (const auto& o : orders) {
    json::object e;
    e["market"] = lx_core::serde::enum_text(o.exchange);
    e["pair"] = o.symbol.to_string();
    e["client_order_id"] = o.client_order_id;
    e["exchange_order_id"] = o.exchange_order_id;
    e["size"] = o.size;
    if (o.end_filled)
      e["end_filled"] = *o.end_filled;
    else
      e["end_filled"] = nullptr;
    list.push_back(std::move(e));
  }
  return json::serialize(list);
}

std::shared_ptr<UnsettledOrders> UnsettledOrders::beside(const std::string& keys_path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<UnsettledOrders>> stores;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(keys_path, ec);
  if (ec) path = keys_path;
  const std::string file = path.lexically_normal().string() + ".unsettled.json";
  std::lock_guard g(mu);
  auto& store = stores[file];
  if (!store) store = std::make_shared<UnsettledOrders>(file);
  return store;
}

void UnsettledOrders::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  const auto size = std::filesystem::file_size(file_, ec);
  lx_core::Res<std::vector<UnsettledOrder>> parsed = std::vector<UnsettledOrder>{};
  if (ec) {
    parsed = lx_core::fail("cannot read it: " + ec.message());
  } else if (size > kMaxUnsettledBytes) {
    parsed = lx_core::fail("the file is larger than it can be");
  } else {
    std::ifstream in(file_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parsed = in.bad() ? lx_core::Res<std::vector<UnsettledOrder>>(lx_core::fail("cannot read it"))
                      : parse_unsettled(text);
  }
  if (!parsed) {
    LX_WARN(kTarget, "The orders to ask for after the last run, in " + file_ + ", do not read (" +
                         parsed.error().to_string() + "); they are not asked for");
    return;
  }
  for (auto& o : *parsed) {
    std::erase_if(held_, [&](const Held& h) { return h.order.client_order_id == o.client_order_id; });
    held_.push_back({std::move(o), {}});
  }
}

void UnsettledOrders::write_locked() {
  std::error_code ec;
  if (held_.empty()) {
    std::filesystem::remove(file_, ec);
  } else {
    std::vector<UnsettledOrder> orders;
    orders.reserve(held_.size());
    for (const auto& h : held_) orders.push_back(h.order);
    const std::string temp = file_ + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << unsettled_text(orders);
      out.flush();
      if (!out) ec = std::make_error_code(std::errc::io_error);
    }
    if (!ec) std::filesystem::rename(temp, file_, ec);
    if (ec) std::filesystem::remove(temp, ec);
  }
  if (ec && !write_failed_) {
    write_failed_ = true;
    LX_WARN(kTarget, "Cannot write " + file_ + " (" + ec.message() +
                         "): the orders whose end is not confirmed are asked for by the next run of this process "
                         "only");
  } else if (!ec && write_failed_) {
    write_failed_ = false;
    LX_INFO(kTarget, file_ + " is written again");
  }
}

std::vector<UnsettledOrder> UnsettledOrders::adopt(const Owner& owner) {
  std::lock_guard g(mu_);
  load_locked();
  std::vector<UnsettledOrder> out;
  for (auto& h : held_) {
    const auto running = h.owner.lock();
    if (running && !running->load()) continue;
    h.owner = owner;
    out.push_back(h.order);
  }
  return out;
}

void UnsettledOrders::keep(const Owner& owner, UnsettledOrder order) {
  std::lock_guard g(mu_);
  load_locked();
  std::erase_if(held_, [&](const Held& h) { return h.order.client_order_id == order.client_order_id; });
  held_.push_back({std::move(order), owner});
  if (held_.size() > kMaxUnsettled) held_.erase(held_.begin());
  write_locked();
}

void UnsettledOrders::told_end(const std::string& client_order_id, double filled) {
  std::lock_guard g(mu_);
  const auto it = std::find_if(held_.begin(), held_.end(),
                               [&](const Held& h) { return h.order.client_order_id == client_order_id; });
  if (it == held_.end()) return;
  it->order.end_filled = filled;
  write_locked();
}

void UnsettledOrders::settle(const std::string& client_order_id) {
  std::lock_guard g(mu_);
  if (std::erase_if(held_, [&](const Held& h) { return h.order.client_order_id == client_order_id; }) == 0) return;
  write_locked();
}

std::vector<UnsettledOrder> UnsettledOrders::list() const {
  std::lock_guard g(mu_);
  std::vector<UnsettledOrder> out;
  for (const auto& h : held_) out.push_back(h.order);
  return out;
}

}  // namespace orvane::trader::exchange_trader
