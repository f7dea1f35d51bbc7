/*
 * Turns a request and an API secret into the text an exchange signs and the signature over it. A
 * signer builds the text, for which method_path_prehash is one recipe, and a key class runs it
 * through hmac_raw, whose raw tag is then written as hex or Base64. Failures inside OpenSSL come
 * out as an empty string, while base64_decode_strict returns a named fault. The HMAC calls share
 * the two fetched digests and no other state.
 */
#include "lx_exchanges/common/signing.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

#include "lx_core/fmt/debug.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>

namespace lx_exchanges::common {

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The digests, fetched once: the one-shot HMAC() looks its algorithms up
// again on every call, which cost a signed request more than its hashing.
const EVP_MD* sha256() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed fetch stays null, which hmac_raw answers with an empty tag.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* sha512() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// HMAC (RFC 2104) over `md`: H((K ^ opad) || H((K ^ ipad) || message)), the
// key hashed first when it is longer than a block. Empty on a failure.
std::string hmac_raw(const EVP_MD* md, const std::string& key_bytes, std::string_view message) {
  constexpr int kMaxBlock = 128;  // SHA-512's
  const int block = md != nullptr ? EVP_MD_get_block_size(md) : 0;
  if (block <= 0 || block > kMaxBlock) return {};
  // Zero filling does the padding HMAC asks for: a 20-byte key with SHA-256, whose block is 64
  // bytes, leaves bytes 20 to 63 at zero.
  unsigned char key[kMaxBlock] = {};
  if (key_bytes.size() > static_cast<std::size_t>(block)) {
    unsigned int len = 0;
    if (EVP_Digest(key_bytes.data(), key_bytes.size(), key, &len, md, nullptr) != 1) return {};
  } else if (!key_bytes.empty()) {
    std::memcpy(key, key_bytes.data(), key_bytes.size());
  }
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char pad[kMaxBlock];
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int inner_len = 0;
  unsigned int tag_len = 0;
  // Hashes one padded key block followed by the data. The context is initialised anew in each
  // pass, so the inner and outer hash can share it.
  const auto pass = [&](unsigned char with, const void* data, std::size_t size, unsigned char* out, unsigned int* len) {
    for (int i = 0; i < block; ++i) pad[i] = static_cast<unsigned char>(key[i] ^ with);
    return EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, block) == 1 &&
           EVP_DigestUpdate(ctx.get(), data, size) == 1 && EVP_DigestFinal_ex(ctx.get(), out, len) == 1;
  };
  // The ctx test comes first because pass needs a context, and && keeps the outer hash from
  // reading inner before the inner pass has filled it.
  const bool ok = ctx && pass(0x36, message.data(), message.size(), inner, &inner_len) &&
                  pass(0x5c, inner, inner_len, tag, &tag_len);
  // A plain memset of buffers about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not. It runs before the ok test, so a failed hash wipes them too.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(tag), tag_len);
}

}  // namespace

std::string HmacSha512Key::sign_hex(std::string_view message) const {
  const std::string raw = hmac_raw(sha512(), key_, message);
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string sha512_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha512(), nullptr) != 1) return {};
  return to_hex(digest, len);
}

std::string HmacSha256Key::sign_raw(std::string_view message) const { return hmac_raw(sha256(), key_, message); }

std::string HmacSha256Key::sign_hex(std::string_view message) const {
  const std::string raw = sign_raw(message);
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string HmacSha256Key::sign_base64(std::string_view message) const { return base64_encode(sign_raw(message)); }

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char first, or a byte of 0x80 and above would be sign-extended where
  // char is signed and spill into its neighbours' bits.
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
    // One byte left gives two characters and "==", two give three and "=". The single byte 0x41
    // sits in n as 0x410000, whose top two groups are both 16, so the text is "QQ==".
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The 6-bit value of a Base64 alphabet character, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string symbol_fault(const char* what, char c, std::size_t offset) {
  std::string out = what;
  out += ' ';
  out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
  out += ", offset ";
  out += std::to_string(offset);
  out += '.';
  return out;
}

}  // namespace

lx_core::Result<std::string, std::string> base64_decode_strict(std::string_view text) {
  using Fail = lx_core::Err<std::string>;
  // Characters before the padding; padding only at the end, one or two.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  // Symbols are judged before lengths, so a bad character is the fault reported even when the
  // length is wrong too. An '=' inside the data counts as one: "AB=C" gives "Invalid symbol 61,
  // offset 2."
  for (std::size_t i = 0; i < data_len; ++i) {
    if (base64_value(text[i]) < 0) return Fail{symbol_fault("Invalid symbol", text[i], i)};
  }
  const std::size_t pad = text.size() - data_len;
  if (text.size() % 4 != 0) {
    // A text of a length no Base64 text can have (a lone character in the
    // last group), or one whose padding does not complete the last group.
    if (pad == 0 && data_len % 4 == 1) return Fail{std::string("Invalid input length.")};
    return Fail{std::string("Invalid padding")};
  }
  // The pad > 2 test is what catches "AAAA====", whose length is a multiple of four and where 4 -
  // 0 equals the padding.
  if (pad > 2 || (pad > 0 && data_len % 4 == 1) || (pad > 0 && 4 - data_len % 4 != pad)) {
    if (pad > 0 && data_len % 4 == 1) return Fail{std::string("Invalid input length.")};
    return Fail{std::string("Invalid padding")};
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Bits pushed out at the top of acc have already been written: at most 12 are pending at a
    // time, and 0, 2 or 4 remain after the loop.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero so that one byte string has one text: "QQ==" decodes to "A", while
  // "QR==" leaves 0001 and gives "Invalid last symbol 82, offset 1."
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail{symbol_fault("Invalid last symbol", text[data_len - 1], data_len - 1)};
  }
  return out;
}

void debug_fmt(lx_core::fmt::DebugWriter& w, const HmacSha256Key& key) { w.unit(key.debug()); }
void debug_fmt(lx_core::fmt::DebugWriter& w, const HmacSha512Key& key) { w.unit(key.debug()); }

std::string_view raw_query(const boost::urls::url_view& uri) noexcept {
  if (!uri.has_query()) return {};
  // The view points into the characters behind uri and must not outlive them.
  const auto q = uri.encoded_query();
  return std::string_view(q.data(), q.size());
}

std::string_view method_text(HTTPMethod method) noexcept {
  switch (method) {
    case HTTPMethod::GET:
      return "GET";
    case HTTPMethod::POST:
      return "POST";
    case HTTPMethod::PUT:
      return "PUT";
    case HTTPMethod::DELETE:
      return "DELETE";
    case HTTPMethod::PATCH:
      return "PATCH";
  }
  return "GET";
}

// With timestamp "17", a GET of /v1/x?a=1 signs as "17GET/v1/x?a=1". A body passed with GET, or a
// query in the address of a POST, stays out of the text.
std::string method_path_prehash(std::string_view timestamp, HTTPMethod method, const boost::urls::url_view& uri,
                                const std::optional<std::string>& body) {
  std::string text(timestamp);
  text += method_text(method);
  const auto path = uri.encoded_path();
  text.append(path.data(), path.size());
  if (path.empty()) text += '/';
  if (signs_body(method)) {
    if (body) text += *body;
  } else {
    const std::string_view query = raw_query(uri);
    if (!query.empty()) {
      text += '?';
      text += query;
    }
  }
  return text;
}

}  // namespace lx_exchanges::common
