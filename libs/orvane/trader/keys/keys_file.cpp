#include "orvane/trader/keys/keys_file.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "lx_core/describe/enum_table.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/files.hpp"

namespace orvane::trader {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
using entities::CredentialsKind;
using entities::CredentialsShape;

// What a reader error is about, in the file's own terms: which entry, which
// field, and what is allowed there. A text found in the file is never shown:
// a key, secret or passphrase put in the wrong place (fields shifted, a
// market's place) would be. The reader stops at the first error; so does
// this.

constexpr std::string_view kExample =
    R"([{"exchange": "bybit_linear", "api_key": "...", "api_secret": "...", "environment": "mainnet"}])";
constexpr std::string_view kEnvironments = R"("mainnet", "testnet" or "demo")";
constexpr std::string_view kMarkets =
    "a market of the table in docs/exchanges-and-markets.md, e.g. `bybit_linear`";

bool known_environment(std::string_view text) {
  return lx_core::serde::enum_parse<entities::Environment>(text).has_value();
}

std::string kind_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "an object";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::string:
      return "a text";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::null:
      return "null";
    default:
      return "a number";
  }
}

// The fields an entry of `kind` takes, in the order of its array form.
std::vector<std::string_view> fields_of(CredentialsKind kind) {
  switch (entities::shape_of(kind)) {
    case CredentialsShape::WithPassphrase:
      return {"api_key", "api_secret", "api_passphrase", "environment"};
    case CredentialsShape::KeyOnly:
      return {"api_key", "environment"};
    case CredentialsShape::Api:
      break;
  }
  return {"api_key", "api_secret", "environment"};
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The market an entry's tag names, or the fault of the tag.
std::variant<CredentialsKind, std::string> market_of(const boost::json::value* tag, std::string_view where) {
  if (tag == nullptr) return std::string(where) + " is missing; it names the market, such as \"bybit_linear\"";
  if (!tag->is_string())
    return std::string(where) + " is " + kind_of(*tag) + "; it names the market, such as \"bybit_linear\"";
  const auto kind = entities::credentials_kind_from_tag(tag->as_string());
  if (!kind) return std::string(where) + " is not a market; it takes " + std::string(kMarkets);
  return *kind;
}

std::string object_fault(const boost::json::object& entry) {
  auto market = market_of(entry.if_contains("exchange"), "field \"exchange\"");
  if (auto* fault = std::get_if<std::string>(&market)) return *fault;
  const CredentialsKind kind = std::get<CredentialsKind>(market);
  const std::string text(entities::to_string(entities::kind_exchange(kind)));
  const auto fields = fields_of(kind);
  for (const auto field : fields) {
    const boost::json::value* v = entry.if_contains(field);
    const std::string name = "field \"" + std::string(field) + "\"";
    if (v == nullptr) return name + " is missing; " + text + " entries take " + joined(fields);
    if (field == "environment") {
      if (v->is_string() && !known_environment(v->as_string()))
        return name + " is not one of " + std::string(kEnvironments);
      continue;
    }
    if (!v->is_string()) return name + " is " + kind_of(*v) + "; it must be a text";
  }
  return "";
}

std::string array_fault(const boost::json::array& entry) {
  auto market = market_of(entry.empty() ? nullptr : &entry[0], "its first element");
  if (auto* fault = std::get_if<std::string>(&market)) return "an entry written as an array: " + *fault;
  const CredentialsKind kind = std::get<CredentialsKind>(market);
  const std::string text(entities::to_string(entities::kind_exchange(kind)));
  const auto fields = fields_of(kind);
  if (entry.size() != fields.size() + 1)
    return "an entry written as an array holds \"" + text + "\", then " + joined(fields) + " (" +
           std::to_string(fields.size() + 1) + " elements); this one has " + std::to_string(entry.size());
  const auto& environment = entry.back();
  if (environment.is_string() && !known_environment(environment.as_string()))
    return "its last element, the environment, is not one of " + std::string(kEnvironments);
  return "";
}

// The byte offset of a reader error's position (line from 1, column the
// bytes of that line before it).
std::size_t offset_of(std::string_view text, const lx_core::serde::JsonError& error) {
  std::size_t at = 0;
  for (std::size_t line = 1; line < error.line && at < text.size(); ++at)
    if (text[at] == '\n') ++line;
  return std::min(text.size(), at + error.column);
}

bool field_name(std::string_view key) {
  return key == "exchange" || key == "api_key" || key == "api_secret" || key == "api_passphrase" ||
         key == "environment";
}

// Where in the file's structure the bytes before `end` stop: "entry 2,
// field \"api_secret\"", "entry 1, element 1 (the market)", "entry 3" (its
// end, or the comma after it: where faults found once an entry has been
// read whole are told), "after entry 3" (past the list), or nothing before
// the first entry. The bytes before a reader error are JSON
// read so far, bar a string cut off at it. A member is named only when it
// is a field of some entry: any other name may be a key or secret.
std::string place_before(std::string_view text, std::size_t end) {
  std::vector<char> open;
  char outer = 0;  // the file's value: a list's entries have places, nothing else has
  std::size_t entry = 0;
  std::size_t element = 0;  // of an entry written as an array
  std::size_t member = 0;   // of an entry written as an object
  std::string_view key;
  bool expect_key = false;
  bool value_next = true;
  bool after_entry = false;
  auto value_starts = [&]() {
    if (!value_next) return;
    value_next = false;
    if (open.size() == 1) {
      ++entry;
      element = member = 0;
      key = {};
      after_entry = false;
    } else if (open.size() == 2 && open[1] == '[') {
      ++element;
    }
  };
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < end && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (open.size() == 2 && open[1] == '{' && expect_key) {
        ++member;
        key = text.substr(i + 1, std::min(j, end) - (i + 1));
        expect_key = false;
      } else {
        value_starts();
      }
      i = j;
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        value_starts();
        if (open.empty() && outer == 0) outer = c;
        open.push_back(c);
        value_next = c == '[';
        expect_key = c == '{' && open.size() == 2;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        if (open.empty()) after_entry = true;
        break;
      case ',':
        value_next = true;
        if (open.size() == 2 && open[1] == '{') expect_key = true;
        break;
      case ':':
        value_next = true;
        break;
      default:
        value_starts();
        break;
    }
  }
  if (entry == 0 || outer != '[') return "";
  std::string out = "entry " + std::to_string(entry);
  if (after_entry) return "after " + out;
  if (open.size() < 2) return out;
  if (open[1] == '[') {
    if (element == 0) return out;
    out += ", element " + std::to_string(element);
    return element == 1 ? out + " (the market)" : out;
  }
  if (member == 0) return out;
  if (field_name(key)) return out + ", field \"" + std::string(key) + "\"";
  return out + ", member " + std::to_string(member);
}

