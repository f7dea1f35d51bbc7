/*
 * Adds the GMEX headers to an outgoing request and renders the builder as debug text.
 */
#include "lx_exchanges/gmex/headers_builder.hpp"

#include "lx_core/fmt/debug.hpp"

namespace lx_exchanges::gmex::headers_builder {

lx_core::client::rest::RequestBuilder HeadersBuilderGmex::add(lx_core::client::rest::RequestBuilder builder) const {
  builder.header("Content-Type", "application/json").header("api-key", api_key_);
  return builder;
}

std::string HeadersBuilderGmex::debug(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  // The key's place holds a constant, so the output does not even tell an empty key from a set
  // one.
  w.struct_("HeadersBuilderGmex")
      .field("api_type", API::Spot)
      .field("api_key", std::string("***"))
      .field("parameter_map", parameter_map_)
      .finish();
  return w.take();
}

}  // namespace lx_exchanges::gmex::headers_builder
