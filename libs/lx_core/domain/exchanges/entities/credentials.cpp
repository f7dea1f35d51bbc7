#include "lx_core/domain/exchanges/entities/credentials.hpp"

#include <ostream>
#include <type_traits>

#include "lx_core/serde/read.hpp"
#include "lx_core/utils/text.hpp"

namespace lx_core::domain::exchanges::entities {

using serde::JsonError;
using serde::Reader;
using serde::ReadMode;

// ---------------------------------------------------------------- tables

namespace {

using K = CredentialsKind;

constexpr std::array<std::string_view, kCredentialsKindCount> kKindNames{
    "BinanceSpot",
    "BinanceLinear",
    "BinanceInverse",
    "BinanceOption",
    "BybitSpot",
    "BybitLinear",
    "BybitOption",
    "BybitCopyTrade",
    "BybitInverse",
    "ZoomexLinear",
    "ZoomexCopyTrade",
    "ZoomexInverse",
    "OkxSpot",
    "OkxLinear",
    "OkxInverse",
    "OkxOption",
    "KucoinSpot",
    "KucoinLinear",
    "KucoinInverse",
    "GateIoSpot",
    "GateIoLinear",
    "GateIoInverse",
    "GateIoOption",
    "ParadigmFutureSpreadDashboard",
    "BinanceSpotMargin",
    "BybitSpotMargin",
    "OkxSpotMargin",
    "GateIoSpotMargin",
    "KucoinSpotMargin",
    "BitmartSpot",
    "BitmartSpotMargin",
    "BitmartLinear",
    "BitmartInverse",
    "MexcSpot",
    "MexcLinear",
    "MexcInverse",
    "GmexSpot",
    "ApexProLinear",
    "BitgetSpot",
    "BitgetLinear",
    "BitgetInverse",
    "ZoomexSpot",
};

constexpr Exchange exchange_of(std::size_t ordinal) {
  if (ordinal < 12) return static_cast<Exchange>(ordinal);
  if (ordinal < 41) return static_cast<Exchange>(ordinal + 1);
  return Exchange::ZoomexSpot;
}

// The market of every variant carries the variant's name.
constexpr bool names_agree() {
  for (std::size_t i = 0; i < kCredentialsKindCount; ++i)
    if (serde::enum_name(exchange_of(i)) != kKindNames[i]) return false;
  return true;
}
static_assert(names_agree());
static_assert(credentials_detail::kShapes[static_cast<std::size_t>(K::GmexSpot)] == CredentialsShape::KeyOnly);
static_assert(credentials_detail::kShapes[static_cast<std::size_t>(K::ZoomexSpot)] == CredentialsShape::Api);
static_assert(credentials_detail::kShapes[static_cast<std::size_t>(K::BitgetInverse)] ==
              CredentialsShape::WithPassphrase);

}  // namespace

const std::array<CredentialsTag, 138> kCredentialsTags{{
    {"BINANCE_SPOT", K::BinanceSpot},
    {"BinanceSpot", K::BinanceSpot},
    {"binance_spot", K::BinanceSpot},
    {"BINANCE_LINEAR", K::BinanceLinear},
    {"BinanceLinear", K::BinanceLinear},
    {"binance_linear", K::BinanceLinear},
    {"BINANCE_INVERSE", K::BinanceInverse},
    {"BinanceInverse", K::BinanceInverse},
    {"binance_inverse", K::BinanceInverse},
    {"BINANCE_OPTION", K::BinanceOption},
    {"BinanceOption", K::BinanceOption},
    {"binance_option", K::BinanceOption},
    {"BYBIT_SPOT", K::BybitSpot},
    {"BybitSpot", K::BybitSpot},
    {"bybit_spot", K::BybitSpot},
    {"BYBIT_LINEAR", K::BybitLinear},
    {"BybitLinear", K::BybitLinear},
    {"bybit_linear", K::BybitLinear},
    {"BYBIT_OPTION", K::BybitOption},
    {"BybitOption", K::BybitOption},
    {"bybit_option", K::BybitOption},
    {"BYBIT_COPYTRADE", K::BybitCopyTrade},
    {"BYBIT_COPY_TRADE", K::BybitCopyTrade},
    {"BybitCopyTrade", K::BybitCopyTrade},
    {"bybit_copy_trade", K::BybitCopyTrade},
    {"bybit_copytrade", K::BybitCopyTrade},
    {"BYBIT_INVERSE", K::BybitInverse},
    {"BybitInverse", K::BybitInverse},
    {"bybit_inverse", K::BybitInverse},
    {"ZOOMEX_LINEAR", K::ZoomexLinear},
    {"ZoomexLinear", K::ZoomexLinear},
    {"zoomex_linear", K::ZoomexLinear},
    {"ZOOMEX_COPY_TRADE", K::ZoomexCopyTrade},
    {"ZoomexCopyTrade", K::ZoomexCopyTrade},
    {"zoomex_copy_trade", K::ZoomexCopyTrade},
    {"ZOOMEX_INVERSE", K::ZoomexInverse},
    {"ZoomexInverse", K::ZoomexInverse},
    {"zoomex_inverse", K::ZoomexInverse},
    {"OKX_SPOT", K::OkxSpot},
    {"OkxSpot", K::OkxSpot},
    {"okx_spot", K::OkxSpot},
    {"OKX_LINEAR", K::OkxLinear},
    {"OkxLinear", K::OkxLinear},
    {"okx_linear", K::OkxLinear},
    {"OKX_INVERSE", K::OkxInverse},
    {"OkxInverse", K::OkxInverse},
    {"okx_inverse", K::OkxInverse},
    {"OKX_OPTION", K::OkxOption},
    {"OkxOption", K::OkxOption},
    {"okx_option", K::OkxOption},
    {"KUCOIN_SPOT", K::KucoinSpot},
    {"KucoinSpot", K::KucoinSpot},
    {"kucoin_spot", K::KucoinSpot},
    {"KUCOIN_LINEAR", K::KucoinLinear},
    {"KucoinLinear", K::KucoinLinear},
    {"kucoin_linear", K::KucoinLinear},
    {"KUCOIN_INVERSE", K::KucoinInverse},
    {"KucoinInverse", K::KucoinInverse},
    {"kucoin_inverse", K::KucoinInverse},
    {"GATEIO_SPOT", K::GateIoSpot},
    {"GATE_IO_SPOT", K::GateIoSpot},
    {"GateIoSpot", K::GateIoSpot},
    {"gate_io_spot", K::GateIoSpot},
    {"gateio_spot", K::GateIoSpot},
    {"GATEIO_LINEAR", K::GateIoLinear},
    {"GATE_IO_LINEAR", K::GateIoLinear},
    {"GateIoLinear", K::GateIoLinear},
    {"gate_io_linear", K::GateIoLinear},
    {"gateio_linear", K::GateIoLinear},
    {"GATEIO_INVERSE", K::GateIoInverse},
    {"GATE_IO_INVERSE", K::GateIoInverse},
    {"GateIoInverse", K::GateIoInverse},
    {"gate_io_inverse", K::GateIoInverse},
    {"gateio_inverse", K::GateIoInverse},
    {"GATEIO_OPTION", K::GateIoOption},
    {"GATE_IO_OPTION", K::GateIoOption},
    {"GateIoOption", K::GateIoOption},
    {"gate_io_option", K::GateIoOption},
    {"gateio_option", K::GateIoOption},
    {"PARADIGM_FUTURE_SPREAD_DASHBOARD", K::ParadigmFutureSpreadDashboard},
    {"ParadigmFutureSpreadDashboard", K::ParadigmFutureSpreadDashboard},
    {"paradigmFutureSpreadDashboard", K::ParadigmFutureSpreadDashboard},
    {"paradigm_future_spread_dashboard", K::ParadigmFutureSpreadDashboard},
    {"BINANCE_SPOT_MARGIN", K::BinanceSpotMargin},
    {"BinanceSpotMargin", K::BinanceSpotMargin},
    {"binance_spot_margin", K::BinanceSpotMargin},
    {"BYBIT_SPOT_MARGIN", K::BybitSpotMargin},
    {"BybitSpotMargin", K::BybitSpotMargin},
    {"bybit_spot_margin", K::BybitSpotMargin},
    {"OKX_SPOT_MARGIN", K::OkxSpotMargin},
    {"OkxSpotMargin", K::OkxSpotMargin},
    {"okx_spot_margin", K::OkxSpotMargin},
    {"GATEIO_SPOT_MARGIN", K::GateIoSpotMargin},
    {"GATE_IO_SPOT_MARGIN", K::GateIoSpotMargin},
    {"GateIoSpotMargin", K::GateIoSpotMargin},
    {"gate_io_spot_margin", K::GateIoSpotMargin},
    {"gateio_spot_margin", K::GateIoSpotMargin},
    {"KUCOIN_SPOT_MARGIN", K::KucoinSpotMargin},
    {"KucoinSpotMargin", K::KucoinSpotMargin},
    {"kucoin_spot_margin", K::KucoinSpotMargin},
    {"BITMART_SPOT", K::BitmartSpot},
    {"BitmartSpot", K::BitmartSpot},
    {"bitmart_spot", K::BitmartSpot},
    {"BITMART_SPOT_MARGIN", K::BitmartSpotMargin},
    {"BitmartSpotMargin", K::BitmartSpotMargin},
    {"bitmart_spot_margin", K::BitmartSpotMargin},
    {"BITMART_LINEAR", K::BitmartLinear},
    {"BitmartLinear", K::BitmartLinear},
    {"bitmart_linear", K::BitmartLinear},
    {"BITMART_INVERSE", K::BitmartInverse},
    {"BitmartInverse", K::BitmartInverse},
    {"bitmart_inverse", K::BitmartInverse},
    {"MEXC_SPOT", K::MexcSpot},
    {"MexcSpot", K::MexcSpot},
    {"mexc_spot", K::MexcSpot},
    {"MEXC_LINEAR", K::MexcLinear},
    {"MexcLinear", K::MexcLinear},
    {"mexc_linear", K::MexcLinear},
    {"MEXC_INVERSE", K::MexcInverse},
    {"MexcInverse", K::MexcInverse},
    {"mexc_inverse", K::MexcInverse},
    {"GMEX_SPOT", K::GmexSpot},
    {"GmexSpot", K::GmexSpot},
    {"gmex_spot", K::GmexSpot},
    {"APEX_PRO_LINEAR", K::ApexProLinear},
    {"ApexProLinear", K::ApexProLinear},
    {"apex_pro_linear", K::ApexProLinear},
    {"BITGET_SPOT", K::BitgetSpot},
    {"BitgetSpot", K::BitgetSpot},
    {"bitget_spot", K::BitgetSpot},
    {"BITGET_LINEAR", K::BitgetLinear},
    {"BitgetLinear", K::BitgetLinear},
    {"bitget_linear", K::BitgetLinear},
    {"BITGET_INVERSE", K::BitgetInverse},
    {"BitgetInverse", K::BitgetInverse},
    {"bitget_inverse", K::BitgetInverse},
    {"ZoomexSpot", K::ZoomexSpot},
    {"zoomex_spot", K::ZoomexSpot},
}};

std::string_view kind_name(CredentialsKind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view();
}

Exchange kind_exchange(CredentialsKind k) noexcept { return exchange_of(static_cast<std::size_t>(k)); }

std::optional<CredentialsKind> credentials_kind_from_tag(std::string_view text) noexcept {
  const std::size_t n = text.size();
  for (const auto& t : kCredentialsTags)
    if (t.text.size() == n && t.text == text) return t.kind;
  return std::nullopt;
}

// ---------------------------------------------------------------- values

ExchangeCredentials ExchangeCredentials::from_exchange_public(std::optional<std::string> api_key,
                                                              std::optional<std::string> api_secret,
                                                              std::optional<std::string> /*api_passphrase*/) {
  return make<K::BybitLinear>(ApiCredentials{
      api_key ? std::move(*api_key) : std::string(),
      api_secret ? std::move(*api_secret) : std::string(),
      Environment::Mainnet,
  });
}

Environment ExchangeCredentials::environment() const noexcept {
  return std::visit([](const auto& s) { return s.environment; }, v_);
}

const std::string& ExchangeCredentials::api_key() const noexcept {
  return std::visit([](const auto& s) -> const std::string& { return s.api_key; }, v_);
}

const std::string& ExchangeCredentials::api_secret() const noexcept {
  static const std::string kNone;
  return std::visit(
      [](const auto& s) -> const std::string& {
        if constexpr (requires { s.api_secret; })
          return s.api_secret;
        else
          return kNone;
      },
      v_);
}

const std::string* ExchangeCredentials::api_passphrase() const noexcept {
  return std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (requires { s.api_passphrase; })
          return &s.api_passphrase;
        else
          return nullptr;
      },
      v_);
}

