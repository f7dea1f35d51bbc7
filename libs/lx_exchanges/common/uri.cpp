/*
 * Joins base, path and query into one request address, and parses the result as a last check
 * before handing it out.
 */
#include "lx_exchanges/common/uri.hpp"

#include <boost/url/parse.hpp>

#include "lx_core/client/uri_builder.hpp"

namespace lx_exchanges::common {

lx_core::Res<std::string> build_uri(std::string_view base, std::string_view path, const Query* query) {
  auto builder = lx_core::client::UriBuilder::from_path(path);
  if (query != nullptr) {
    for (const auto& [key, value] : *query) builder.add_kv(key, value);
  }
  if (builder.error()) return lx_core::Err<lx_core::Error>{*builder.error()};
  std::string out;
  // A bare host gets https; a base with its own scheme, such as a plain local override, keeps it.
  if (base.find("://") == std::string_view::npos) out = "https://";
  out += base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (builder.query().empty()) {
    out += builder.path();
  } else {
    out += builder.buffer();
  }
  if (!boost::urls::parse_uri(out)) return lx_core::fail("Invalid request address: " + out);
  return out;
}

}  // namespace lx_exchanges::common
