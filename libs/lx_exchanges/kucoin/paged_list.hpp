#pragma once
// KuCoin's paged open-order lists, spot and futures alike: a reply's "data" is a page
// {"currentPage", "pageSize", "totalNum", "totalPage", "items"}. The first
// page is asked with the caller's query as it is, each later one with
// "currentPage" added, until the page number reaches the reply's "totalPage";
// a list that has not ended within `kMaxPages` pages is refused as endless.
// Every page is one signed GET through the client's transport, its raw reply
// logged, read as `Response<Page>` (`Page` has `total_page` and `items`).

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/request.hpp"
#include "lx_exchanges/kucoin/models.hpp"

namespace lx_exchanges::kucoin {

// Pages of one list before it is refused as endless.
inline constexpr std::uint64_t kMaxPages = 100;

// Where the pages come from and how their replies are named.
struct PagedRequest {
  std::string_view base;          // the client's host
  std::string_view path;          // "/api/v1/orders"
  std::string_view description;   // the transport's request text
  std::string_view operation;     // the operation name of the request and raw-reply logs
  std::string_view parse_prefix;  // before a reading error: "Unable to parse order: "
  common::RawLog log;
};

// Every item of every page, in page order.
template <class Page, class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<std::vector<typename decltype(Page::items)::value_type>>> read_pages(
    const Transport& transport, PagedRequest request, common::Query query) {
  using Item = typename decltype(Page::items)::value_type;
  using Err = lx_core::Err<lx_core::Error>;
  std::vector<Item> items;
  for (std::uint64_t page = 1;; ++page) {
    if (page > kMaxPages) {
      co_return lx_core::fail("The open-order list did not end within " + std::to_string(kMaxPages) + " pages");
    }
    if (page > 1) query["currentPage"] = std::to_string(page);
    auto sent = co_await common::send_get(transport, request.base, request.path, query,
                                          std::string(request.description), request.operation, request.log);
    if (!sent) co_return Err{std::move(sent).error()};
    auto reply = common::read_reply<models::Response<Page>>(sent.value(), request.parse_prefix);
    if (!reply) co_return Err{std::move(reply).error()};
    auto& got = reply->result.items;
    items.insert(items.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    if (page >= reply->result.total_page) break;
  }
  co_return items;
}

}  // namespace lx_exchanges::kucoin
