#pragma once
// The envelope of every reply of the v5-style interfaces (Bybit v5 and the
// exchanges that speak it on other paths).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/value.hpp>

#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_exchanges::common::v5 {

// {"retCode": 0, "retMsg": "OK", "result": {...}, "retExtInfo": {}, "time": 1700000000000}
//
// The reader checks the form only: a non-zero retCode has already been
// turned into an error by the client's error handler before the body gets
// here, and a well-formed body with any code reads.
template <class T>
struct Response {
  std::int32_t retCode = 0;
  std::string retMsg;
  T result{};
  std::map<std::string, boost::json::value> retExtInfo;
  std::uint64_t time = 0;

  // The whole reply text; only white space may surround the envelope.
  static lx_core::Result<Response, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<Response>(text);
  }

  friend bool operator==(const Response&, const Response&) = default;
};

// An envelope whose result is kept as a JSON value.
using RawResponse = Response<boost::json::value>;

}  // namespace lx_exchanges::common::v5

template <class T>
struct lx_core::serde::Describe<lx_exchanges::common::v5::Response<T>> {
  using R = lx_exchanges::common::v5::Response<T>;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields =
      std::make_tuple(field<&R::retCode>("retCode"), field<&R::retMsg>("retMsg"), field<&R::result>("result"),
                      field<&R::retExtInfo>("retExtInfo"), field<&R::time>("time"));
};

namespace lx_exchanges::common::v5 {
extern template struct Response<boost::json::value>;
}
