#pragma once
// The Bitmart signing record: the shared query-signing headers under the
// Binance key header "X-MBX-APIKEY", which Bitmart's interface takes.

#include <cstdint>
#include <string>
#include <string_view>

#include "lx_exchanges/bitmart/mod.hpp"
#include "lx_exchanges/common/query_headers.hpp"

namespace lx_exchanges::bitmart::headers_builder {

class HeadersBuilderBitmart : public common::QueryHeadersBuilder<API> {
 public:
  HeadersBuilderBitmart(API api_type, std::string api_key, std::string_view api_secret, std::uint64_t recv_window)
      : QueryHeadersBuilder("HeadersBuilderBitmart", "X-MBX-APIKEY", api_type, std::move(api_key), api_secret,
                            recv_window) {}
};

}  // namespace lx_exchanges::bitmart::headers_builder

namespace lx_exchanges::bitmart {
using headers_builder::HeadersBuilderBitmart;
}
