#pragma once
// A request under construction: the method and the headers added so far, or
// the first error met while adding them. Signers receive one per attempt and
// hand it back with their headers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/client/rest/common.hpp"

namespace lx_core::client::rest {

class RequestBuilder {
 public:
  using Header = std::pair<std::string, std::string>;

  explicit RequestBuilder(HTTPMethod method) : method_(method) {}

  // Appends a header. A name that is not an HTTP token, or a value holding a
  // control character (CR, LF, NUL and the rest below 0x20 except tab, and
  // DEL), puts the builder in its error state; later headers are ignored.
  RequestBuilder& header(std::string_view name, std::string_view value) &;
  RequestBuilder&& header(std::string_view name, std::string_view value) && {
    return std::move(header(name, value));
  }

  HTTPMethod method() const noexcept { return method_; }
  const std::vector<Header>& headers() const noexcept { return headers_; }
  std::vector<Header> take_headers() && { return std::move(headers_); }

  bool has_error() const noexcept { return error_.has_value(); }
  // Description of the first fault; it names the header but never its value.
  const std::optional<std::string>& error() const noexcept { return error_; }

  // Lets a signer report its own fault (for example a signature that could
  // not be computed) through the same path.
  void set_error(std::string description) {
    if (!error_) error_ = std::move(description);
  }

 private:
  HTTPMethod method_;
  std::vector<Header> headers_;
  std::optional<std::string> error_;
};

bool is_valid_header_name(std::string_view name) noexcept;
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace lx_core::client::rest
