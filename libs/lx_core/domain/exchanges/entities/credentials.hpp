#pragma once
// Exchange credentials and the exchange-keys file.
//
// One `ExchangeCredentials` is the key set of one account on one market. The
// user lists them in the exchange-keys file, a JSON array of entries such as
//
//   {"exchange": "okx_spot", "api_key": "k", "api_secret": "s",
//    "api_passphrase": "p", "environment": "mainnet"}
//
// or, equivalently, ["okx_spot", "k", "s", "p", "mainnet"]. The system reads
// that file and never writes it.
//
// Secrets and passphrases never appear in any text produced here: debug texts
// show the key (redacted) and the environment only, and reader errors name
// the kind of a bad value ("invalid type: integer, expected a string") and
// what its place takes, never quoting a value read, an unknown market tag
// included.

#include <array>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/reader.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::domain::exchanges::entities {

// ---------------------------------------------------------------- shapes

struct ApiCredentials {
  std::string api_key;
  std::string api_secret;
  Environment environment = Environment::Mainnet;

  friend bool operator==(const ApiCredentials&, const ApiCredentials&) = default;
};

struct ApiCredentialsWithPassphrase {
  std::string api_key;
  std::string api_secret;
  std::string api_passphrase;
  Environment environment = Environment::Mainnet;

  friend bool operator==(const ApiCredentialsWithPassphrase&, const ApiCredentialsWithPassphrase&) = default;
};

struct ApiCredentialsWithKeyOnly {
  std::string api_key;
  Environment environment = Environment::Mainnet;

  friend bool operator==(const ApiCredentialsWithKeyOnly&, const ApiCredentialsWithKeyOnly&) = default;
};

// "{ api_key: KEY, environment: mainnet }": never the secret or passphrase.
void debug_fmt(fmt::DebugWriter& w, const ApiCredentials& c);
void debug_fmt(fmt::DebugWriter& w, const ApiCredentialsWithPassphrase& c);
void debug_fmt(fmt::DebugWriter& w, const ApiCredentialsWithKeyOnly& c);

enum class CredentialsShape : std::uint8_t { Api, WithPassphrase, KeyOnly };

template <CredentialsShape S>
struct ShapeRecord;
template <>
struct ShapeRecord<CredentialsShape::Api> {
  using type = ApiCredentials;
};
template <>
struct ShapeRecord<CredentialsShape::WithPassphrase> {
  using type = ApiCredentialsWithPassphrase;
};
template <>
struct ShapeRecord<CredentialsShape::KeyOnly> {
  using type = ApiCredentialsWithKeyOnly;
};

// ---------------------------------------------------------------- variants

// The markets that take credentials, in stored order. The order matches
// `Exchange` except for ZoomexSpot, which comes last here.
enum class CredentialsKind : std::uint8_t {
  BinanceSpot,
  BinanceLinear,
  BinanceInverse,
  BinanceOption,
  BybitSpot,
  BybitLinear,
  BybitOption,
  BybitCopyTrade,
  BybitInverse,
  ZoomexLinear,
  ZoomexCopyTrade,
  ZoomexInverse,
  OkxSpot,
  OkxLinear,
  OkxInverse,
  OkxOption,
  KucoinSpot,
  KucoinLinear,
  KucoinInverse,
  GateIoSpot,
  GateIoLinear,
  GateIoInverse,
  GateIoOption,
  ParadigmFutureSpreadDashboard,
  BinanceSpotMargin,
  BybitSpotMargin,
  OkxSpotMargin,
  GateIoSpotMargin,
  KucoinSpotMargin,
  BitmartSpot,
  BitmartSpotMargin,
  BitmartLinear,
  BitmartInverse,
  MexcSpot,
  MexcLinear,
  MexcInverse,
  GmexSpot,
  ApexProLinear,
  BitgetSpot,
  BitgetLinear,
  BitgetInverse,
  ZoomexSpot,
};

inline constexpr std::size_t kCredentialsKindCount = 42;

namespace credentials_detail {

using S = CredentialsShape;
inline constexpr std::array<CredentialsShape, kCredentialsKindCount> kShapes{
    S::Api, S::Api, S::Api, S::Api,                                      // Binance
    S::Api, S::Api, S::Api, S::Api, S::Api,                              // Bybit
    S::Api, S::Api, S::Api,                                              // Zoomex
    S::WithPassphrase, S::WithPassphrase, S::WithPassphrase, S::WithPassphrase,  // OKX
    S::WithPassphrase, S::WithPassphrase, S::WithPassphrase,             // KuCoin
    S::Api, S::Api, S::Api, S::Api,                                      // Gate.io
    S::Api,                                                              // Paradigm
    S::Api, S::Api, S::WithPassphrase, S::Api,                           // Binance, Bybit, OKX, Gate.io margin
    S::WithPassphrase,                                                   // KuCoin margin
    S::Api, S::Api, S::Api, S::Api,                                      // Bitmart
    S::Api, S::Api, S::Api,                                              // MEXC
    S::KeyOnly,                                                          // GMEX
    S::WithPassphrase,                                                   // ApexPro
    S::WithPassphrase, S::WithPassphrase, S::WithPassphrase,             // Bitget
    S::Api,                                                              // Zoomex spot
};

template <std::size_t... I>
auto variant_of(std::index_sequence<I...>) -> std::variant<typename ShapeRecord<kShapes[I]>::type...>;

}  // namespace credentials_detail

