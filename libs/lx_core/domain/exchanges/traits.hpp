#pragma once
// What every market client is: its identity (BaseClient) and its native
// operations (RestClient).
//
// A market client derives from RestClient<Self> and declares only the native
// operations its market offers; every other operation answers, without
// sending anything, "<Market> has yet to implement <operation>". Operations
// that have no counterpart on the exchange at all are listed once in
// `kDoesNotSupport` and answer "<Market> does not support <operation>":
//
//   class BybitSpotClient : public RestClient<BybitSpotClient> {
//    public:
//     static constexpr NativeOps kDoesNotSupport{NativeOp::get_order_book_snapshot};
//     Exchange exchange() const;            // identity, see BaseClient
//     std::string client_id() const;
//     Task<std::string> base_url() const;
//     Task<Res<UnifiedOrder<CreateReply>>> place_order(OrderRequest order) const;
//     ...
//   };
//
// The unified operations the engine calls are made from these by the adapter
// in rest_caller.hpp.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_core::domain::exchanges {

template <class T>
using Task = boost::asio::awaitable<T>;

using entities::Exchange;
using entities::ExtraParams;

// Who a client is. None of these fails or changes over the client's life.
class BaseClient {
 public:
  virtual ~BaseClient() = default;
  // The exchange host the client sends to; resolves at once.
  virtual Task<std::string> base_url() const = 0;
  virtual std::string client_id() const = 0;
  virtual Exchange exchange() const = 0;
};

// The native operations, in declaration order.
enum class NativeOp : std::uint8_t {
  place_order,
  cancel_order,
  cancel_all_orders,
  get_open_orders,
  get_open_positions,
  get_account_balance,
  get_symbol_info,
  replace_order,
  get_order_book_snapshot,
  get_current_hedge_mode,
  get_funding_rate,
  place_batch_order,
  cancel_batch_order,
  replace_batch_order,
  get_spot_margin_info,
  get_order_details,
};

inline constexpr std::size_t kNativeOpCount = 16;

// The operation's name ("place_batch_order").
std::string_view native_op_name(NativeOp op) noexcept;

// A set of native operations.
class NativeOps {
 public:
  constexpr NativeOps() = default;
  constexpr NativeOps(std::initializer_list<NativeOp> ops) {
    for (const NativeOp op : ops) bits_ |= bit(op);
  }
  constexpr bool contains(NativeOp op) const noexcept { return (bits_ & bit(op)) != 0; }

 private:
  static constexpr std::uint32_t bit(NativeOp op) { return std::uint32_t{1} << static_cast<unsigned>(op); }
  std::uint32_t bits_ = 0;
};

// "<Market> has yet to implement <op>": an operation not built for the market.
Error not_implemented(Exchange exchange, NativeOp op);
// "<Market> does not support <op>": an operation the exchange has no counterpart of.
Error not_supported(Exchange exchange, NativeOp op);

// The exchange record of operations that keep none; written as {}.
struct NoRecord {
  friend bool operator==(NoRecord, NoRecord) { return true; }
};

using entities::CancelAllOrdersRequest;
using entities::CancelOrderRequest;
using entities::CurrencyPair;
using entities::OrderRequest;
using entities::ReplaceOrderRequest;
using entities::SymbolInfoMap;
using entities::UnifiedBalance;
using entities::UnifiedFundingRate;
using entities::UnifiedOrder;
using entities::UnifiedOrderBook;
using entities::UnifiedOrderUpdate;
using entities::UnifiedPosition;
using entities::UnifiedSpotMarginInfo;

// The native operations of a market client, with their defaults. `Self`
// provides `exchange()`; every operation it declares itself hides the
// default of the same name. Each record type R (the reply record of the
// operation) is the market's own choice.
template <class Self>
class RestClient {
 public:
  Task<Res<UnifiedOrder<NoRecord>>> place_order(OrderRequest) const { co_return decline(NativeOp::place_order); }
  Task<Res<UnifiedOrder<NoRecord>>> cancel_order(CancelOrderRequest) const {
    co_return decline(NativeOp::cancel_order);
  }
  Task<Res<void>> cancel_all_orders(CancelAllOrdersRequest) const { co_return decline(NativeOp::cancel_all_orders); }
  Task<Res<std::vector<UnifiedOrder<NoRecord>>>> get_open_orders(std::optional<CurrencyPair>, ExtraParams) const {
    co_return decline(NativeOp::get_open_orders);
  }
  Task<Res<std::vector<UnifiedPosition>>> get_open_positions(std::optional<CurrencyPair>, ExtraParams) const {
    co_return decline(NativeOp::get_open_positions);
  }
  Task<Res<std::vector<UnifiedBalance>>> get_account_balance(std::optional<std::vector<std::string>>,
                                                             ExtraParams) const {
    co_return decline(NativeOp::get_account_balance);
  }
  Task<Res<SymbolInfoMap>> get_symbol_info(std::optional<CurrencyPair>, ExtraParams) const {
    co_return decline(NativeOp::get_symbol_info);
  }
  Task<Res<UnifiedOrder<NoRecord>>> replace_order(ReplaceOrderRequest) const {
    co_return decline(NativeOp::replace_order);
  }
  Task<Res<UnifiedOrderBook>> get_order_book_snapshot(CurrencyPair, ExtraParams) const {
    co_return decline(NativeOp::get_order_book_snapshot);
  }
  Task<Res<bool>> get_current_hedge_mode(ExtraParams) const { co_return decline(NativeOp::get_current_hedge_mode); }
  Task<Res<UnifiedFundingRate>> get_funding_rate(CurrencyPair) const { co_return decline(NativeOp::get_funding_rate); }
  Task<Res<std::vector<UnifiedOrder<NoRecord>>>> place_batch_order(std::vector<OrderRequest>) const {
    co_return decline(NativeOp::place_batch_order);
  }
  Task<Res<std::vector<UnifiedOrder<NoRecord>>>> cancel_batch_order(std::vector<CancelOrderRequest>) const {
    co_return decline(NativeOp::cancel_batch_order);
  }
  Task<Res<std::vector<UnifiedOrder<NoRecord>>>> replace_batch_order(std::vector<ReplaceOrderRequest>) const {
    co_return decline(NativeOp::replace_batch_order);
  }
  Task<Res<std::vector<UnifiedSpotMarginInfo>>> get_spot_margin_info(std::vector<std::string>) const {
    co_return decline(NativeOp::get_spot_margin_info);
  }
  Task<Res<UnifiedOrderUpdate>> get_order_details(CurrencyPair, std::string) const {
    co_return decline(NativeOp::get_order_details);
  }

 protected:
  // The answer of an operation the market does not offer.
  Err<Error> decline(NativeOp op) const {
    const Exchange ex = static_cast<const Self&>(*this).exchange();
    if constexpr (requires { Self::kDoesNotSupport; }) {
      if (Self::kDoesNotSupport.contains(op)) return Err<Error>{not_supported(ex, op)};
    }
    return Err<Error>{not_implemented(ex, op)};
  }
};

}  // namespace lx_core::domain::exchanges

namespace lx_core::serde {
template <class T>
struct Codec;
class Writer;
template <>
struct Codec<lx_core::domain::exchanges::NoRecord> {
  static void write(Writer& w, const lx_core::domain::exchanges::NoRecord&);
};
}  // namespace lx_core::serde
