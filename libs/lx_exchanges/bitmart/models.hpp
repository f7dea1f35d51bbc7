#pragma once
// The reply envelope of Bitmart's own lists (the spot symbol list and the
// futures contract list): {"code", "message", "trace", "data"}. The values of
// code, message and trace are not examined. The envelope is read from the
// exchange's reply or from the cached text its writer produced, and written
// compactly, keys in field order.
//
// `DataList<T>` reads any other list reply: the bare list, or Bitmart's
// envelope {"code":1000,"message":"OK","trace":"...","data":...} whose "data"
// is the list or an object holding it under the name of what it lists
// ({"data":{"wallet":[...]}}). In every list a record that does not read is
// skipped with a warning.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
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
  lx_core::serde::SkippingList<Record> symbols;

  friend bool operator==(const SymbolList&, const SymbolList&) = default;
};

// A list reply, bare or in the envelope (see above).
template <class T>
struct DataList : lx_core::serde::SkippingList<T> {};

}  // namespace lx_exchanges::bitmart::models

template <class T>
struct lx_core::serde::Codec<lx_exchanges::bitmart::models::DataList<T>> {
  using List = lx_core::serde::SkippingList<T>;

  // "data": the list, or the one list an object holds.
  static bool read_data(Reader& r, List& out) {
    const int c = r.peek_ws();
    if (c != '{') return read_value(r, out);
    bool found = false;
    const bool ok = lx_core::serde::read_object(r, [&](const std::string&, bool& taken) {
      if (found || r.peek_ws() != '[') return true;
      taken = found = true;
      return read_value(r, out);
    });
    if (!ok) return false;
    if (!found) {
      r.fail_custom("invalid type: an object holding no list, expected a sequence");
      r.fix_position();
      return false;
    }
    return true;
  }

  static bool read(Reader& r, lx_exchanges::bitmart::models::DataList<T>& out) {
    List& list = out;
    const int c = r.peek_ws();
    if (c != '{') return read_value(r, list);
    bool found = false;
    const bool ok = lx_core::serde::read_object(r, [&](const std::string& key, bool& taken) {
      if (key != "data") return true;
      if (found) return r.fail_custom("duplicate field `data`");
      taken = found = true;
      return read_data(r, list);
    });
    if (!ok) return false;
    if (!found) {
      r.fail_custom("missing field `data`");
      r.fix_position();
      return false;
    }
    return true;
  }
};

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