// The shape held by the credentials of kind K.
template <CredentialsKind K>
using ShapeOf = typename ShapeRecord<credentials_detail::kShapes[static_cast<std::size_t>(K)]>::type;

constexpr CredentialsShape shape_of(CredentialsKind k) noexcept {
  return credentials_detail::kShapes[static_cast<std::size_t>(k)];
}

// The variant's name ("OkxSpot").
std::string_view kind_name(CredentialsKind k) noexcept;
// The market of the variant of the same name.
Exchange kind_exchange(CredentialsKind k) noexcept;

// The key set of one account on one market: a tagged union of 42 variants,
// each holding one shape. Alternative I of `Variant` is `CredentialsKind(I)`.
class ExchangeCredentials {
 public:
  using Variant = decltype(credentials_detail::variant_of(std::make_index_sequence<kCredentialsKindCount>{}));

  // BinanceSpot with empty texts on Mainnet (a placeholder for readers).
  ExchangeCredentials() = default;

  template <CredentialsKind K>
  static ExchangeCredentials make(ShapeOf<K> shape) {
    ExchangeCredentials c;
    c.v_.template emplace<static_cast<std::size_t>(K)>(std::move(shape));
    return c;
  }

  // Credentials without keys for the backtest setup: BybitLinear on Mainnet
  // with the given key and secret (empty when absent). The passphrase is
  // accepted and not used.
  static ExchangeCredentials from_exchange_public(std::optional<std::string> api_key = std::nullopt,
                                                  std::optional<std::string> api_secret = std::nullopt,
                                                  std::optional<std::string> api_passphrase = std::nullopt);

  CredentialsKind kind() const noexcept { return static_cast<CredentialsKind>(v_.index()); }
  std::size_t ordinal() const noexcept { return v_.index(); }
  CredentialsShape shape() const noexcept { return shape_of(kind()); }
  const Variant& variant() const noexcept { return v_; }

  Exchange exchange() const noexcept { return kind_exchange(kind()); }
  Environment environment() const noexcept;

  const std::string& api_key() const noexcept;
  // Empty for GmexSpot, whose shape has no secret.
  const std::string& api_secret() const noexcept;
  // Present only for the shapes that carry a passphrase.
  const std::string* api_passphrase() const noexcept;

  // The shape of kind K, or null when this is another variant.
  template <CredentialsKind K>
  const ShapeOf<K>* get_if() const noexcept {
    return std::get_if<static_cast<std::size_t>(K)>(&v_);
  }

  friend bool operator==(const ExchangeCredentials&, const ExchangeCredentials&) = default;

 private:
  Variant v_;
};

// "OkxSpot({ api_key: KEY, environment: mainnet })".
void debug_fmt(fmt::DebugWriter& w, const ExchangeCredentials& c);
// Writes the debug text.
std::ostream& operator<<(std::ostream& os, const ExchangeCredentials& c);

// ---------------------------------------------------------------- readers

// The accepted tag texts, by market in stored order.
struct CredentialsTag {
  std::string_view text;
  CredentialsKind kind;
};
extern const std::array<CredentialsTag, 138> kCredentialsTags;

// The kind a tag text names (exact match), or nothing.
std::optional<CredentialsKind> credentials_kind_from_tag(std::string_view text) noexcept;

// Reads one entry at the cursor (object or array form). Errors found in the
// shape's fields carry no position; an enclosing array claims them.
bool read_credentials_entry(serde::Reader& r, ExchangeCredentials& out);

// Reads the whole exchange-keys file: the entries in file order, or the first
// error ("missing field `api_passphrase` at line 3 column 1").
Result<std::vector<ExchangeCredentials>, serde::JsonError> read_exchange_keys(std::string_view text);

// Reads one entry from an already-parsed JSON value (errors have no position).
Result<ExchangeCredentials, serde::JsonError> credentials_from_json_value(const boost::json::value& v);

}  // namespace lx_core::domain::exchanges::entities

namespace lx_core::serde {
template <class T>
struct Codec;
template <>
struct Codec<domain::exchanges::entities::ExchangeCredentials> {
  static bool read(Reader& r, domain::exchanges::entities::ExchangeCredentials& out) {
    return domain::exchanges::entities::read_credentials_entry(r, out);
  }
};
}  // namespace lx_core::serde