// ---------------------------------------------------------------- debug texts

namespace {

// The key is shown redacted, as every client and stream shows it.
void write_shape(fmt::DebugWriter& w, const std::string& key, Environment env) {
  w.write("{ api_key: ").write(lx_core::utils::text::redact_key(key)).write(", environment: ").write(to_string(env)).write(" }");
}

}  // namespace

void debug_fmt(fmt::DebugWriter& w, const ApiCredentials& c) { write_shape(w, c.api_key, c.environment); }
void debug_fmt(fmt::DebugWriter& w, const ApiCredentialsWithPassphrase& c) {
  write_shape(w, c.api_key, c.environment);
}
void debug_fmt(fmt::DebugWriter& w, const ApiCredentialsWithKeyOnly& c) { write_shape(w, c.api_key, c.environment); }

void debug_fmt(fmt::DebugWriter& w, const ExchangeCredentials& c) {
  w.write(kind_name(c.kind())).write("(");
  std::visit([&w](const auto& s) { debug_fmt(w, s); }, c.variant());
  w.write(")");
}

std::ostream& operator<<(std::ostream& os, const ExchangeCredentials& c) { return os << fmt::debug_string(c); }

// ---------------------------------------------------------------- reader

namespace {

// Names the kind of the value at the cursor (white space skipped, not at the
// end) without its content, and fails with "invalid type: KIND, expected X".
// Scalars are consumed, as a full read of them would.
bool fail_kind(Reader& r, std::string_view expected) {
  std::string_view what;
  const int c = r.peek();
  switch (c) {
    case 'n':
      r.eat();
      if (!r.parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
      r.eat();
      if (!r.parse_ident("rue")) return false;
      what = "boolean";
      break;
    case 'f':
      r.eat();
      if (!r.parse_ident("alse")) return false;
      what = "boolean";
      break;
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      what = "string";
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      if (c == '-' || (c >= '0' && c <= '9')) {
        serde::Number n;
        if (!r.parse_number(n)) return false;
        what = n.kind == serde::Number::Kind::F64 ? "floating point" : "integer";
        break;
      }
      return r.fail_peek("expected value");
    }
  }
  r.invalid_type(what, expected);
  r.fix_position();
  return false;
}

constexpr std::string_view kUnknownMarket =
    "unknown market, expected a market of the table in docs/exchanges-and-markets.md, e.g. `bybit_linear`";

// The market tag: a string naming a variant. An unknown tag is not quoted in
// the error: written by hand, a file may hold a key or secret in the tag's
// place (fields in the wrong order). The error points at it and says what
// the place takes.
bool read_tag(Reader& r, int& kind) {
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '"') return fail_kind(r, "variant identifier");
  r.eat();
  std::string_view s;
  if (!r.parse_string(s)) return false;
  if (const auto k = credentials_kind_from_tag(s)) {
    kind = static_cast<int>(*k);
    return true;
  }
  r.fail_custom(std::string(kUnknownMarket));
  r.fix_position();
  return false;
}

