/*
 * Turns a Gate.io error body into an ExchangeError. A handler's check_error passes the response
 * content to check_labels, which tries to read it as an Err and, if that works, looks its label up
 * in the handler's table. The tables are compile-time constants and the handlers have only static
 * functions, so there is no state to set up or share. The order within the file matters: the
 * description of Err and the serde reader have to come before the body of check_labels.
 */
#pragma once
// The Gate.io error handlers (one label table for the spot and options
// markets, one for the futures markets): a body that reads as
// {"label": "...", "message": "..."} (other keys ignored) or the array
// [label, message] is an error whose kind comes from the label table, with the
// label as its message and no code; any other body is no error here, and the
// operation that reads it decides.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_exchanges/common/label_table.hpp"

namespace lx_exchanges::gateio::error {

using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

// The error body.
struct Err {
  // Selects the error kind, and is the only part of the body handed to the table.
  std::string label;
  // Read as part of the expected shape but not passed on, so the exchange's own wording does not
  // reach the ExchangeError.
  std::string message;
};

// The labels of the spot handler, grouped by kind. For example, a body labelled BALANCE_NOT_ENOUGH
// gives InsufficientFunds, and one labelled ORDER_CLOSED gives InvalidOrder. A missing header
// counts as Authentication while a missing parameter counts as UnviableParameter. The leading
// Unknown belongs to no label. Labels that also stand in the futures table have the same kind
// there, so a change to a shared label has to be made in both to keep the markets alike.
inline constexpr auto kSpotLabels = common::label_table(
    ExchangeErrorKind::Unknown,  //
    common::label("INVALID_PARAM_VALUE", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_PROTOCOL", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_ARGUMENT", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_REQUEST_BODY", ExchangeErrorKind::UnviableParameter),
    common::label("MISSING_REQUIRED_PARAM", ExchangeErrorKind::UnviableParameter),
    common::label("BAD_REQUEST", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_CONTENT_TYPE", ExchangeErrorKind::UnviableParameter),
    common::label("NOT_ACCEPTABLE", ExchangeErrorKind::UnviableParameter),
    common::label("NOT_FOUND", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_CREDENTIALS", ExchangeErrorKind::Authentication),
    common::label("INVALID_KEY", ExchangeErrorKind::Authentication),
    common::label("IP_FORBIDDEN", ExchangeErrorKind::Authentication),
    common::label("READ_ONLY", ExchangeErrorKind::Authentication),
    common::label("INVALID_SIGNATURE", ExchangeErrorKind::Authentication),
    common::label("MISSING_REQUIRED_HEADER", ExchangeErrorKind::Authentication),
    common::label("REQUEST_EXPIRED", ExchangeErrorKind::Authentication),
    common::label("ACCOUNT_LOCKED", ExchangeErrorKind::Authentication),
    common::label("FORBIDDEN", ExchangeErrorKind::Authentication),
    common::label("BALANCE_NOT_ENOUGH", ExchangeErrorKind::InsufficientFunds),
    common::label("INSUFFICIENT_AVAILABLE", ExchangeErrorKind::InsufficientFunds),
    common::label("INVALID_CURRENCY", ExchangeErrorKind::InvalidOrder),
    common::label("ORDER_CLOSED", ExchangeErrorKind::InvalidOrder),
    common::label("ORDER_NOT_FOUND", ExchangeErrorKind::InvalidOrder),
    common::label("ORDER_CANCELLED", ExchangeErrorKind::InvalidOrder),
    common::label("QUANTITY_NOT_ENOUGH", ExchangeErrorKind::InvalidOrder),
    common::label("AMOUNT_TOO_LITTLE", ExchangeErrorKind::InvalidOrder),
    common::label("AMOUNT_TOO_MUCH", ExchangeErrorKind::InvalidOrder));

// The labels of the futures markets.
inline constexpr auto kFuturesLabels = common::label_table(
    ExchangeErrorKind::Unknown,  //
    common::label("INVALID_KEY", ExchangeErrorKind::Authentication),
    common::label("INVALID_SIGNATURE", ExchangeErrorKind::Authentication),
    common::label("INVALID_CREDENTIALS", ExchangeErrorKind::Authentication),
    common::label("MISSING_REQUIRED_HEADER", ExchangeErrorKind::Authentication),
    common::label("REQUEST_EXPIRED", ExchangeErrorKind::Authentication),
    common::label("IP_FORBIDDEN", ExchangeErrorKind::Authentication),
    common::label("FORBIDDEN", ExchangeErrorKind::Authentication),
    common::label("READ_ONLY", ExchangeErrorKind::Authentication),
    common::label("ACCOUNT_LOCKED", ExchangeErrorKind::Authentication),
    common::label("INSUFFICIENT_AVAILABLE", ExchangeErrorKind::InsufficientFunds),
    common::label("ORDER_NOT_FOUND", ExchangeErrorKind::InvalidOrder),
    common::label("ORDER_NOT_OWNED", ExchangeErrorKind::InvalidOrder),
    common::label("ORDER_FINISHED", ExchangeErrorKind::InvalidOrder),
    common::label("TOO_MANY_ORDERS", ExchangeErrorKind::InvalidOrder),
    common::label("SIZE_TOO_LARGE", ExchangeErrorKind::InvalidOrder),
    common::label("SIZE_TOO_SMALL", ExchangeErrorKind::InvalidOrder),
    common::label("NOT_FOUND", ExchangeErrorKind::UnviableParameter),
    common::label("BAD_REQUEST", ExchangeErrorKind::UnviableParameter),
    common::label("NOT_ACCEPTABLE", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_PROTOCOL", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_ARGUMENT", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_PARAM_VALUE", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_REQUEST_BODY", ExchangeErrorKind::UnviableParameter),
    common::label("INVALID_CONTENT_TYPE", ExchangeErrorKind::UnviableParameter),
    common::label("MISSING_REQUIRED_PARAM", ExchangeErrorKind::UnviableParameter));

// The error of a body under `labels`, or nothing when the body is no error report.
template <class Table>
std::optional<ExchangeError> check_labels(const Table& labels, std::string_view content);

// Applies kSpotLabels. The function is static, so the handler can be used as a type, without an
// object.
struct ErrorHandlerGateIo {
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
};

// The same reading under the futures and options labels.
struct ErrorHandlerGateIoFutures {
  // Differs from the handler above only in using kFuturesLabels: SIZE_TOO_SMALL, for instance, is
  // listed there as InvalidOrder but has no entry in the spot table.
  static std::optional<ExchangeError> check_error(const lx_core::client::rest::RestResponse& response);
};

}  // namespace lx_exchanges::gateio::error

// Must stay ahead of the body of check_labels, because reading an Err depends on this description.
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::error::Err> {
  using E = lx_exchanges::gateio::error::Err;
  static constexpr std::string_view name = "Err";
  // Neither field has an alias or a reader of its own; both are read as plain strings under these
  // exact keys.
  static constexpr auto fields = std::make_tuple(field<&E::label>("label"), field<&E::message>("message"));
};

#include "lx_core/serde/read.hpp"

namespace lx_exchanges::gateio::error {

// Defined here and not beside its declaration because from_str<Err> does not depend on Table: the
// compiler resolves the name where the template is defined, so the reader included just above must
// already be known. The body stays in the header so that each table type can instantiate it.
template <class Table>
std::optional<ExchangeError> check_labels(const Table& labels, std::string_view content) {
  auto body = lx_core::serde::from_str<Err>(content);
  // A failed read is not reported as an error of its own. An ordinary reply such as an order list
  // does not fit Err, so it gives nullopt and goes on to the operation that asked for it.
  if (!body) return std::nullopt;
  // With the futures table, a body labelled ORDER_NOT_FOUND comes out as InvalidOrder.
  return labels.error(body.value().label);
}

}  // namespace lx_exchanges::gateio::error

namespace lx_exchanges::gateio {
using error::ErrorHandlerGateIo;
using error::ErrorHandlerGateIoFutures;
}
