#include "lx_exchanges/okx/error.hpp"

#include <charconv>

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/common/params.hpp"

namespace lx_exchanges::okx::error {

std::optional<ExchangeError> ErrorHandlerOkx::check_error(const lx_core::client::rest::RestResponse& response) {
  auto body = lx_core::serde::from_str<Error>(response.content);
  if (!body) return common::unreadable_content(body.error(), response.content);
  Error e = std::move(body.value());
  if (e.code == kAllFailedCode) {
    // The first refused entry says why; a body whose entries do not read
    // keeps the envelope's words.
    if (auto failed = lx_core::serde::from_str<FailedEntries>(response.content); failed) {
      for (const FailedEntry& entry : failed.value().data) {
        if (!entry.s_code || entry.s_code->empty() || *entry.s_code == "0") continue;
        std::int64_t code = 0;
        const char* first = entry.s_code->data();
        const char* last = first + entry.s_code->size();
        auto [end, ec] = std::from_chars(first, last, code);
        if (ec != std::errc() || end != last) continue;
        e.code = code;
        if (entry.s_msg && !entry.s_msg->empty()) e.msg = *entry.s_msg;
        break;
      }
    }
  }
  // The rate limit carries OKX's words and code; OKX names no retry time.
  return kErrorCodes.check(e.code, e.msg, [&] {
    return std::optional(ExchangeError{ExchangeErrorType(ExchangeErrorKind::RateLimit), e.msg, e.code});
  });
}

}  // namespace lx_exchanges::okx::error
