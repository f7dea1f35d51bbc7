// The exchange-keys file: its reader against an independent reading of the
// same bytes (Boost.JSON and the documented form of an entry: an object
// {"exchange", "api_key", "api_secret", "api_passphrase", "environment"}
// or an array [market, key, secret, passphrase, environment] of the fields
// the market's keys take). What the reader takes is strict JSON, a list of
// entries each of which holds what the reader took; a list of entries of
// that form, none repeating a field, is taken (or refused for two entries
// of one market). No refusal shows a text of the file but the words its
// messages are made of (and numbers): a key, secret or passphrase put
// anywhere would be one. The bytes as a file, loaded: a UTF-8 byte-order
// mark is no part of the text, a UTF-16 one is refused as such, and any
// other file reads as its text does.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fstream>

#include "harness.hpp"
#include "independent.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/serde/reader.hpp"
#include "orvane/trader/keys/keys_file.hpp"

namespace {

namespace entities = lx_core::domain::exchanges::entities;

// Every phrase the refusals are made of, longest first.
const std::vector<std::string>& phrases() {
  static const std::vector<std::string> list = [] {
    const std::string example =
        R"([{"exchange": "bybit_linear", "api_key": "...", "api_secret": "...", "environment": "mainnet"}])";
    std::vector<std::string> v = {
        "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing an object",
        "EOF while parsing a string", "expected value", "expected ident", "expected `,` or `]`",
        "expected `,` or `}`", "expected `:`", "key must be a string", "trailing characters", "trailing comma",
        "invalid escape", "invalid number", "invalid unicode code point", "lone leading surrogate in hex escape",
        "unexpected end of hex escape", "number out of range", "recursion limit exceeded",
        "control character (\\u0000-\\u001F) found while parsing a string", "invalid type: ", "integer",
        "floating point", "boolean", "null", "string", "sequence", "map", ", expected ", "a sequence",
        "internally tagged enum ExchangeCredentials", "variant identifier", "a string", "string or map", "unit",
        "invalid value: map, expected map with a single key", "invalid length ",
        "struct ApiCredentials with 3 elements", "struct ApiCredentialsWithPassphrase with 4 elements",
        "struct ApiCredentialsWithKeyOnly with 2 elements", " elements in sequence",
        "unknown variant, expected one of `MAINNET`, `Mainnet`, `mainnet`, `TESTNET`, `Testnet`, `testnet`, "
        "`DEMO`, `Demo`, `demo`",
        "unknown market, expected a market of the table in docs/exchanges-and-markets.md, e.g. `bybit_linear`",
        "a market of the table in docs/exchanges-and-markets.md, e.g. `bybit_linear`",
        "invalid exchange-keys file at line ", " at line ", " column ", ": ", "entry ", " of ", "after entry ",
        ", field \"", "\"", ", member ", ", element ", " (the market)",
        "; the file holds a JSON array of entries, such as ", example, example.substr(1, example.size() - 2),
        "the file holds ", "; it must hold a JSON array of entries, such as ", "an object", "an array", "a text",
        "a boolean", "a number", "field \"", " is missing; it names the market, such as \"bybit_linear\"", " is ",
        "; it names the market, such as \"bybit_linear\"", " is not a market; it takes ", " is missing; ",
        " entries take ", "api_key, api_secret, api_passphrase and environment", "api_key, api_secret and environment",
        "api_key and environment", " is not one of \"mainnet\", \"testnet\" or \"demo\"", "; it must be a text",
        "an entry written as an array: ", "its first element", "an entry written as an array holds \"",
        "\", then ", " elements); this one has ", " (", "its last element, the environment, is not one of ",
        "it is ", "; an entry is an object such as ", "invalid exchange-keys file: entries ", " are all for ",
        "; a market takes one account, so the file holds one entry per market", " and ", ", ",
        "\"mainnet\", \"testnet\" or \"demo\"", "MAINNET", "Mainnet", "mainnet", "TESTNET", "Testnet", "testnet",
        "DEMO", "Demo", "demo"};
    for (const auto field : {"exchange", "api_key", "api_secret", "api_passphrase", "environment"}) {
      v.push_back(std::string("missing field `") + field + "`");
      v.push_back(std::string("duplicate field `") + field + "`");
      v.push_back(field);
    }
    for (const auto& tag : entities::kCredentialsTags) {
      v.emplace_back(tag.text);
      v.emplace_back(entities::to_string(entities::kind_exchange(tag.kind)));
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return v;
  }();
  return list;
}

std::string without_digits(std::string text) {
  std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
  return text;
}

// What a message says beyond its phrases and numbers: nothing, unless it
// shows a text it was given.
std::string residue(std::string message) {
  for (const auto& phrase : phrases())
    for (auto at = message.find(phrase); at != std::string::npos; at = message.find(phrase, at))
      message.erase(at, phrase.size());
  return without_digits(std::move(message));
}

// A text of the file the message shows.
void shows_none(const std::string& message, const std::vector<std::string>& values, std::string_view what) {
  const std::string rest = residue(message);
  for (const auto& value : values) {
    const std::string bare = without_digits(value);
    if (bare.size() >= 5 && rest.find(bare) != std::string::npos)
      fuzz::fail(what, "text: " + value + "\nmessage: " + message);
  }
}

// The texts the reader reads from `text` (keys and string values, escapes
// resolved), up to where it stops; `repeated` set where an object names a
// member twice.
void strings_in(lx_core::serde::Reader& r, std::vector<std::string>& out, bool& repeated) {
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    std::string_view s;
    if (r.parse_string(s)) out.emplace_back(s);
  } else if (c == '[' || c == '{') {
    if (!r.enter()) return;
    bool first = true;
    std::vector<std::string> keys;
    for (;;) {
      if (c == '[') {
        if (r.next_element(first) <= 0) return;
      } else {
        std::string_view key;
        if (r.next_key(first, key) <= 0) return;
        out.emplace_back(key);
        repeated = repeated || std::find(keys.begin(), keys.end(), out.back()) != keys.end();
        keys.push_back(out.back());
        if (!r.parse_colon()) return;
      }
      strings_in(r, out, repeated);
      if (r.failed()) return;
    }
  } else {
    (void)r.skip_any();
  }
}

std::vector<std::string> strings_in(std::string_view text, bool& repeated) {
  lx_core::serde::Reader r(text);
  std::vector<std::string> out;
  strings_in(r, out, repeated);
  return out;
}

namespace json = boost::json;

// The documented names of a market's entries: its variant's name
// ("BybitLinear"), its market's ("bybit_linear") and that in capitals.
bool names_market(std::string_view tag, entities::CredentialsKind kind) {
  const std::string snake(entities::to_string(entities::kind_exchange(kind)));
  std::string upper = snake;
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return tag == entities::kind_name(kind) || tag == snake || tag == upper;
}

std::optional<entities::CredentialsKind> market_named(std::string_view tag) {
  for (std::size_t k = 0; k < entities::kCredentialsKindCount; ++k)
    if (names_market(tag, static_cast<entities::CredentialsKind>(k))) return static_cast<entities::CredentialsKind>(k);
  return std::nullopt;
}

// "mainnet", "Mainnet" or "MAINNET" (and so on), or the map form of the
// same name {"mainnet": null}.
std::optional<entities::Environment> environment_of(const json::value& v) {
  std::string_view name;
  if (v.is_string()) {
    name = v.get_string();
  } else if (v.is_object() && v.get_object().size() == 1 && v.get_object().begin()->value().is_null()) {
    name = v.get_object().begin()->key();
  } else {
    return std::nullopt;
  }
  for (const auto env : {entities::Environment::Mainnet, entities::Environment::Testnet, entities::Environment::Demo}) {
    const std::string lower(entities::to_string(env));
    std::string capital = lower, upper = lower;
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    if (name == lower || name == capital || name == upper) return env;
  }
  return std::nullopt;
}

// The fields of a market's entry, in the order of its array form.
std::vector<std::string_view> fields_of(entities::CredentialsKind kind) {
  switch (entities::shape_of(kind)) {
    case entities::CredentialsShape::WithPassphrase:
      return {"api_key", "api_secret", "api_passphrase", "environment"};
    case entities::CredentialsShape::KeyOnly:
      return {"api_key", "environment"};
    case entities::CredentialsShape::Api:
      break;
  }
  return {"api_key", "api_secret", "environment"};
}

// An entry's values as the documented form reads them: its market and its
// fields' texts (the environment's as its lower-case name), or none.
struct Entry {
  entities::CredentialsKind kind{};
  std::vector<std::string> values;
};
std::optional<Entry> entry_of(const json::value& v) {
  const json::value* tag = nullptr;
  std::vector<const json::value*> at;
  std::optional<entities::CredentialsKind> kind;
  if (const auto* o = v.if_object()) {
    tag = o->if_contains("exchange");
    if (tag == nullptr || !tag->is_string() || !(kind = market_named(tag->get_string()))) return std::nullopt;
    for (const auto field : fields_of(*kind)) at.push_back(o->if_contains(field));
  } else if (const auto* a = v.if_array()) {
    if (a->empty() || !(*a)[0].is_string() || !(kind = market_named((*a)[0].get_string()))) return std::nullopt;
    if (a->size() != fields_of(*kind).size() + 1) return std::nullopt;
    for (std::size_t i = 1; i < a->size(); ++i) at.push_back(&(*a)[i]);
  } else {
    return std::nullopt;
  }
  Entry out{*kind, {}};
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (at[i] == nullptr) return std::nullopt;
    if (i + 1 == at.size()) {
      const auto env = environment_of(*at[i]);
      if (!env) return std::nullopt;
      out.values.emplace_back(entities::to_string(*env));
    } else {
      if (!at[i]->is_string()) return std::nullopt;
      out.values.emplace_back(at[i]->get_string());
    }
  }
  return out;
}