enum class FieldId : std::uint8_t { ApiKey, ApiSecret, ApiPassphrase, Environment, Other };

constexpr std::array<std::string_view, 4> kFieldNames{"api_key", "api_secret", "api_passphrase", "environment"};

FieldId field_id(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i)
    if (kFieldNames[i] == key) return static_cast<FieldId>(i);
  return FieldId::Other;
}

// Reads an environment from a buffered value. Errors name neither the text
// nor the value read.
bool read_environment(Reader& sub, Environment& out) {
  auto unknown = [&sub]() {
    std::string m = "unknown variant, expected ";
    m += serde::enum_expected<Environment>();
    return sub.fail_custom(std::move(m));
  };
  const int c = sub.peek_ws();
  if (c == '"') {
    sub.eat();
    std::string_view s;
    if (!sub.parse_string(s)) return false;
    const auto e = serde::enum_parse<Environment>(s);
    if (!e) return unknown();
    out = *e;
    return true;
  }
  if (c != '{') return fail_kind(sub, "string or map");
  sub.eat();
  bool first = true;
  std::string_view key;
  const int k = sub.next_key(first, key);
  if (k < 0) return false;
  if (k == 0) return sub.invalid_value("map", "map with a single key");
  const auto e = serde::enum_parse<Environment>(key);
  std::string_view raw;
  if (!sub.parse_colon() || !sub.capture_any(raw)) return false;
  const int more = sub.next_key(first, key);
  if (more != 0) return more < 0 ? false : sub.invalid_value("map", "map with a single key");
  if (!e) return unknown();
  Reader value(raw, ReadMode::Buffered);
  if (value.peek_ws() != 'n') {
    fail_kind(value, "unit");
    return sub.fail_with(value.take_error());
  }
  out = *e;
  return true;
}

