#pragma once
// The address of one REST request of an exchange connector.

#include <map>
#include <string>
#include <string_view>

#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

// Query parameters, written in key order.
using Query = std::map<std::string, std::string>;

// The address of a request: `base` (a host name, or an address with scheme
// such as an override "http://127.0.0.1:8080"), `path`, then "?" and the
// query pairs in key order (a space or non-ASCII byte encoded). A key or value that could smuggle
// another parameter into the signed query ('&', '#', or '=' in a key) is
// refused, so such a request is never sent.
lx_core::Res<std::string> build_uri(std::string_view base, std::string_view path, const Query* query = nullptr);

}  // namespace lx_exchanges::common