std::string shown(const Entry& e) {
  std::string out(entities::kind_name(e.kind));
  for (const auto& v : e.values) out += " " + v;
  return out;
}

std::string shown_read(const entities::ExchangeCredentials& e) {
  Entry out{e.kind(), {e.api_key()}};
  if (e.shape() != entities::CredentialsShape::KeyOnly) out.values.push_back(e.api_secret());
  if (const auto* p = e.api_passphrase()) out.values.push_back(*p);
  out.values.emplace_back(entities::to_string(e.environment()));
  return shown(out);
}

// The entries the bytes hold by the documented form; none where they hold
// something else (`why` then says what).
std::optional<std::vector<Entry>> documented_entries(std::string_view text, fuzz::independent::Utf8 utf8,
                                                     std::string& why) {
  const auto file = fuzz::independent::parse(text, utf8);
  if (!file) {
    why = "the bytes are not strict JSON";
    return std::nullopt;
  }
  if (!file->is_array()) {
    why = "the bytes hold " + fuzz::independent::shown(&*file) + ", not a list";
    return std::nullopt;
  }
  std::vector<Entry> out;
  for (const auto& v : file->get_array()) {
    auto entry = entry_of(v);
    if (!entry) {
      why = "entry " + std::to_string(out.size() + 1) + " is not of the documented form";
      return std::nullopt;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

bool market_repeated(const std::vector<Entry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t j = i + 1; j < entries.size(); ++j)
      if (entries[i].kind == entries[j].kind) return true;
  return false;
}

// The bytes written as a file and loaded, against the reading of their
// text (without the path the refusals of a file name).
void loads_as_its_text(std::string_view bytes) {
  const std::string path = (fuzz::scratch() / "keys.json").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto loaded = orvane::trader::load_exchange_keys(path);
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    fuzz::check(!loaded && loaded.error().text.find("UTF-16") != std::string::npos,
                "a UTF-16 file not refused as such");
    return;
  }
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto read = orvane::trader::read_exchange_keys_text(text);
  const auto shown_of = [&](const auto& r) {
    if (!r) {
      std::string t = r.error().text;
      if (const auto at = t.find(" " + path); at != std::string::npos) t.erase(at, path.size() + 1);
      return "refused: " + t;
    }
    std::string out;
    for (const auto& e : *r) out += shown_read(e) + "\n";
    return out;
  };
  fuzz::same(shown_of(loaded), shown_of(read), "the keys file loads otherwise than its text reads");
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  loads_as_its_text(text);
  const auto file = orvane::trader::read_exchange_keys_text(text);
  // A number whose exponent Boost.JSON cannot hold leaves the bytes to the
  // reader alone.
  const bool tell = !fuzz::independent::beyond_parser(text);
  std::string why;
  const auto documented = documented_entries(text, fuzz::independent::Utf8::Unchecked, why);
  if (file && tell) {
    if (!documented) fuzz::fail("the keys file read where its bytes hold no list of entries", why);
    std::string read, bytes;
    for (const auto& e : *file) read += shown_read(e) + "\n";
    for (const auto& e : *documented) bytes += shown(e) + "\n";
    if (read != bytes) fuzz::fail("the keys file read otherwise than its bytes say", "read:\n" + read + "bytes:\n" + bytes);
    fuzz::check(!market_repeated(*documented), "the keys file read with two entries for one market");
  }
  if (file) return 0;
  const auto& error = file.error();
  using Kind = orvane::trader::KeysFileError::Kind;
  fuzz::check(error.kind == Kind::Parse || error.kind == Kind::Repeated, "a text refused as neither", error.text);
  if (error.kind == Kind::Repeated && tell)
    fuzz::check(documented && market_repeated(*documented), "refused for a repeated market that is not there",
                error.text);
  // A member named twice is refused where the entry's shape has it (and
  // Boost.JSON keeps one of them).
  bool repeated = false;
  const auto values = strings_in(text, repeated);
  if (documented && error.kind == Kind::Parse && !repeated &&
      documented_entries(text, fuzz::independent::Utf8::Checked, why))
    fuzz::fail("the keys file refused a list of entries of the documented form", error.text);
  shows_none(error.text, values, "a refusal shows a text of the file");
  return 0;
}
