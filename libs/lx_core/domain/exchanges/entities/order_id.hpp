#pragma once
// Order identifiers: the client's identifier of an order (and its generator),
// the exchange's identifier, and OrderId, which addresses an existing order by
// either of the two.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/uuid/uuid.hpp>

#include "lx_core/domain/exchanges/entities/exchange.hpp"

namespace lx_core::fmt {
class DebugWriter;
}

namespace lx_core::domain::exchanges::entities {

// The identifier the client gives an order when placing it. Any text is a
// valid identifier, the empty text included; exchanges' own rules are left to
// their connectors.
class ClientOrderId {
 public:
  ClientOrderId() = default;
  explicit ClientOrderId(std::string text) : text_(std::move(text)) {}
  explicit ClientOrderId(std::string_view text) : text_(text) {}
  explicit ClientOrderId(const char* text) : text_(text ? text : "") {}
  // Identifiers that exchanges send as numbers keep their decimal digits.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  explicit ClientOrderId(I value) : text_(std::to_string(value)) {}

  // Generates an identifier for an order sent to `exchange`: the last 8 hex
  // digits of the UUID, the current time in milliseconds, then 7 random
  // letters and digits, on every market alike (the Gate.io connectors add
  // and strip the "t-" that exchange asks for).
  static ClientOrderId construct(const boost::uuids::uuid& uuid, Exchange exchange);
  // The same with the time and the random source given (deterministic).
  // `next_word` returns uniformly random 32-bit words.
  static ClientOrderId construct(const boost::uuids::uuid& uuid, Exchange exchange,
                                 std::uint64_t now_millis,
                                 const std::function<std::uint32_t()>& next_word);

  const std::string& str() const noexcept { return text_; }
  std::string to_string() const { return text_; }

  // ClientOrderId("abc"); pretty: the quoted text on its own indented line.
  std::string debug_string(bool pretty = false) const;

  friend bool operator==(const ClientOrderId&, const ClientOrderId&) = default;
  friend auto operator<=>(const ClientOrderId&, const ClientOrderId&) = default;

 private:
  std::string text_;
};

// The identifier an exchange assigns to an order; numeric identifiers are
// held as their decimal digits.
class ExchangeOrderId {
 public:
  ExchangeOrderId() = default;
  explicit ExchangeOrderId(std::string text) : text_(std::move(text)) {}
  explicit ExchangeOrderId(std::string_view text) : text_(text) {}
  explicit ExchangeOrderId(const char* text) : text_(text ? text : "") {}
  // Numeric identifiers are written in decimal digits ("0" for zero).
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  explicit ExchangeOrderId(I value) : text_(std::to_string(value)) {}

  const std::string& str() const noexcept { return text_; }
  std::string to_string() const { return text_; }

  // ExchangeOrderId("42"); pretty as for ClientOrderId.
  std::string debug_string(bool pretty = false) const;

  friend bool operator==(const ExchangeOrderId&, const ExchangeOrderId&) = default;
  friend auto operator<=>(const ExchangeOrderId&, const ExchangeOrderId&) = default;

 private:
  std::string text_;
};

// An existing order, addressed by the exchange's identifier or by the
// client's one.
class OrderId {
 public:
  enum class Kind : std::uint8_t { Exchange, Client };

  OrderId(ExchangeOrderId id) : v_(std::in_place_index<0>, std::move(id)) {}  // NOLINT: implicit
  OrderId(ClientOrderId id) : v_(std::in_place_index<1>, std::move(id)) {}    // NOLINT: implicit

  Kind kind() const noexcept { return v_.index() == 0 ? Kind::Exchange : Kind::Client; }
  bool is_exchange() const noexcept { return v_.index() == 0; }
  bool is_client() const noexcept { return v_.index() == 1; }
  // The carried identifier, or null when the other one is carried.
  const ExchangeOrderId* exchange_order_id() const noexcept { return std::get_if<0>(&v_); }
  const ClientOrderId* client_order_id() const noexcept { return std::get_if<1>(&v_); }
  // The carried identifier's text, whichever it is.
  const std::string& str() const noexcept {
    return v_.index() == 0 ? std::get<0>(v_).str() : std::get<1>(v_).str();
  }

  // Exchange(ExchangeOrderId("42")) or Client(ClientOrderId("abc")).
  std::string debug_string(bool pretty = false) const;

  friend bool operator==(const OrderId&, const OrderId&) = default;

 private:
  std::variant<ExchangeOrderId, ClientOrderId> v_;
};

// ---------------------------------------------------------------------------
// The builder with which ClientOrderId::construct assembles an identifier.
// Each part is set once; build() is available only when all three are set,
// and joins them as prefix, separator, id with nothing in between.

namespace client_order_id_parts {
struct Unset {};
struct Separator {
  std::string text;
};
struct Prefix {
  std::string text;
};
struct Id {
  std::string text;
};
}  // namespace client_order_id_parts

template <class S = client_order_id_parts::Unset, class P = client_order_id_parts::Unset,
          class I = client_order_id_parts::Unset>
class ClientOrderIdBuilder {
  using Unset = client_order_id_parts::Unset;

 public:
  ClientOrderIdBuilder() = default;
  ClientOrderIdBuilder(S s, P p, I i) : separator_(std::move(s)), prefix_(std::move(p)), id_(std::move(i)) {}

  ClientOrderIdBuilder<client_order_id_parts::Separator, P, I> separator(std::string text) &&
    requires std::same_as<S, Unset>
  {
    return {client_order_id_parts::Separator{std::move(text)}, std::move(prefix_), std::move(id_)};
  }
  ClientOrderIdBuilder<S, client_order_id_parts::Prefix, I> prefix(std::string text) &&
    requires std::same_as<P, Unset>
  {
    return {std::move(separator_), client_order_id_parts::Prefix{std::move(text)}, std::move(id_)};
  }
  ClientOrderIdBuilder<S, P, client_order_id_parts::Id> id(std::string text) &&
    requires std::same_as<I, Unset>
  {
    return {std::move(separator_), std::move(prefix_), client_order_id_parts::Id{std::move(text)}};
  }

  ClientOrderId build() &&
    requires(std::same_as<S, client_order_id_parts::Separator> &&
             std::same_as<P, client_order_id_parts::Prefix> && std::same_as<I, client_order_id_parts::Id>)
  {
    std::string out;
    out.reserve(prefix_.text.size() + separator_.text.size() + id_.text.size());
    out += prefix_.text;
    out += separator_.text;
    out += id_.text;
    return ClientOrderId(std::move(out));
  }

 private:
  S separator_{};
  P prefix_{};
  I id_{};
};

// Debug forms inside other records' debug texts.
void debug_fmt(lx_core::fmt::DebugWriter& w, const ClientOrderId& v);
void debug_fmt(lx_core::fmt::DebugWriter& w, const ExchangeOrderId& v);
void debug_fmt(lx_core::fmt::DebugWriter& w, const OrderId& v);

}  // namespace lx_core::domain::exchanges::entities

template <>
struct std::hash<lx_core::domain::exchanges::entities::ClientOrderId> {
  std::size_t operator()(const lx_core::domain::exchanges::entities::ClientOrderId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};

template <>
struct std::hash<lx_core::domain::exchanges::entities::ExchangeOrderId> {
  std::size_t operator()(const lx_core::domain::exchanges::entities::ExchangeOrderId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};
