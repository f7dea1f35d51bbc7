#pragma once
// The local data service (testing/datasource_service) in a child process on
// a free loopback port, for tests of the engine against it. The interpreter
// and the source tree come from ORVANE_TEST_PYTHON / ORVANE_SOURCE_DIR, which
// the test build defines; without them the service does not start and
// ready() is false (tests skip).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"

namespace testing_support {

class LocalDataService {
 public:
  // Starts the service with the two key values and any further options
  // (for example {"--tick", "0.05"}).
  explicit LocalDataService(std::string key = "K", std::string secret = "S",
                            std::vector<std::string> extra_args = {})
      : key_(std::move(key)), secret_(std::move(secret)) {
#if defined(ORVANE_TEST_PYTHON) && defined(ORVANE_SOURCE_DIR)
    const char* python = ORVANE_TEST_PYTHON;
    if (access(python, X_OK) != 0) return;
    std::vector<std::string> args{python, "-m", "testing.datasource_service", "--api-key", key_,
                                  "--api-secret", secret_, "--port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (chdir(ORVANE_SOURCE_DIR) != 0) _exit(127);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(python, argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    if (stdout_ == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, stdout_) != nullptr) {
      std::string s(line);
      if (s.rfind("READY ", 0) != 0) continue;
      const auto sp = s.find(' ', 6);
      rest_url_ = s.substr(6, sp - 6);
      if (sp != std::string::npos) {
        ws_url_ = s.substr(sp + 1);
        while (!ws_url_.empty() && (ws_url_.back() == '\n' || ws_url_.back() == '\r')) ws_url_.pop_back();
      }
      break;
    }
#else
    (void)extra_args;
#endif
  }
  ~LocalDataService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ != nullptr) std::fclose(stdout_);
  }
  LocalDataService(const LocalDataService&) = delete;
  LocalDataService& operator=(const LocalDataService&) = delete;

  bool ready() const { return !rest_url_.empty(); }
  const std::string& rest_url() const { return rest_url_; }
  const std::string& ws_url() const { return ws_url_; }

  // POST /admin/<action>?<query> with the key headers; true on status 200.
  bool admin(const std::string& action_query, std::string body = {}) const {
    using namespace lx_core::client::rest;
    auto client = create_client();
    HttpRequest req;
    req.method = HTTPMethod::POST;
    req.url = rest_url_ + "/admin/" + action_query;
    req.headers = {{"x-orvane-api-key", key_}, {"x-orvane-api-secret", secret_}};
    req.body = std::make_shared<const std::string>(std::move(body));
    auto out = lx_core::runtime::block_on(client->send(std::move(req), std::chrono::steady_clock::now() +
                                                                           std::chrono::seconds(5)));
    auto* r = std::get_if<HttpResponse>(&out);
    return r != nullptr && r->status == 200;
  }

 private:
  std::string key_;
  std::string secret_;
  pid_t pid_ = -1;
  std::FILE* stdout_ = nullptr;
  std::string rest_url_;
  std::string ws_url_;
};

}  // namespace testing_support
