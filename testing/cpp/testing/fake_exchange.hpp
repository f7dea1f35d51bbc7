#pragma once
// The fake exchange (testing/fake_exchange) in a child process on a free
// loopback port. Point a client at it with ORVANE_<EXCHANGE>_REST_URL =
// rest_url() and ORVANE_<EXCHANGE>_WS_URL = ws_url(), and drive it through
// its admin routes (see testing/fake_exchange/admin.py). Without the test
// build's interpreter settings it does not start and ready() is false.

#include <optional>
#include <string>
#include <vector>

#include "testing/child_service.hpp"

namespace testing_support {

class FakeExchange {
 public:
  struct Account {
    std::string key;
    std::string secret;
    std::string passphrase;  // for the exchanges whose logins carry one
  };

  explicit FakeExchange(std::vector<Account> accounts = {{"K", "S", "P"}}, std::vector<std::string> extra_args = {})
      : child_("testing.fake_exchange", [&] {
          std::vector<std::string> args{"--port", "0"};
          for (const auto& a : accounts) {
            args.push_back("--account");
            args.push_back(a.key + ":" + a.secret + (a.passphrase.empty() ? "" : ":" + a.passphrase));
          }
          args.insert(args.end(), extra_args.begin(), extra_args.end());
          return args;
        }()) {}

  bool ready() const { return child_.ready(); }
  const std::string& rest_url() const { return child_.ready_word(0); }
  const std::string& ws_url() const { return child_.ready_word(1); }

  // POST /admin/<action>?<query> with a JSON body; the answer's body on
  // status 200, nullopt otherwise.
  std::optional<std::string> admin(const std::string& action_query, std::string json_body = "{}") const {
    return call(lx_core::client::rest::HTTPMethod::POST, action_query, std::move(json_body));
  }
  // GET /admin/<action>?<query> (state, requests, orders, frames, pushes).
  std::optional<std::string> admin_get(const std::string& action_query) const {
    return call(lx_core::client::rest::HTTPMethod::GET, action_query, std::nullopt);
  }

 private:
  std::optional<std::string> call(lx_core::client::rest::HTTPMethod method, const std::string& action_query,
                                  std::optional<std::string> body) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto r = ChildService::request(method, rest_url() + "/admin/" + action_query, std::move(headers), std::move(body));
    if (!r || r->status != 200) return std::nullopt;
    return std::move(r->body);
  }

  ChildService child_;
};

}  // namespace testing_support
