// Failures that span orders and ticks on one market: which orders fail, and
// when the market's fault begins and ends for the two warnings it gets.

#include "orvane/trader/exchange/order_faults.hpp"

#include <algorithm>

namespace orvane::trader::exchange_trader {

void OrderFaults::fail(Exchange market, const std::string& id) {
  std::lock_guard g(mu_);
  Fault& f = faults_[market];
  f.failing.insert(id);
  // An id that fails after the warning is added here, while those failing before it are copied by
  // `tell`; `named` thus keeps ids that `settle` later removes from `failing`.
  if (f.told) f.named.insert(id);
}

bool OrderFaults::tell(Exchange market) {
  std::lock_guard g(mu_);
  const auto it = faults_.find(market);
  if (it == faults_.end() || it->second.told || it->second.failing.empty()) return false;
  it->second.told = true;
  it->second.named = it->second.failing;
  return true;
}

// The caller must hold `mu_`, which is not recursive, so this takes no lock itself.
std::optional<std::string> OrderFaults::ended(Fault& f) {
  if (!f.failing.empty() || !f.told) return std::nullopt;
  std::string ids;
  std::size_t n = 0;
  for (const auto& id : f.named) {
    // Five ids at most are spelled out, in set order: with seven named, five are listed, then "
    // and 2 more".
    if (n == 5) {
      ids += " and " + std::to_string(f.named.size() - n) + " more";
      break;
    }
    ids += (n++ == 0 ? "" : ", ") + id;
  }
  std::string text = (f.named.size() == 1 ? "order " : "orders ") + ids;
  // Clears `told` and `named` so that the next failure is warned of afresh; `text` has to be built
  // before this.
  f = Fault{};
  return text;
}

std::optional<std::string> OrderFaults::settle(Exchange market, const std::string& id) {
  std::lock_guard g(mu_);
  const auto it = faults_.find(market);
  // With t1 and t2 failing and told, settling t1 yields nothing and settling t2 yields "orders t1,
  // t2".
  if (it == faults_.end() || it->second.failing.erase(id) == 0) return std::nullopt;
  return ended(it->second);
}

std::vector<std::pair<Exchange, std::string>> OrderFaults::keep_only(const std::set<OrderKey>& asked) {
  std::lock_guard g(mu_);
  std::vector<std::pair<Exchange, std::string>> out;
  for (auto& [market, f] : faults_) {
    const auto gone = [&, &market = market](const std::string& id) { return !asked.contains(OrderKey{market, id}); };
    if (std::erase_if(f.failing, gone) == 0)
      continue;
    if (auto text = ended(f)) out.emplace_back(market, std::move(*text));
  }
  return out;
}

bool OrderFaults::lasting() const {
  std::lock_guard g(mu_);
  // Ended faults keep their map entry, so `told` is checked, not presence.
  return std::any_of(faults_.begin(), faults_.end(), [](const auto& f) { return f.second.told; });
}

}  // namespace orvane::trader::exchange_trader