// What is wrong with `text`, whose reading failed with `error`.
std::string describe(std::string_view text, const lx_core::serde::JsonError& error) {
  boost::system::error_code ec;
  const boost::json::value file = boost::json::parse(text, ec);
  if (ec) {
    // Not strict JSON: the reader's own words (which quote no value), at
    // their place in the entries.
    // The position takes in the byte the reader stopped at; of the place,
    // only a bracket or comma it closed tells.
    std::size_t end = offset_of(text, error);
    if (end > 0 && text[end - 1] != '}' && text[end - 1] != ']' && text[end - 1] != ',') --end;
    const std::string place = place_before(text, end);
    if (place.empty())
      return error.message + "; the file holds a JSON array of entries, such as " + std::string(kExample);
    return place + ": " + error.message;
  }
  if (!file.is_array())
    return "the file holds " + kind_of(file) + "; it must hold a JSON array of entries, such as " +
           std::string(kExample);
  const auto& entries = file.as_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const auto read = entities::credentials_from_json_value(entry);
    if (read) continue;
    std::string fault = entry.is_object()  ? object_fault(entry.as_object())
                        : entry.is_array() ? array_fault(entry.as_array())
                                           : "it is " + kind_of(entry) + "; an entry is an object such as " +
                                                 std::string(kExample.substr(1, kExample.size() - 2));
    if (fault.empty()) fault = read.error().message;
    return "entry " + std::to_string(i + 1) + " of " + std::to_string(entries.size()) + ": " + fault;
  }
  return error.message;
}

// The first market two entries name, with every entry that names it: a
// market trades one account, whose keys sign its orders and log its private
// stream in, so two accounts of one market cannot both be meant.
std::optional<std::string> repeated_market(const std::vector<entities::ExchangeCredentials>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::vector<std::size_t> same{i};
    for (std::size_t j = i + 1; j < entries.size(); ++j)
      if (entries[j].kind() == entries[i].kind()) same.push_back(j);
    if (same.size() == 1) continue;
    std::vector<std::string> numbers;
    for (const std::size_t k : same) numbers.push_back(std::to_string(k + 1));
    std::vector<std::string_view> names(numbers.begin(), numbers.end());
    const std::string market(entities::to_string(entities::kind_exchange(entries[i].kind())));
    return "entries " + joined(names) + " of " + std::to_string(entries.size()) +
           " are all for " + market + "; a market takes one account, so the file holds one entry per market";
  }
  return std::nullopt;
}

