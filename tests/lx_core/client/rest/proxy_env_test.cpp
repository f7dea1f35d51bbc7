#include "lx_core/client/rest/proxy_env.hpp"

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace lx_core::client::rest {
namespace {

// Any text in HTTPS_PROXY reads without a fault, and the address it gives
// never holds the user or password written before an '@'.
TEST(ProxyEnv, AnyProxyTextReadsAndItsAddressNeverHoldsItsCredentials) {
  const char* saved = std::getenv("HTTPS_PROXY");
  const std::string keep = saved ? saved : "";
  for (const char* name : {"https_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  std::mt19937 rng(20261230);
  const std::string alphabet = "ab:@/[]%.9 ";
  for (int i = 0; i < 5000; ++i) {
    std::string value;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) value += alphabet[rng() % alphabet.size()];
    const std::string text = "http://" + value + "SECRET@" + value;
    ::setenv("HTTPS_PROXY", text.c_str(), 1);
    const auto proxy = env_proxy_for("https://api.example.com/v5");
    if (!proxy) continue;
    EXPECT_EQ(proxy->address().find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(proxy->variable, "HTTPS_PROXY");
    EXPECT_FALSE(proxy->port.empty());
  }
  if (saved) ::setenv("HTTPS_PROXY", keep.c_str(), 1);
  else ::unsetenv("HTTPS_PROXY");
}

}  // namespace
}  // namespace lx_core::client::rest