// One field of the shape being filled.
struct Slot {
  FieldId id;
  std::string* text = nullptr;
  Environment* env = nullptr;
};

struct Slots {
  std::array<Slot, 4> items{};
  std::size_t size = 0;
  std::string_view name;

  int index_of(FieldId id) const {
    for (std::size_t i = 0; i < size; ++i)
      if (items[i].id == id) return static_cast<int>(i);
    return -1;
  }
};

Slots slots_of(ApiCredentials& s) {
  return {{{{FieldId::ApiKey, &s.api_key},
            {FieldId::ApiSecret, &s.api_secret},
            {FieldId::Environment, nullptr, &s.environment}}},
          3,
          "ApiCredentials"};
}
Slots slots_of(ApiCredentialsWithPassphrase& s) {
  return {{{{FieldId::ApiKey, &s.api_key},
            {FieldId::ApiSecret, &s.api_secret},
            {FieldId::ApiPassphrase, &s.api_passphrase},
            {FieldId::Environment, nullptr, &s.environment}}},
          4,
          "ApiCredentialsWithPassphrase"};
}
Slots slots_of(ApiCredentialsWithKeyOnly& s) {
  return {{{{FieldId::ApiKey, &s.api_key}, {FieldId::Environment, nullptr, &s.environment}}},
          2,
          "ApiCredentialsWithKeyOnly"};
}

