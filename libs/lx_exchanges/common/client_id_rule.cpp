/*
 * Tests an id against a ClientIdRule byte by byte and words a refusal from that rule's length and
 * extra characters.
 */
#include "lx_exchanges/common/client_id_rule.hpp"

#include "lx_core/fmt/debug.hpp"

namespace lx_exchanges::common {

bool follows(const ClientIdRule& rule, std::string_view id) noexcept {
  // The prefix comes off once, before the length is measured. With own_prefix "t-" and max_length
  // 28, "t-" plus 28 letters passes, while "t-" alone becomes empty and is refused.
  if (!rule.own_prefix.empty() && id.starts_with(rule.own_prefix)) id.remove_prefix(rule.own_prefix.size());
  if (id.empty() || id.size() > rule.max_length) return false;
  for (const char c : id) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alphanumeric && rule.others.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string rule_text(const ClientIdRule& rule) {
  std::string out = "1 to " + std::to_string(rule.max_length) + " characters of 0-9, A-Z";
  out += rule.others.empty() ? " and a-z" : ", a-z";
  // The last extra character is joined with " and ", the earlier ones with commas: "-_" adds ", -"
  // and then " and _".
  for (std::size_t i = 0; i < rule.others.size(); ++i) {
    out += i + 1 == rule.others.size() ? " and " : ", ";
    out += rule.others[i];
  }
  return out;
}

lx_core::Res<void> check_client_order_id(std::string_view market, const ClientIdRule& rule, std::string_view id) {
  if (follows(rule, id)) return {};
  return lx_core::fail("The client order id " + lx_core::fmt::debug_string(std::string(id)) + " cannot be sent to " +
                       std::string(market) + ": it must be " + rule_text(rule));
}

}  // namespace lx_exchanges::common
