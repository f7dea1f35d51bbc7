/*
 * Binds the shared query-header builder to Binance's API enum, fixing the record name and the key
 * header so that callers supply the family, the credentials and the receive window.
 */
#pragma once
// The Binance signing record: the shared query-signing headers under the key
// header "X-MBX-APIKEY".

#include <cstdint>
#include <string>
#include <string_view>

#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/common/query_headers.hpp"

namespace lx_exchanges::binance::headers_builder {

inline constexpr std::uint64_t kDefaultRecvWindow = common::kDefaultRecvWindow;

class HeadersBuilderBinance : public common::QueryHeadersBuilder<API> {
 public:
  // The secret comes as a view, so the caller's string must stay intact until this returns.
  HeadersBuilderBinance(API api_type, std::string api_key, std::string_view api_secret, std::uint64_t recv_window)
      : QueryHeadersBuilder("HeadersBuilderBinance", "X-MBX-APIKEY", api_type, std::move(api_key), api_secret,
                            recv_window) {}
};

}  // namespace lx_exchanges::binance::headers_builder

namespace lx_exchanges::binance {
using headers_builder::HeadersBuilderBinance;
}
