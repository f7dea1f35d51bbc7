#pragma once
// Where the data service is reached: DATASOURCE_RESTFUL_HOST and
// DATASOURCE_WS_URL, or the service's own addresses when a variable is
// unset or empty.

#include <string>
#include <string_view>

#include "lx_core/utils/error.hpp"

namespace orvane::datasource {

struct ServiceVariable {
  std::string_view name;      // "DATASOURCE_RESTFUL_HOST"
  std::string_view fallback;  // the address used when it is unset or empty
  std::string_view plain;     // the two schemes it may name ("http", "https")
  std::string_view secure;
  std::string_view example;   // "http://127.0.0.1:8080"
};

// The variable's value, verbatim, or its fallback. A value that is not an
// absolute address of one of its schemes with a host is refused with a text
// that names the variable, what is wrong and an example.
lx_core::Res<std::string> service_address(const ServiceVariable& variable);

// What a failure to reach the service adds: its address, where that came
// from and what to set (" (the data service at ..., from VARIABLE; set it to
// the data service's address, such as ...)").
std::string unreached_hint(const ServiceVariable& variable);
// The same, `asked` (what was asked, how often) first: " (" + asked + "; the
// data service at ...)".
std::string unreached_hint(const ServiceVariable& variable, std::string_view asked);

// The service's refusal of the key: "The data service at <address> (from
// VARIABLE) refused the key: RuntimeConfig's api_key and api_secret are not
// its credentials (" + `answer` + ")".
std::string refused_key_text(const ServiceVariable& variable, std::string_view answer);

}  // namespace orvane::datasource
