#pragma once
// Which client order ids a market takes. Each exchange states its rule in
// its table (kClientIdRule in <exchange>/client_id_rule.hpp) and the engine checks an id
// against it before anything is sent: an id the market would refuse, or
// take and then fail to find again (an empty one), never leaves.
//
//   inline constexpr common::ClientIdRule kClientIdRule{36, "-_"};
//   auto ok = common::check_client_order_id("bybit_linear", kClientIdRule, id);
//   // "The client order id \"my id\" cannot be sent to bybit_linear: it must
//   //  be 1 to 36 characters of 0-9, A-Z, a-z, - and _"

#include <cstddef>
#include <string>
#include <string_view>

#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

struct ClientIdRule {
  std::size_t max_length = 0;  // in bytes; at least one is needed
  // The characters taken beside the ASCII letters and digits.
  std::string_view others;
  // A prefix the market puts before an id itself and accepts back with
  // it (Gate.io's "t-"); it is not part of the id the rule counts.
  std::string_view own_prefix;
};

// Whether `id` keeps to `rule`.
bool follows(const ClientIdRule& rule, std::string_view id) noexcept;

// The rule in words: "1 to 36 characters of 0-9, A-Z, a-z, - and _".
std::string rule_text(const ClientIdRule& rule);

// Nothing when `id` keeps to `rule`; else the refusal naming the id, the
// market (`market`, as the keys file names it) and the rule.
lx_core::Res<void> check_client_order_id(std::string_view market, const ClientIdRule& rule, std::string_view id);

}  // namespace lx_exchanges::common