using Entries = std::vector<entities::ExchangeCredentials>;

// The head of a refusal: "invalid exchange-keys file", then the file's path
// where there is a file.
std::string refusal_head(std::string_view path) {
  std::string head = "invalid exchange-keys file";
  if (!path.empty()) head += " " + std::string(path);
  return head;
}

// The list is read entry by entry, so a file holding an object is refused at
// its first byte, by its kind, before any of the object is read. When the
// object does not read as JSON, its syntax error is what tells (the refusal
// of a valid object is in describe()).
std::optional<lx_core::serde::JsonError> unreadable_object(std::string_view text) {
  lx_core::serde::Reader r(text);
  if (r.peek_ws() != '{') return std::nullopt;
  boost::json::value value;
  if (lx_core::serde::detail::read_json_value(r, value)) return std::nullopt;
  return r.take_error();
}

lx_core::Result<Entries, KeysFileError> read_text(std::string_view text, std::string_view path) {
  auto parsed = entities::read_exchange_keys(text);
  if (!parsed) {
    auto unreadable = unreadable_object(text);
    const auto& e = unreadable ? *unreadable : parsed.error();
    return lx_core::err(KeysFileError{KeysFileError::Kind::Parse, refusal_head(path) + " at line " +
                                                                     std::to_string(e.line) + " column " +
                                                                     std::to_string(e.column) + ": " +
                                                                     describe(text, e)});
  }
  auto entries = std::move(parsed).value();
  if (auto repeated = repeated_market(entries))
    return lx_core::err(KeysFileError{KeysFileError::Kind::Repeated, refusal_head(path) + ": " + *repeated});
  return entries;
}

// Windows editors begin a UTF-8 file with a byte-order mark; it is no part
// of the text. A UTF-16 file is told as such rather than as bad JSON.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

std::optional<std::string> utf16_refusal(std::string_view text, const std::string& path) {
  if (!text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) return std::nullopt;
  return refusal_head(path) +
         " at line 1 column 0: the file is UTF-16 text (it begins with a UTF-16 byte-order mark); save it as UTF-8";
}

// An open descriptor, closed with the object.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

KeysFileError not_a_file(unsigned mode) {
  return KeysFileError{KeysFileError::Kind::Open,
                       "it is " + lx_core::utils::files::kind_of(mode) +
                           ", not a regular file; the exchange-keys file is read from a regular file only"};
}

// The file the path names, opened to read: a link is followed, but only to
// a regular file. A named pipe, a device, a socket or a folder is refused
// at once, never read from or waited on (a pipe with no writer would hold
// the open, a device such as /dev/zero the read, for good).
// `st` is what the open file is.
std::variant<Descriptor, KeysFileError> open_keys_file(const std::string& path, struct stat& st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int why = errno;
    // A socket does not open (ENXIO): say what it is, as for the others.
    struct stat seen {};
    if (why == ENXIO && ::stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) return not_a_file(seen.st_mode);
    return KeysFileError{KeysFileError::Kind::Open, std::strerror(why)};
  }
  Descriptor file(fd);
  if (::fstat(fd, &st) != 0) return KeysFileError{KeysFileError::Kind::Open, std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return not_a_file(st.st_mode);
  return file;
}

std::string too_large() {
  return "it holds more than 1 MiB (" + std::to_string(kKeysFileBound) +
         " bytes), the most an exchange-keys file may hold; it is not read";
}

// The folder the keys file is named in, as the warning names it: the
// working directory's own path for a bare file name.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == 0) return "/";
  if (slash != std::string::npos) return path.substr(0, slash);
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(".");
}

// Whether others than its owner may rename files in the folder, so put a
// file of their own in the keys file's place: a folder others may write,
// unless it is sticky (mode 1777, as /tmp), where only a file's owner may.
// Nothing when the folder does not stat.
std::optional<unsigned> open_folder_mode(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  const unsigned perms = st.st_mode & 07777;
  if ((perms & S_IWOTH) == 0 || (perms & S_ISVTX) != 0) return std::nullopt;
  return perms;
}

std::string octal_of(unsigned perms) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", perms);
  return octal;
}

