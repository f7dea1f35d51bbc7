/*
 * Creates the inverse futures client by awaiting the shared futures loader with the inverse
 * market's constant and wrapping the parts it yields.
 */
#include "lx_exchanges/kucoin/inverse/rest/client.hpp"

namespace lx_exchanges::kucoin::inverse::rest {

futures::Task<futures::Res<Client>> Client::create(futures::Config config, std::optional<std::string> client_id,
                                                   std::shared_ptr<lx_core::client::rest::HttpSender> sender,
                                                   HeadersBuilderKucoin::Clock clock) {
  auto parts = co_await futures::load_client_parts(futures::kInverse, std::move(config), std::move(client_id),
                                                   std::move(sender), clock);
  // A failed load ends here with the loader's own error, before value() is taken from a result
  // that has none.
  if (!parts) co_return lx_core::Err<lx_core::Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

}  // namespace lx_exchanges::kucoin::inverse::rest
