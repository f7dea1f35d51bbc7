// The exchange-keys file: its reader in the engine against the credentials'
// list reader (one succeeds where the other does, with the same entries,
// the engine's only adding its refusal of two entries for one market), and
// no refusal showing a text of the file but the words its messages are
// made of (and numbers): a key, secret or passphrase put anywhere would be
// one.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/reader.hpp"
#include "orvane/trader/keys_file.hpp"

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
// resolved), up to where it stops.
void strings_in(lx_core::serde::Reader& r, std::vector<std::string>& out) {
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    std::string_view s;
    if (r.parse_string(s)) out.emplace_back(s);
  } else if (c == '[' || c == '{') {
    if (!r.enter()) return;
    bool first = true;
    for (;;) {
      if (c == '[') {
        if (r.next_element(first) <= 0) return;
      } else {
        std::string_view key;
        if (r.next_key(first, key) <= 0) return;
        out.emplace_back(key);
        if (!r.parse_colon()) return;
      }
      strings_in(r, out);
      if (r.failed()) return;
    }
  } else {
    (void)r.skip_any();
  }
}

std::vector<std::string> strings_in(std::string_view text) {
  lx_core::serde::Reader r(text);
  std::vector<std::string> out;
  strings_in(r, out);
  return out;
}

std::string shown(const std::vector<entities::ExchangeCredentials>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += lx_core::fmt::debug_string(e) + " " + e.api_secret() + " ";
    if (const auto* p = e.api_passphrase()) out += *p;
    out += "\n";
  }
  return out;
}

}  // namespace

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto file = orvane::trader::read_exchange_keys_text(text);
  const auto list = entities::read_exchange_keys(text);
  if (file) {
    fuzz::check(static_cast<bool>(list), "the keys file read where the list reader refused it");
    fuzz::same(shown(*file), shown(*list), "the keys file and the list reader read other entries");
    return 0;
  }
  const auto& error = file.error();
  using Kind = orvane::trader::KeysFileError::Kind;
  fuzz::check(error.kind == Kind::Parse || error.kind == Kind::Repeated, "a text refused as neither", error.text);
  fuzz::check((error.kind == Kind::Repeated) == static_cast<bool>(list),
              "the keys file refused what the list reader read, or the other way round", error.text);
  const auto values = strings_in(text);
  shows_none(error.text, values, "a refusal shows a text of the file");
  if (!list) shows_none(list.error().to_string(), values, "the list reader's error shows a text of the file");
  return 0;
}
