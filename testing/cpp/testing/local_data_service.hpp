#pragma once
// The local data service (testing/datasource_service) in a child process on
// a free loopback port, for tests of the engine against it. Without the test
// build's interpreter settings it does not start and ready() is false (tests
// skip).

#include <string>
#include <vector>

#include "testing/child_service.hpp"

namespace testing_support {

class LocalDataService {
 public:
  // Starts the service with the two key values and any further options
  // (for example {"--tick", "0.05"}).
  explicit LocalDataService(std::string key = "K", std::string secret = "S",
                            std::vector<std::string> extra_args = {})
      : key_(std::move(key)), secret_(std::move(secret)), child_("testing.datasource_service", [&] {
          std::vector<std::string> args{"--api-key", key_, "--api-secret", secret_, "--port", "0"};
          args.insert(args.end(), extra_args.begin(), extra_args.end());
          return args;
        }()) {}

  bool ready() const { return child_.ready(); }
  const std::string& rest_url() const { return child_.ready_word(0); }
  const std::string& ws_url() const { return child_.ready_word(1); }

  // POST /admin/<action>?<query> with the key headers; true on status 200.
  bool admin(const std::string& action_query, std::string body = {}) const {
    auto r = ChildService::request(lx_core::client::rest::HTTPMethod::POST, rest_url() + "/admin/" + action_query,
                                   {{"x-orvane-api-key", key_}, {"x-orvane-api-secret", secret_}}, std::move(body));
    return r && r->status == 200;
  }

 private:
  std::string key_;
  std::string secret_;
  ChildService child_;
};

}  // namespace testing_support
