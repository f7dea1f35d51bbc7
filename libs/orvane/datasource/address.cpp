#include "orvane/datasource/address.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>

namespace orvane::datasource {

namespace {

// The value of the variable; empty when it is unset.
std::string_view value_of(const ServiceVariable& variable) {
  const char* value = std::getenv(std::string(variable.name).c_str());
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

lx_core::Res<std::string> service_address(const ServiceVariable& variable) {
  const std::string_view value = value_of(variable);
  if (value.empty()) return std::string(variable.fallback);
  auto refuse = [&](std::string_view why) {
    return lx_core::fail(std::string(variable.name) + " is not a usable base address (" + std::string(why) +
                         "): \"" + std::string(value) + "\"; set it to the data service's address, such as " +
                         std::string(variable.example));
  };
  auto parsed = boost::urls::parse_absolute_uri(value);
  if (!parsed) return refuse("expected an address with scheme");
  if (parsed->scheme() != variable.plain && parsed->scheme() != variable.secure)
    return refuse("the scheme must be " + std::string(variable.plain) + " or " + std::string(variable.secure));
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return refuse("no host");
  return std::string(value);
}

namespace {

// "the data service at <value>, from VARIABLE", or its default address when
// the variable is unset.
std::string where(const ServiceVariable& variable) {
  const std::string_view value = value_of(variable);
  if (value.empty())
    return "the data service's default address " + std::string(variable.fallback) + ": " + std::string(variable.name) +
           " is not set";
  return "the data service at " + std::string(value) + ", from " + std::string(variable.name);
}

}  // namespace

std::string unreached_hint(const ServiceVariable& variable) {
  return " (" + where(variable) + "; set it to the data service's address, such as " + std::string(variable.example) +
         ")";
}

std::string unreached_hint(const ServiceVariable& variable, std::string_view asked) {
  return " (" + std::string(asked) + "; " + where(variable) + "; set it to the data service's address, such as " +
         std::string(variable.example) + ")";
}

std::string refused_key_text(const ServiceVariable& variable, std::string_view answer) {
  std::string text = where(variable);
  text[0] = 'T';
  return text + ", refused the key: RuntimeConfig's api_key and api_secret are not its credentials (it answered " +
         std::string(answer) + ")";
}

}  // namespace orvane::datasource
