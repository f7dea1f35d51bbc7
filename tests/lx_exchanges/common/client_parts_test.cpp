// The shared construction sequence with both cache uses, on a source whose
// replies are scripted: how many list requests a construction sends, what the
// cache holds afterwards and where each map comes from.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/common/client_parts.hpp"

namespace lx_exchanges::common {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

struct Rec {
  std::string symbol;
  int places = 0;
};

// Offers debug() but no to_string(), so the loader can ask no more than that of a reply's parse
// error.
struct TextError {
  std::string what;
  std::string debug() const { return what; }
};

// A reply written as "SYM:places,SYM:places".
struct Reply {
  std::vector<Rec> list;

  // Reads one item per turn and fails on the first bad one. An empty text is a valid reply with no
  // records.
  static lx_core::Result<Reply, TextError> parse(std::string_view text) {
    Reply r;
    while (!text.empty()) {
      const auto comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      const auto colon = item.find(':');
      // Exactly one character may follow the colon: "A:1" has its colon at 1 and size 3, so it
      // passes, while "A:12" has size 4 and is refused. "garbage" has no colon at all.
      if (colon == std::string_view::npos || colon + 2 != item.size()) return lx_core::Err<TextError>{{"bad item"}};
      r.list.push_back({std::string(item.substr(0, colon)), item[colon + 1] - '0'});
      // Without a further comma the text becomes empty, which ends the loop.
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return r;
  }
  // Writes the form that parse reads, so a stored reply can be loaded again: two records give
  // "A:1,B:2".
  std::string to_cache_text() const {
    std::string out;
    for (const Rec& rec : list) {
      if (!out.empty()) out += ',';
      out += rec.symbol + ":" + std::to_string(rec.places);
    }
    return out;
  }
};

// The members the loader calls on an exchange's source, with a script in place of the network.
// Script and counter sit behind shared pointers, so the const fetch can change them and a test can
// read the count afterwards, even from a copy.
struct Source {
  using Reply = common::Reply;
  using Record = Rec;
  // Scripted replies, one per fetch; a missing reply is a failed request.
  std::shared_ptr<std::deque<std::string>> replies;
  std::shared_ptr<int> fetches;