// What lets others than the engine's user read or change the keys, as the
// warning says it, or nothing. The file is re-read during a run, so one who
// may write it, or rename another file over it, may swap the keys of a
// running account.
std::optional<std::string> exposure_of(const std::string& path, unsigned mode, unsigned uid) {
  const unsigned perms = mode & 07777;
  const bool others_read = (perms & 0044) != 0;
  const bool others_write = (perms & 0022) != 0;
  const bool foreign = uid != static_cast<unsigned>(::geteuid());
  const std::string folder = folder_of(path);
  const auto folder_mode = open_folder_mode(folder);
  if (!others_read && !others_write && !foreign && !folder_mode) return std::nullopt;
  std::string out = "The exchange-keys file " + path + " holds API keys and secrets, yet";
  std::vector<std::string> faults;
  if (others_read || others_write)
    faults.push_back(" its mode " + octal_of(perms) + " lets other users " +
                     (others_read && others_write ? "read and change" : others_read ? "read" : "change") + " it");
  if (foreign)
    faults.push_back(" it is owned by user " + std::to_string(uid) + ", who may change it, not by the user the engine "
                     "runs as (" + std::to_string(::geteuid()) + ")");
  if (folder_mode)
    faults.push_back(" its folder " + folder + " (mode " + octal_of(*folder_mode) +
                     ") lets other users rename a file of their own over it");
  for (std::size_t i = 0; i < faults.size(); ++i)
    out += (i == 0 ? "" : i + 1 == faults.size() ? " and" : ",") + faults[i];
  const std::string folder_fix = "`chmod o-w " + folder + "`";
  if (foreign) {
    out += "; make it the engine user's own (chown) and run `chmod 600 " + path + "`";
  } else if (others_read || others_write) {
    out += "; run `chmod 600 " + path + "` so that only its owner can read and change it";
  } else {
    return out + "; run " + folder_fix + " (or keep the file in a folder of your own) so that no other user can "
                 "replace it";
  }
  if (folder_mode) out += ", and " + folder_fix + " so that no other user can replace it";
  return out;
}

}  // namespace

lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>
load_exchange_keys(const std::string& path, std::optional<std::string>* exposure) {
  if (exposure != nullptr) exposure->reset();
  struct stat st {};
  auto opened = open_keys_file(path, st);
  if (auto* refused = std::get_if<KeysFileError>(&opened)) return lx_core::err(std::move(*refused));
  const Descriptor file = std::get<Descriptor>(std::move(opened));
  if (exposure != nullptr) *exposure = exposure_of(path, st.st_mode, st.st_uid);
  // The size the file says first, then what it holds: it may grow meanwhile.
  std::string content;
  if (static_cast<std::uintmax_t>(st.st_size) <= kKeysFileBound) {
    if (const auto ec = lx_core::utils::files::read_up_to(file.fd, 0, kKeysFileBound + 1, content))
      return lx_core::err(KeysFileError{KeysFileError::Kind::Read, ec.message()});
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kKeysFileBound || content.size() > kKeysFileBound)
    return lx_core::err(KeysFileError{KeysFileError::Kind::Read, too_large()});
  std::string_view text = content;
  if (auto refused = utf16_refusal(text, path))
    return lx_core::err(KeysFileError{KeysFileError::Kind::Parse, std::move(*refused)});
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  return read_text(text, path);
}

bool exposure_to_tell(const std::string& path, const std::optional<std::string>& exposure, bool anew) {
  static std::mutex mu;
  static std::map<std::string, std::string> told;
  std::lock_guard lock(mu);
  if (!exposure) {
    told.erase(path);
    return false;
  }
  auto [at, first] = told.try_emplace(path, *exposure);
  if (first || anew || at->second != *exposure) {
    at->second = *exposure;
    return true;
  }
  return false;
}

lx_core::Result<std::vector<lx_core::domain::exchanges::entities::ExchangeCredentials>, KeysFileError>
read_exchange_keys_text(std::string_view text) {
  return read_text(text, {});
}

std::optional<std::string> environment_conflict(KeysEnvironment rule,
                                                lx_core::domain::exchanges::entities::Environment env) {
  using lx_core::domain::exchanges::entities::Environment;
  if (rule == KeysEnvironment::Mainnet && env != Environment::Mainnet)
    return "Provided api key for Testnet when attempting to run Live Trade.";
  if (rule == KeysEnvironment::NotMainnet && env == Environment::Mainnet)
    return "Provided api key for Mainnet when attempting to run LiveTestnet.";
  return std::nullopt;
}

}  // namespace orvane::trader
