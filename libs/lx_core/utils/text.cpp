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
    begin = at + 1;
  }
}

std::string redact_key(std::string_view key) {
  if (key.size() < 8) return "***";
  std::string out(key.substr(0, 4));
  out += "***";
  return out;
}

}  // namespace lx_core::utils::text
