#pragma once
// Small types shared by the REST transport: request methods, response header
// maps and the decoded REST response that market clients parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lx_core::client::rest {

enum class HTTPMethod : std::uint8_t { GET, POST, PUT, DELETE, PATCH };

// "GET", "POST", "PUT", "DELETE", "PATCH".
std::string_view to_string(HTTPMethod method) noexcept;

// The reason phrase of a status ("Too Many Requests" for 429): the standard
// words of every status the IANA registry names; empty for the others.
std::string_view reason_phrase(std::uint16_t status) noexcept;

// Response headers: names in lower case, in arrival order; a name may occur
// several times.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  HeaderMap() = default;

  // Appends a value; the name is stored in lower case.
  void append(std::string_view name, std::string value);

  // First value of a name (case-insensitive), if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  // {"name": "value", "name2": "value2"}
  std::string debug() const;

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// One received response, decoded: status, body text (valid UTF-8) and a copy
// of the headers.
struct RestResponse {
  std::uint16_t status = 0;
  std::string content;
  HeaderMap header;

  // "status: 200, content: ..., header: {...}"; content longer than 1500 bytes
  // is cut to its first 1500 characters.
  std::string debug() const;

  friend bool operator==(const RestResponse&, const RestResponse&) = default;
};

}  // namespace lx_core::client::rest