// Reads one field from its buffered value; errors join `r` without position.
bool read_slot(Reader& r, const Slot& slot, std::string_view raw) {
  Reader sub(raw, ReadMode::Buffered);
  bool ok = false;
  if (slot.env) {
    ok = read_environment(sub, *slot.env);
  } else if (sub.peek_ws() == '"') {
    sub.eat();
    std::string_view s;
    ok = sub.parse_string(s);
    if (ok) slot.text->assign(s.data(), s.size());
  } else {
    ok = fail_kind(sub, "a string");
  }
  return ok || r.fail_with(sub.take_error());
}

// Members of an object entry that name a field of some shape, in order. Only
// the first two occurrences of a name matter: the second already fails when
// the name belongs to the shape, and is skipped with the first otherwise.
struct HeldMembers {
  struct Member {
    FieldId id;
    bool repeated;
    std::string_view raw;
  };
  std::array<Member, 8> items{};
  std::array<std::uint8_t, 4> seen{};
  std::size_t size = 0;

  void add(FieldId id, std::string_view raw) {
    auto& n = seen[static_cast<std::size_t>(id)];
    if (n >= 2) return;
    items[size++] = {id, n == 1, raw};
    ++n;
  }
};

bool fill_from_members(Reader& r, const HeldMembers& held, const Slots& slots) {
  for (std::size_t i = 0; i < held.size; ++i) {
    const auto& m = held.items[i];
    const int idx = slots.index_of(m.id);
    if (idx < 0) continue;  // a field of another shape: no effect
    if (m.repeated) {
      std::string msg = "duplicate field `";
      msg += kFieldNames[static_cast<std::size_t>(m.id)];
      msg += '`';
      return r.fail_custom(std::move(msg));
    }
    if (!read_slot(r, slots.items[static_cast<std::size_t>(idx)], m.raw)) return false;
  }
  for (std::size_t i = 0; i < slots.size; ++i) {
    const FieldId id = slots.items[i].id;
    if (held.seen[static_cast<std::size_t>(id)] == 0) {
      std::string msg = "missing field `";
      msg += kFieldNames[static_cast<std::size_t>(id)];
      msg += '`';
      return r.fail_custom(std::move(msg));
    }
  }
  return true;
}

constexpr std::size_t kMaxFields = 4;

