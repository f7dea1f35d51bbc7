/*
 * Checks a query, stamps it and turns it into a signed request address. The longer build_uri first
 * tests each key and value with unsafe_query_text, then hands the query to the three-argument
 * build_uri to be written out. The signature is computed last, over that written text, so nothing
 * may be added to the query or re-encoded between signing and sending.
 */
#include "lx_exchanges/common/query_signer.hpp"

#include "lx_core/utils/time.hpp"

namespace lx_exchanges::common {

const char* unsafe_query_text(std::string_view text) noexcept {
  for (const char c : text) {
    switch (c) {
      case '&': return "it contains '&'";
      case '=': return "it contains '='";
      case '+': return "it contains '+'";
      case '#': return "it contains '#'";
      case '%': return "it contains '%'";
      case '?': return "it contains '?'";
      default: break;
    }
    // Where char is signed, a non-ASCII byte would compare as negative and be refused as a control
    // character without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "it contains a control character";
  }
  return nullptr;
}

lx_core::Res<std::string> build_uri(std::string_view base, std::string_view path, Query query,
                                    const HmacSha256Key& key, QuerySigning signing, MillisClock clock) {
  for (const auto& [k, v] : query) {
    const char* why = unsafe_query_text(k);
    const char* part = "key";
    if (why == nullptr) {
      why = unsafe_query_text(v);
      part = "value";
    }
    if (why != nullptr) {
      std::string m = "unable add parameter to query with key ";
      m += k;
      m += ": the ";
      m += part;
      m += " cannot be sent unencoded, ";
      m += why;
      return lx_core::fail(std::move(m));
    }
  }
  if (signing.timestamp) {
    const std::uint64_t now = clock ? clock() : lx_core::utils::time::get_current_milliseconds();
    // Replaces a "timestamp" the caller already put in, so the key stands once in the signed text.
    query.insert_or_assign("timestamp", std::to_string(now));
  }
  auto uri = build_uri(base, path, &query);
  if (!uri || !signing.signature) return uri;
  std::string out = std::move(uri).value();
  const auto q = out.find('?');
  // With no '?' in the address, the empty text is signed and the signature itself opens the query.
  const std::string_view text = q == std::string::npos ? std::string_view() : std::string_view(out).substr(q + 1);
  const std::string signature = key.sign_hex(text);
  if (signature.empty()) return lx_core::fail("Unable to compute the request signature");
  out += q == std::string::npos ? '?' : '&';
  out += signing.signature_key;
  out += '=';
  out += signature;
  return out;
}

}  // namespace lx_exchanges::common
