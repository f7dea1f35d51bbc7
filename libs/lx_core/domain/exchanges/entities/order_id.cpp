#include "lx_core/domain/exchanges/entities/order_id.hpp"

#include <array>
#include <cstring>
#include <random>

#include <boost/uuid/uuid_io.hpp>
#include <openssl/rand.h>

#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges::entities {

namespace {

constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Random 32-bit words from the operating system's secure generator, drawn in
// blocks per thread so that one identifier costs no system call on average.
class ThreadRandom {
 public:
  std::uint32_t next() {
    if (pos_ == buf_.size()) refill();
    return buf_[pos_++];
  }

 private:
  void refill() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf_.data()),
                   static_cast<int>(buf_.size() * sizeof(std::uint32_t))) != 1) {
      // The OpenSSL generator failed to seed; ask the kernel directly.
      std::random_device rd;
      for (auto& w : buf_) w = rd();
    }
    pos_ = 0;
  }

  std::array<std::uint32_t, 64> buf_{};
  std::size_t pos_ = buf_.size();
};

std::uint32_t thread_random_word() {
  thread_local ThreadRandom rng;
  return rng.next();
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned d = (cp >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
  out += '}';
}

// A text between double quotes with quotes, backslashes and control
// characters escaped.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the second block of control characters.
      append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Name(inner) or, pretty, the inner text on its own lines indented by four
// spaces and followed by a comma.
std::string tuple_debug(std::string_view name, const std::string& inner, bool pretty) {
  std::string out(name);
  out += '(';
  if (!pretty) {
    out += inner;
  } else {
    out += "\n    ";
    for (char c : inner) {
      out += c;
      if (c == '\n') out += "    ";
    }
    out += ",\n";
  }
  out += ')';
  return out;
}

}  // namespace

ClientOrderId ClientOrderId::construct(const boost::uuids::uuid& uuid, Exchange exchange) {
  return construct(uuid, exchange, lx_core::utils::time::get_current_milliseconds(), thread_random_word);
}

ClientOrderId ClientOrderId::construct(const boost::uuids::uuid& uuid, Exchange exchange,
                                       std::uint64_t millis,
                                       const std::function<std::uint32_t()>& next_word) {
  const std::string uuid_text = boost::uuids::to_string(uuid);  // 36 lower-case characters
  std::string random;
  random.reserve(7);
  while (random.size() < 7) {
    const std::uint32_t n = next_word() >> 26;  // 0..63
    if (n < kAlphanumeric.size()) random += kAlphanumeric[n];
  }
  ClientOrderId built = ClientOrderIdBuilder<>()
                            .prefix(uuid_text.substr(uuid_text.size() - 8))
                            .separator(std::to_string(millis))
                            .id(std::move(random))
                            .build();
  switch (exchange) {
    case Exchange::GateIoSpot:
    case Exchange::GateIoLinear:
    case Exchange::GateIoInverse:
      // Gate.io accepts only client identifiers that start with "t-".
      return ClientOrderId("t-" + built.text_);
    default:
      return built;
  }
}

std::string ClientOrderId::debug_string(bool pretty) const {
  return tuple_debug("ClientOrderId", quote(text_), pretty);
}

std::string ExchangeOrderId::debug_string(bool pretty) const {
  return tuple_debug("ExchangeOrderId", quote(text_), pretty);
}

std::string OrderId::debug_string(bool pretty) const {
  if (const auto* e = exchange_order_id()) return tuple_debug("Exchange", e->debug_string(pretty), pretty);
  return tuple_debug("Client", std::get<1>(v_).debug_string(pretty), pretty);
}

}  // namespace lx_core::domain::exchanges::entities