bool fill_from_elements(Reader& r, const std::array<std::string_view, kMaxFields>& raws, std::size_t count,
                        const Slots& slots) {
  for (std::size_t i = 0; i < slots.size; ++i) {
    if (i >= count) {
      std::string expected = "struct ";
      expected += slots.name;
      expected += " with ";
      expected += std::to_string(slots.size);
      expected += " elements";
      return r.invalid_length(count, expected);
    }
    if (!read_slot(r, slots.items[i], raws[i])) return false;
  }
  if (count > slots.size) return r.invalid_length(count, std::to_string(slots.size) + " elements in sequence");
  return true;
}

// Reads the shape of `kind` with `fill` and stores it as that variant.
template <class Fill>
bool build(int kind, ExchangeCredentials& out, Fill&& fill) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto ic) {
      constexpr std::size_t J = decltype(ic)::value;
      constexpr auto KJ = static_cast<CredentialsKind>(J);
      ShapeOf<KJ> shape{};
      if (!fill(slots_of(shape))) return;
      out = ExchangeCredentials::make<KJ>(std::move(shape));
      ok = true;
    };
    ((static_cast<std::size_t>(kind) == I ? one(std::integral_constant<std::size_t, I>{}) : void()), ...);
  }(std::make_index_sequence<kCredentialsKindCount>{});
  return ok;
}

bool read_object_entry(Reader& r, ExchangeCredentials& out) {
  if (!r.enter()) return false;
  bool first = true;
  bool ok = true;
  int kind = -1;
  HeldMembers held;
  std::string_view key;
  for (;;) {
    const int k = r.next_key(first, key);
    if (k < 0) {
      ok = false;
      break;
    }
    if (k == 0) break;
    if (key == "exchange") {
      if (kind >= 0) {
        ok = r.fail_custom("duplicate field `exchange`");
        break;
      }
      if (!r.parse_colon() || !read_tag(r, kind)) {
        ok = false;
        break;
      }
      continue;
    }
    const FieldId id = field_id(key);
    std::string_view raw;
    if (!r.parse_colon() || !r.capture_any(raw)) {
      ok = false;
      break;
    }
    if (id != FieldId::Other) held.add(id, raw);
  }
  if (ok && kind < 0) ok = r.fail_custom("missing field `exchange`");
  r.leave();
  if (!ok) {
    r.claim_after_map();
    return false;
  }
  if (!r.end_map()) return false;
  return build(kind, out, [&](const Slots& slots) { return fill_from_members(r, held, slots); });
}

bool read_array_entry(Reader& r, ExchangeCredentials& out) {
  if (!r.enter()) return false;
  bool first = true;
  bool ok = true;
  int kind = -1;
  std::array<std::string_view, kMaxFields> raws{};
  std::size_t count = 0;
  int k = r.next_element(first);
  if (k < 0)
    ok = false;
  else if (k == 0)
    ok = r.fail_custom("missing field `exchange`");
  else
    ok = read_tag(r, kind);
  while (ok) {
    k = r.next_element(first);
    if (k < 0) ok = false;
    if (k <= 0) break;
    std::string_view raw;
    if (!r.capture_any(raw)) {
      ok = false;
      break;
    }
    if (count < raws.size()) raws[count] = raw;
    ++count;
  }
  r.leave();
  if (!ok) {
    r.claim_after_seq();
    return false;
  }
  if (!r.end_seq()) return false;
  return build(kind, out, [&](const Slots& slots) { return fill_from_elements(r, raws, count, slots); });
}

}  // namespace

bool read_credentials_entry(Reader& r, ExchangeCredentials& out) {
  const int c = r.peek_ws();
  if (c == '{') return read_object_entry(r, out);
  if (c == '[') return read_array_entry(r, out);
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  return fail_kind(r, "internally tagged enum ExchangeCredentials");
}

Result<std::vector<ExchangeCredentials>, JsonError> read_exchange_keys(std::string_view text) {
  Reader r(text);
  std::vector<ExchangeCredentials> out;
  auto read_list = [&]() {
    const int c = r.peek_ws();
    if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
    if (c != '[') return fail_kind(r, "a sequence");
    return lx_core::serde::detail::read_sequence_elements(r, out, read_credentials_entry);
  };
  if (!read_list() || !r.end()) return Err<JsonError>{r.take_error()};
  return out;
}

Result<ExchangeCredentials, JsonError> credentials_from_json_value(const boost::json::value& v) {
  return serde::from_json_value<ExchangeCredentials>(v);
}

}  // namespace lx_core::domain::exchanges::entities
