#pragma once
// The envelope in which KuCoin answers every market's requests:
// {"code": 200000, "data": ...}, also keyed "ret_code" and "result", or the
// array [code, data]. The code (an integer or integer text, "INF" the largest)
// is read and handed on, never judged here: the reply check has done that.
// Other keys ("msg") are skipped; a field given twice, under either key,
// fails. `Response` and `Resp` are the same record under two names (the name
// shows in reading errors: "struct Resp with 2 elements").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_exchanges::kucoin::models {

struct ResponseName {
  static constexpr std::string_view value = "Response";
};
struct RespName {
  static constexpr std::string_view value = "Resp";
};

template <class T, class Name>
struct Envelope {
  std::int64_t ret_code = 0;
  T result{};

  // The whole text; only white space may surround the envelope.
  static lx_core::Result<Envelope, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<Envelope>(text);
  }

  // The envelope as JSON text (keys "ret_code" and "result").
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

template <class T>
using Response = Envelope<T, ResponseName>;
template <class T>
using Resp = Envelope<T, RespName>;

// A field KuCoin sends as a text from one endpoint and as a number from
// another ("visibleSize": "0" or 0): a JSON string is kept as it is, a JSON
// number as its own text ("0", "1.5"). Anything else is refused.
struct text_or_number {
  static bool deserialize(lx_core::serde::Reader& r, std::string& out);
};
// As text_or_number; null is absent.
struct text_or_number_opt {
  static bool deserialize(lx_core::serde::Reader& r, std::optional<std::string>& out);
};

}  // namespace lx_exchanges::kucoin::models

template <class T, class Name>
struct lx_core::serde::Describe<lx_exchanges::kucoin::models::Envelope<T, Name>> {
  using R = lx_exchanges::kucoin::models::Envelope<T, Name>;
  static constexpr std::string_view name = Name::value;
  static constexpr auto fields =
      std::make_tuple(field<&R::ret_code>("ret_code").alias("code").template read_with<lx_core::utils::deserializer::string_or_i64>(),
                      field<&R::result>("result").alias("data"));
};
