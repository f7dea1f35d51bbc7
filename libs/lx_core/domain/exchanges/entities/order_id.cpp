/*
 * Generates client order ids and writes the debug forms of the three id types. Both construct
 * overloads run the same template and differ only in where the time and the random words come
 * from. The debug forms nest: an OrderId writes its variant's name around the form of the id it
 * carries.
 */
#include "lx_core/domain/exchanges/entities/order_id.hpp"

#include "lx_core/fmt/debug.hpp"

#include <charconv>

#include <boost/uuid/uuid_io.hpp>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/utils/random.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges::entities {

namespace {

constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

namespace {

// The last 8 characters of the uuid's lower-case text (its last four bytes
// in hex), the milliseconds, then 7 random alphanumerics drawn from
// `next_word`: 28 characters today, the most Gate.io takes after the "t-" its
// connectors put in front.
template <class NextWord>
std::string client_order_id_text(const boost::uuids::uuid& uuid, Exchange /*exchange*/, std::uint64_t millis,
                                 NextWord&& next_word) {
  constexpr std::string_view kHex = "0123456789abcdef";
  // Sized for the longest case, since a 64-bit number can take 20 digits; no terminator is
  // written, so the length is taken from out.
  char text[8 + 20 + 7];
  char* out = text;
  // Bytes 12 to 15, high half first: 0xa7 becomes "a7".
  for (std::size_t i = uuid.size() - 4; i < uuid.size(); ++i) {
    *out++ = kHex[uuid.data[i] >> 4];
    *out++ = kHex[uuid.data[i] & 0x0f];
  }
  out = std::to_chars(out, out + 20, millis).ptr;  // at most 20 digits
  // Only a word's top six bits count. The alphabet has 62 characters, so 62 and 63 are dropped and
  // a new word is drawn; wrapping them round would favour 'A' and 'B'. For example, 0x08000000
  // gives 2, hence 'C'. The loop ends only once the source has yielded seven usable words.
  for (int picked = 0; picked < 7;) {
    const std::uint32_t n = next_word() >> 26;  // 0..63
    if (n < kAlphanumeric.size()) {
      *out++ = kAlphanumeric[n];
      ++picked;
    }
  }
  return std::string(text, static_cast<std::size_t>(out - text));
}

}  // namespace

ClientOrderId ClientOrderId::construct(const boost::uuids::uuid& uuid, Exchange exchange) {
  return ClientOrderId(client_order_id_text(uuid, exchange, lx_core::utils::time::get_current_milliseconds(),
                                            lx_core::utils::random::secure_word));
}

ClientOrderId ClientOrderId::construct(const boost::uuids::uuid& uuid, Exchange exchange,
                                       std::uint64_t millis,
                                       const std::function<std::uint32_t()>& next_word) {
  return ClientOrderId(client_order_id_text(uuid, exchange, millis, next_word));
}

std::string ClientOrderId::debug_string(bool pretty) const { return lx_core::fmt::debug_string(*this, pretty); }

std::string ExchangeOrderId::debug_string(bool pretty) const { return lx_core::fmt::debug_string(*this, pretty); }

std::string OrderId::debug_string(bool pretty) const { return lx_core::fmt::debug_string(*this, pretty); }

void debug_fmt(lx_core::fmt::DebugWriter& w, const ClientOrderId& id) {
  w.tuple("ClientOrderId").field(id.str()).finish();
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const ExchangeOrderId& id) {
  w.tuple("ExchangeOrderId").field(id.str()).finish();
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const OrderId& id) {
  if (const auto* e = id.exchange_order_id()) {
    w.tuple("Exchange").field(*e).finish();
  } else {
    // A null exchange id means the client id is the one carried, so this pointer can be
    // dereferenced.
    w.tuple("Client").field(*id.client_order_id()).finish();
  }
}

}  // namespace lx_core::domain::exchanges::entities
