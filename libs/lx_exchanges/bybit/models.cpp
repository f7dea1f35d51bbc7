/*
 * Instantiates the shared reply envelope for payloads held as raw JSON values.
 */
#include "lx_exchanges/bybit/models.hpp"

namespace lx_exchanges::bybit::models {

template struct Response<boost::json::value>;

}  // namespace lx_exchanges::bybit::models
