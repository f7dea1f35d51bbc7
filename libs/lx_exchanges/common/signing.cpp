#include "lx_exchanges/common/signing.hpp"

#include <cstdint>

#include "lx_core/fmt/debug.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace lx_exchanges::common {

std::string HmacSha256Key::sign_raw(std::string_view message) const {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A zero-length key is passed as a valid pointer: OpenSSL treats null as "no key".
  static const unsigned char kEmpty = 0;
  const void* key = key_.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key_.data());
  if (HMAC(EVP_sha256(), key, static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), tag, &len) == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(tag), len);
}

std::string HmacSha256Key::sign_hex(std::string_view message) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string raw = sign_raw(message);
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string HmacSha256Key::sign_base64(std::string_view message) const { return base64_encode(sign_raw(message)); }

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&bytes](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const HmacSha256Key& key) { w.unit(key.debug()); }

std::string redact_key(std::string_view key) {
  if (key.size() < 8) return "***";
  std::string out(key.substr(0, 4));
  out += "***";
  return out;
}

std::string_view raw_query(const boost::urls::url_view& uri) noexcept {
  if (!uri.has_query()) return {};
  const auto q = uri.encoded_query();
  return std::string_view(q.data(), q.size());
}

}  // namespace lx_exchanges::common