  std::string_view log_target() const { return "test"; }
  Task<lx_core::Res<Reply>> fetch(const int& /*transport*/, const std::string& /*base*/) const {
    // Counted before the script is looked at, so a failed request counts as well.
    ++*fetches;
    if (replies->empty()) co_return lx_core::fail("request failed");
    std::string text = replies->front();
    replies->pop_front();
    co_return Reply::parse(text).value();
  }
  std::vector<Rec>& records(Reply& reply) const { return reply.list; }
  std::string key_of(const Rec& rec) const { return rec.symbol; }
  lx_core::Res<SymbolInfoMap> to_unified(const Reply& reply) const {
    SymbolInfoMap out;
    for (const Rec& rec : reply.list) {
      // One record with more than 8 places fails the whole conversion: "A:8" converts, "A:9" does
      // not. The failure tests rely on this to get a reply that parses but cannot be converted.
      if (rec.places > 8) return lx_core::fail("too many places for " + rec.symbol);
      UnifiedSymbolInfo info;
      info.symbol = CurrencyPair(rec.symbol, "USDT");
      info.price_precision = static_cast<std::uint8_t>(rec.places);
      // Assignment by symbol lets a later duplicate replace the earlier one, where insert would
      // keep the first.
      out[rec.symbol] = info;
    }
    return out;
  }
};

struct Outcome {
  lx_core::Res<ClientParts<int, Rec>> parts;
  int fetches;
  // Text under the test's key once construction has ended, or nullopt if nothing is there.
  std::optional<std::string> stored;
};

// Each call starts with a fresh cache and script, so no case sees what another one left behind.
Outcome construct(SymbolCacheUse use, std::optional<std::string> cached, std::vector<std::string> replies,
                  bool fetch_again = false) {
  auto cache = lx_core::cache::make_in_memory_cache(8);
  if (cached) {
    EXPECT_TRUE(cache->insert("k", *cached));
  }
  Source source{std::make_shared<std::deque<std::string>>(replies.begin(), replies.end()), std::make_shared<int>(0)};
  // The cache goes in as a plain pointer, so the local above must stay alive until the load has
  // finished.
  SymbolCaching caching{use, cache.get(), "k", fetch_again};
  auto parts = lx_core::runtime::block_on(load_client_parts(7, std::string("base"), std::string("id"), source, caching));
  return {std::move(parts), *source.fetches, cache->get("k").value()};
}

int places_of(const SymbolInfoMap& map, const std::string& symbol) { return map.at(symbol).price_precision; }

TEST(LoadClientParts, BothCacheUses) {
  // Five places occur in no scripted reply, so a 5 in the result can only have come from the
  // cached map.
  const std::string unified_a = [] {
    SymbolInfoMap m;
    UnifiedSymbolInfo info;
    info.symbol = CurrencyPair("A", "USDT");
    info.price_precision = 5;
    m["A"] = info;
    return lx_core::domain::exchanges::entities::symbol_info_map_to_json(m);
  }();
  struct Case {
    const char* name;
    SymbolCacheUse use;
    std::optional<std::string> cached;
    bool fetch_again;
    std::vector<std::string> replies;
    int fetches;
    int raw_places;      // places of the raw record "A"
    int unified_places;  // places of the unified record "A"
    // nullopt here does not mean an empty cache: it marks rows where the stored text must equal
    // the JSON of the returned unified map.
    std::optional<std::string> stored;
  };
  // With "records again" the two maps have different origins. On a miss, the first reply A:1 fills
  // the cache and the unified map, and the second, A:2, gives the raw records. On a hit, the
  // cached A:3 gives the unified map and one request gives the records. A unified hit still
  // fetches once, because the cached map holds no raw records.
  const Case cases[] = {
      {"raw miss", SymbolCacheUse::RawReply, std::nullopt, false, {"A:1"}, 1, 1, 1, "A:1"},
      {"raw hit", SymbolCacheUse::RawReply, "A:3", false, {"A:1"}, 0, 3, 3, "A:3"},
      {"raw unreadable", SymbolCacheUse::RawReply, "garbage", false, {"A:1"}, 1, 1, 1, "A:1"},
      {"raw miss, records again", SymbolCacheUse::RawReply, std::nullopt, true, {"A:1", "A:2"}, 2, 2, 1, "A:1"},
      {"raw hit, records again", SymbolCacheUse::RawReply, "A:3", true, {"A:2"}, 1, 2, 3, "A:3"},
      {"unified miss", SymbolCacheUse::UnifiedMap, std::nullopt, false, {"A:1"}, 1, 1, 1, std::nullopt},
      {"unified hit", SymbolCacheUse::UnifiedMap, unified_a, false, {"A:1"}, 1, 1, 5, unified_a},
      {"unified unreadable", SymbolCacheUse::UnifiedMap, "{", false, {"A:1"}, 1, 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = construct(c.use, c.cached, c.replies, c.fetch_again);
    ASSERT_TRUE(out.parts) << out.parts.error().to_string();
    EXPECT_EQ(out.fetches, c.fetches);
    EXPECT_EQ(out.parts->symbol_info.at("A").places, c.raw_places);
    EXPECT_EQ(places_of(out.parts->unified_symbol_info, "A"), c.unified_places);
    // The client value, address and id are handed through untouched.
    EXPECT_EQ(out.parts->rest_client, 7);
    EXPECT_EQ(out.parts->base_url, "base");
    EXPECT_EQ(out.parts->client_id, "id");
    ASSERT_TRUE(out.stored.has_value());
    if (c.stored) {
      EXPECT_EQ(*out.stored, *c.stored);
    } else {
      // The unified map of the reply, in its JSON form.
      EXPECT_EQ(*out.stored, lx_core::domain::exchanges::entities::symbol_info_map_to_json(
                                 out.parts->unified_symbol_info));
    }
  }
}

TEST(LoadClientParts, LaterRecordsReplaceEarlierOnes) {
  for (const SymbolCacheUse use : {SymbolCacheUse::RawReply, SymbolCacheUse::UnifiedMap}) {
    auto out = construct(use, std::nullopt, {"A:1,B:2,A:4"});
    ASSERT_TRUE(out.parts);
    // Three records share two symbols; A ends with 4 places in both maps, not the 1 that came
    // first.
    EXPECT_EQ(out.parts->symbol_info.size(), 2u);
    EXPECT_EQ(out.parts->symbol_info.at("A").places, 4);
    EXPECT_EQ(places_of(out.parts->unified_symbol_info, "A"), 4);
  }
}

TEST(LoadClientParts, FailuresLeaveTheCacheAsItWas) {
  struct Case {
    const char* name;
    SymbolCacheUse use;
    std::optional<std::string> cached;
    bool fetch_again;
    std::vector<std::string> replies;
    std::string error;
  };
  // In the raw conversion case the cached "A:9" parses but does not convert. The script is empty,
  // so a new request would have reported "request failed"; the expected text shows that the loader
  // stops at the conversion error. The "{}" row shows that a cached unified map does not save a
  // construction whose request fails.
  const Case cases[] = {
      {"raw request fails", SymbolCacheUse::RawReply, std::nullopt, false, {}, "request failed"},
      {"raw conversion fails", SymbolCacheUse::RawReply, "A:9", false, {}, "too many places for A"},
      {"raw second request fails", SymbolCacheUse::RawReply, "A:3", true, {}, "request failed"},
      {"unified request fails", SymbolCacheUse::UnifiedMap, "{}", false, {}, "request failed"},
      {"unified conversion fails", SymbolCacheUse::UnifiedMap, std::nullopt, false, {"A:9"}, "too many places for A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = construct(c.use, c.cached, c.replies, c.fetch_again);
    ASSERT_FALSE(out.parts);
    EXPECT_EQ(out.parts.error().to_string(), c.error);
    // Covers both directions: an earlier entry is still there unchanged, and a cache that was
    // empty stays empty.
    EXPECT_EQ(out.stored, c.cached);
  }
}

TEST(LoadClientParts, WithoutACacheEveryConstructionFetches) {
  Source source{std::make_shared<std::deque<std::string>>(std::deque<std::string>{"A:1"}), std::make_shared<int>(0)};
  // Names only the use and leaves the other members at their defaults, so no cache is passed.
  auto parts = lx_core::runtime::block_on(
      load_client_parts(1, std::string("b"), std::string("i"), source, SymbolCaching{SymbolCacheUse::RawReply}));
  ASSERT_TRUE(parts);
  EXPECT_EQ(*source.fetches, 1);
  EXPECT_EQ(parts->symbol_info.size(), 1u);
}

}  // namespace
}  // namespace lx_exchanges::common
