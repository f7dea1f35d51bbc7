/*
 * Gives REST requests and responses their text forms: method names, status phrases, and one-line
 * debug output in which headers are quoted and long bodies cut. Header names are lowercased when
 * stored and compared without regard to case when looked up, so callers may spell them either way.
 * The debug text of a response is built from that of its header map.
 */
#include "lx_core/client/rest/common.hpp"

#include "lx_core/fmt/escape.hpp"

#include <cctype>

namespace lx_core::client::rest {
namespace {

// Counted in UTF-8 characters, not bytes.
constexpr std::size_t kContentDebugLimit = 1500;

// The casts to unsigned char matter because tolower is undefined for negative values other than
// EOF, which a plain char of 0x80 or above can become.
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Quoted debug text of a header name or value: printable ASCII as is (with
// '"' and '\' escaped), every other byte as \xNN.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Taking each byte as unsigned keeps c >> 4 within 0 to 15, a valid index into kHex. A line feed
  // comes out as \x0a and the byte 0xe9 as \xe9, so a header value cannot break the line.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
}

// Byte length of the first `chars` UTF-8 characters of `s`.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars) noexcept {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < chars; ++n) {
    // The first byte is taken whatever it is, so malformed input still advances; continuation
    // bytes (10xxxxxx) then join it. For the bytes c3 a9 61 and chars 1, the result is 2, so a cut
    // never splits a character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

// A value outside the enumerators falls past the switch and reads as GET.
std::string_view to_string(HTTPMethod method) noexcept {
  switch (method) {
    case HTTPMethod::GET: return "GET";
    case HTTPMethod::POST: return "POST";
    case HTTPMethod::PUT: return "PUT";
    case HTTPMethod::DELETE: return "DELETE";
    case HTTPMethod::PATCH: return "PATCH";
  }
  return "GET";
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "(Unused)";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unlisted status gives an empty view, so callers must be ready for a missing phrase.
    default: return {};
  }
}

// Repeated names are kept as separate entries in order of arrival; nothing is replaced or merged.
// The value is stored unchanged.
void HeaderMap::append(std::string_view name, std::string value) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  entries_.emplace_back(std::move(lower), std::move(value));
}

// The first entry appended under the name wins. The view points into the stored value, so it must
// not be used after the map is changed or destroyed.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Values come in the order they were appended, and an absent name gives an empty vector. The views
// depend on the map just as the one from get does.
std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

// An empty map prints as {}, and repeated names each appear.
std::string HeaderMap::debug() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [n, v] : entries_) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, n);
    out += ": ";
    append_quoted(out, v);
  }
  out += '}';
  return out;
}

std::string RestResponse::debug() const {
  std::string_view shown = content;
  // The byte size is a cheap first test, since a text never has more characters than bytes. The
  // cut itself counts characters: a body of 1000 two-byte characters is 2000 bytes long, passes
  // the test and is still shown whole. No mark is added where a body was cut.
  if (content.size() > kContentDebugLimit)
    shown = shown.substr(0, utf8_prefix_bytes(content, kContentDebugLimit));
  std::string out;
  // Only an estimate to save reallocations; escapes or long headers may still make the string
  // grow.
  out.reserve(shown.size() + 64 + header.size() * 48);
  out += "status: ";
  out += std::to_string(status);
  out += ", content: ";
  // A body's line breaks (an HTML error page) are written as \n and \r, so
  // that the record that prints it stays one line.
  lx_core::fmt::append_one_line(out, shown);
  out += ", header: ";
  out += header.debug();
  return out;
}

}  // namespace lx_core::client::rest
