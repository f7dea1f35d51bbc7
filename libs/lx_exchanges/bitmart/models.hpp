#pragma once
// The reply envelope of Bitmart's own lists (the spot symbol list and the
// futures contract list): {"code", "message", "trace", "data"}. The values of
// code, message and trace are not examined. The envelope is read from the
// exchange's reply or from the cached text its writer produced, and written
// compactly, keys in field order.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/serde/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::bitmart::models {

template <class T>
struct Response {
  std::int32_t code = 0;
  std::string message;
  std::string trace;
  T data{};

  // The reply or the cache text; only white space may surround it.
  static lx_core::Result<Response, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<Response>(text);
  }
  // The cache text: compact JSON, every key in field order.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const Response&, const Response&) = default;
};

// The payload of both lists.
template <class Record>
struct SymbolList {
  std::vector<Record> symbols;

  friend bool operator==(const SymbolList&, const SymbolList&) = default;
};

}  // namespace lx_exchanges::bitmart::models

template <class T>
struct lx_core::serde::Describe<lx_exchanges::bitmart::models::Response<T>> {
  using R = lx_exchanges::bitmart::models::Response<T>;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::make_tuple(field<&R::code>("code"), field<&R::message>("message"),
                                                 field<&R::trace>("trace"), field<&R::data>("data"));
};

template <class Record>
struct lx_core::serde::Describe<lx_exchanges::bitmart::models::SymbolList<Record>> {
  using L = lx_exchanges::bitmart::models::SymbolList<Record>;
  static constexpr std::string_view name = "SymbolInfoResultData";
  static constexpr auto fields = std::make_tuple(field<&L::symbols>("symbols"));
};
