#pragma once
// The contract of an exchange's request signer. ExchangeClient calls
// add_headers once per send attempt with a fresh request builder (method set,
// no headers), the request URI, the method, and fresh copies of the request
// parameters and of the extra values, both given away to the signer:
//
//   struct HeadersBuilderAcme {
//     template <class P>
//     RequestBuilder add_headers(RequestBuilder builder, const boost::urls::url_view& uri, HTTPMethod method,
//                                std::optional<P> params, std::optional<ExtraHeaders> extra) const;
//     std::string debug() const;  // must not show secrets
//   };
//
// It returns the builder with the exchange's headers (key, signature, time
// stamp, content type, ...). A header it cannot add leaves the builder in its
// error state and the request is not sent. Signers that time-stamp their
// signature read the clock inside add_headers, so every attempt is signed
// afresh. A signer that signs the body writes its copy of the parameters with
// write_json (json_body.hpp): the text is byte for byte the body sent.

#include <concepts>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>
#include <boost/url/url_view.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/request_builder.hpp"

namespace lx_core::client::rest {

// Extra values for the signer (for example "Referer", "environment").
using ExtraHeaders = std::map<std::string, boost::json::value, std::less<>>;

// The parameter type of a request made without parameters.
struct NoParams {
  friend bool operator==(NoParams, NoParams) { return true; }
};

template <class HB, class P>
concept HeadersBuilder = requires(const HB& hb, RequestBuilder builder, const boost::urls::url_view& uri,
                                  HTTPMethod method, std::optional<P> params, std::optional<ExtraHeaders> extra) {
  { hb.add_headers(std::move(builder), uri, method, std::move(params), std::move(extra)) } -> std::same_as<RequestBuilder>;
};

}  // namespace lx_core::client::rest
