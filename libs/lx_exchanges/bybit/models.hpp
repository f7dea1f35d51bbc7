#pragma once
// Bybit v5 replies: the envelope around every payload record (the v5 one).

#include <boost/json/value.hpp>

#include "lx_exchanges/common/v5_response.hpp"

namespace lx_exchanges::bybit::models {

template <class T>
using Response = common::v5::Response<T>;
using common::v5::RawResponse;

}  // namespace lx_exchanges::bybit::models
