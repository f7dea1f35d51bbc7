#pragma once
// The MEXC signing record: the shared query-signing headers under the key
// header MEXC documents for its interface, "X-MEXC-APIKEY".

#include <cstdint>
#include <string>
#include <string_view>

#include "lx_exchanges/common/query_headers.hpp"
#include "lx_exchanges/mexc/mod.hpp"

namespace lx_exchanges::mexc::headers_builder {

inline constexpr std::string_view kKeyHeader = "X-MEXC-APIKEY";

class HeadersBuilderMexc : public common::QueryHeadersBuilder<API> {
 public:
  HeadersBuilderMexc(API api_type, std::string api_key, std::string_view api_secret, std::uint64_t recv_window)
      : QueryHeadersBuilder("HeadersBuilderMexc", kKeyHeader, api_type, std::move(api_key), api_secret,
                            recv_window) {}
};

}  // namespace lx_exchanges::mexc::headers_builder

namespace lx_exchanges::mexc {
using headers_builder::HeadersBuilderMexc;
}
