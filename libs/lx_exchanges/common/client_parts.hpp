#pragma once
// The construction sequence shared by the market clients: a client is made
// of its signed transport, its base address, its client identifier and the
// market's symbol information, held both as the exchange's own records (by
// symbol) and as unified records.
//
// The instrument list goes through the shared cache in one of two ways:
//
//   RawReply    the exchange's reply is cached as text and read first; a hit
//               sends no list request, a miss fetches the list and stores
//               the reply's cache text. Both maps come from the reply.
//   UnifiedMap  the list is requested on every construction (the exchange's
//               records always come from the fresh reply); the unified map
//               is read from the cache, or converted and stored on a miss.
//
// In both, a cached text that does not read back is a miss: it is warned
// about, fetched again and replaced. A failed request or parse leaves the
// cache untouched; only a failure of the cache itself ends the construction.
//
// A market describes its list to the sequence with a source:
//
//   struct Source {
//     using Reply = ...;   // the parsed reply; RawReply needs
//                          //   static Result<Reply, E> parse(std::string_view)
//                          //   std::string to_cache_text() const
//     using Record = ...;  // one instrument of the reply
//     std::string_view log_target() const;
//     Task<Res<Reply>> fetch(const Transport&, const std::string& base) const;
//     std::vector<Record>& records(Reply&) const;
//     std::string key_of(const Record&) const;   // the exchange's symbol
//     Res<SymbolInfoMap> to_unified(const Reply&) const;
//   };

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/symbol_info_cache.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

using lx_core::domain::exchanges::SymbolInfoMap;
using lx_core::domain::exchanges::Task;
using lx_core::domain::exchanges::entities::TextCache;

enum class SymbolCacheUse : std::uint8_t { RawReply, UnifiedMap };

// Everything a market client is made of.
template <class Transport, class Record>
struct ClientParts {
  Transport rest_client;
  std::string base_url;
  std::string client_id;
  std::unordered_map<std::string, Record> symbol_info;
  SymbolInfoMap unified_symbol_info;
};

// Where and how a construction caches its symbol list. `cache` may be null
// (nothing read or stored). With `fetch_again_for_records` a RawReply market
// keys its own records from one more request, hit or miss.
struct SymbolCaching {
  SymbolCacheUse use = SymbolCacheUse::RawReply;
  TextCache* cache = nullptr;
  std::string key;
  bool fetch_again_for_records = false;
};

// The whole map without a symbol; with one, the entry of that symbol or
// "Unable to find symbol info for <symbol>".
inline lx_core::Res<SymbolInfoMap> pick_symbol_info(const SymbolInfoMap& symbols, const std::string* symbol) {
  if (symbol == nullptr) return symbols;
  const auto it = symbols.find(*symbol);
  if (it == symbols.end()) return lx_core::fail("Unable to find symbol info for " + *symbol);
  SymbolInfoMap one;
  one.emplace(*symbol, it->second);
  return one;
}

namespace detail {

// The reply cached under the key, or nothing on a miss or an unreadable text.
template <class Reply>
lx_core::Res<std::optional<Reply>> cached_reply(const SymbolCaching& caching, std::string_view log_target) {
  if (caching.cache == nullptr) return std::optional<Reply>{};
  auto got = caching.cache->get(caching.key);
  if (!got) return lx_core::Err<lx_core::Error>{std::move(got).error()};
  if (!got.value()) return std::optional<Reply>{};
  auto read = Reply::parse(*got.value());
  if (read) return std::optional<Reply>(std::move(read).value());
  LX_WARN(log_target, "Unable to read the cached symbol info under " + caching.key + ": " + read.error().debug() +
                          "; fetching it again");
  return std::optional<Reply>{};
}

}  // namespace detail

// The reply of a RawReply source: the one cached under the key when it reads
// back, else fetched and its cache text stored under the key.
template <class Transport, class Source>
Task<lx_core::Res<typename Source::Reply>> cached_or_fetched(const Transport& rest_client,
                                                             const std::string& base_url, const Source& source,
                                                             const SymbolCaching& caching) {
  using Err = lx_core::Err<lx_core::Error>;
  auto cached = detail::cached_reply<typename Source::Reply>(caching, source.log_target());
  if (!cached) co_return Err{std::move(cached).error()};
  if (cached.value()) co_return std::move(*cached.value());
  auto fetched = co_await source.fetch(rest_client, base_url);
  if (!fetched) co_return Err{std::move(fetched).error()};
  if (caching.cache != nullptr) {
    auto stored = caching.cache->insert(caching.key, fetched.value().to_cache_text());
    if (!stored) co_return Err{std::move(stored).error()};
  }
  co_return std::move(fetched).value();
}

// Runs the sequence after the transport is made: the list through the cache
// as `caching` says, the exchange's records keyed by `key_of` (a later record
// with an equal key replaces the earlier one), and the unified map.
template <class Transport, class Source>
Task<lx_core::Res<ClientParts<Transport, typename Source::Record>>> load_client_parts(Transport rest_client,
                                                                                     std::string base_url,
                                                                                     std::string client_id,
                                                                                     Source source,
                                                                                     SymbolCaching caching) {
  using Reply = typename Source::Reply;
  using Parts = ClientParts<Transport, typename Source::Record>;
  using Err = lx_core::Err<lx_core::Error>;

  std::optional<Reply> reply;
  SymbolInfoMap unified;
  if (caching.use == SymbolCacheUse::RawReply) {
    auto got = co_await cached_or_fetched(rest_client, base_url, source, caching);
    if (!got) co_return Err{std::move(got).error()};
    reply = std::move(got).value();
    auto converted = source.to_unified(*reply);
    if (!converted) co_return Err{std::move(converted).error()};
    unified = std::move(converted).value();
    if (caching.fetch_again_for_records) {
      auto again = co_await source.fetch(rest_client, base_url);
      if (!again) co_return Err{std::move(again).error()};
      reply = std::move(again).value();
    }
  } else {
    auto fetched = co_await source.fetch(rest_client, base_url);
    if (!fetched) co_return Err{std::move(fetched).error()};
    reply = std::move(fetched).value();
    std::optional<SymbolInfoMap> hit;
    if (caching.cache != nullptr) {
      auto got = lx_core::domain::exchanges::entities::load_cached_symbol_info(*caching.cache, caching.key);
      if (!got) co_return Err{std::move(got).error()};
      hit = std::move(got).value();
    }
    if (hit) {
      unified = std::move(*hit);
    } else {
      auto converted = source.to_unified(*reply);
      if (!converted) co_return Err{std::move(converted).error()};
      unified = std::move(converted).value();
      if (caching.cache != nullptr) {
        auto stored = lx_core::domain::exchanges::entities::store_symbol_info(*caching.cache, caching.key, unified);
        if (!stored) co_return Err{std::move(stored).error()};
      }
    }
  }

  std::unordered_map<std::string, typename Source::Record> symbol_info;
  for (auto& record : source.records(*reply)) {
    std::string key = source.key_of(record);
    symbol_info.insert_or_assign(std::move(key), std::move(record));
  }
  co_return Parts{std::move(rest_client), std::move(base_url), std::move(client_id), std::move(symbol_info),
                  std::move(unified)};
}

}  // namespace lx_exchanges::common
