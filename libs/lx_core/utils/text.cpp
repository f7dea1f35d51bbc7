/*
 * Splits text and shortens keys for display. The eight-character limit is shared by redact_key and
 * mask_key.
 */
#include "lx_core/utils/text.hpp"

namespace lx_core::utils::text {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (;;) {
    const auto at = s.find(sep, begin);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(begin));
      return out;
    }
    out.push_back(s.substr(begin, at - begin));
    // May equal s.size() after a trailing separator; the next round then adds an empty piece: "a,"
    // gives "a", "".
    begin = at + 1;
  }
}

std::string redact_key(std::string_view key) {
  if (key.size() < 8) return "***";
  std::string out(key.substr(0, 4));
  out += "***";
  return out;
}

bool mask_key(std::string& text, std::string_view key) {
  if (key.size() < 8) return false;
  std::size_t at = text.find(key);
  if (at == std::string::npos) return false;
  const std::string shown = redact_key(key);
  do {
    text.replace(at, key.size(), shown);
    // Resumes behind the inserted text, so the replacement is not searched again.
    at = text.find(key, at + shown.size());
  } while (at != std::string::npos);
  return true;
}

}  // namespace lx_core::utils::text
