/*
 * Writes the signing record's debug text, passing the API key through redact_key first and handing
 * the other fields to the debug writer as they are.
 */
#include "lx_exchanges/binance/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"

namespace lx_exchanges::binance::headers_builder {

std::string HeadersBuilderBinance::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  w.struct_("HeadersBuilderBinance")
      .field("api_type", api_type_)
      .field("api_key", common::redact_key(api_key_))
      .field("recv_window", recv_window_)
      .field("rkey", rkey_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::binance::headers_builder
