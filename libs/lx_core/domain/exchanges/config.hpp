#pragma once
// Configuration records that the exchange client factory hands to a market
// client's constructor: the key material of one credential and the run's
// shared cache.
//
// Markets whose credentials carry a passphrase take
// `RestConfigCachedWithAPIPassphrase`; the others take
// `RestConfigCachedWithAPI`. Debug texts never show the secret or the
// passphrase, nor the cache's content.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_core::domain::exchanges::config {

using entities::Environment;
using entities::ExchangeCredentials;

template <class K = std::string, class V = std::string>
struct RestConfigCachedWithAPI {
  using CacheHandle = std::shared_ptr<cache::Cache<K, V>>;

  // Receive window of signed requests in milliseconds; the client's own
  // default when absent.
  std::optional<std::uint64_t> recv_window;
  // Base address used instead of the one derived from `environment`.
  std::optional<std::string> base_url;
  CacheHandle cache;
  std::string api_key;
  std::string api_secret;
  Environment environment = Environment::Mainnet;

  // Key, secret and environment of `creds` (an empty secret for a key-only
  // credential, the passphrase of a passphrase credential left out), and
  // another reference to `shared`; no receive window or base address.
  static RestConfigCachedWithAPI from_credentials(const ExchangeCredentials& creds, CacheHandle shared) {
    RestConfigCachedWithAPI c;
    c.cache = std::move(shared);
    c.api_key = creds.api_key();
    c.api_secret = creds.api_secret();
    c.environment = creds.environment();
    return c;
  }
};

template <class K = std::string, class V = std::string>
struct RestConfigCachedWithAPIPassphrase {
  using CacheHandle = std::shared_ptr<cache::Cache<K, V>>;

  std::optional<std::uint64_t> recv_window;
  std::optional<std::string> base_url;
  CacheHandle cache;
  std::string api_key;
  std::string api_secret;
  std::string api_passphrase;
  Environment environment = Environment::Mainnet;

  // As RestConfigCachedWithAPI::from_credentials, with the passphrase. A
  // credential whose market signs without a passphrase is refused: a client
  // that needs one cannot work with it.
  static Res<RestConfigCachedWithAPIPassphrase> from_credentials(const ExchangeCredentials& creds,
                                                                 CacheHandle shared) {
    const std::string* passphrase = creds.api_passphrase();
    if (passphrase == nullptr) {
      std::string m = "credentials for ";
      m += entities::to_string(creds.exchange());
      m += " carry no passphrase";
      return err(Error(std::move(m)));
    }
    RestConfigCachedWithAPIPassphrase c;
    c.cache = std::move(shared);
    c.api_key = creds.api_key();
    c.api_secret = creds.api_secret();
    c.api_passphrase = *passphrase;
    c.environment = creds.environment();
    return c;
  }
};

namespace detail {

template <class Config>
void debug_config(fmt::DebugWriter& w, std::string_view name, const Config& c) {
  auto s = w.struct_(name);
  s.field("recv_window", c.recv_window);
  s.field("base_url", c.base_url);
  s.field_with("cache", [&c](fmt::DebugWriter& dw) { dw.write(c.cache ? "Cache" : "None"); });
  s.field("api_key", c.api_key);
  s.field("environment", c.environment);
  s.finish();
}

}  // namespace detail

// "RestConfigCachedWithAPI { recv_window: None, base_url: None, cache: Cache,
// api_key: "k", environment: Mainnet }": no secret, no passphrase.
template <class K, class V>
void debug_fmt(fmt::DebugWriter& w, const RestConfigCachedWithAPI<K, V>& c) {
  detail::debug_config(w, "RestConfigCachedWithAPI", c);
}
template <class K, class V>
void debug_fmt(fmt::DebugWriter& w, const RestConfigCachedWithAPIPassphrase<K, V>& c) {
  detail::debug_config(w, "RestConfigCachedWithAPIPassphrase", c);
}

}  // namespace lx_core::domain::exchanges::config
