#pragma once
// Starts the local data service (testing/datasource_service) as a child
// process on a free loopback port and stops it again.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::runtime::testing_fixtures {

class LocalDataService {
 public:
  LocalDataService(const std::string& key, const std::string& secret) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (chdir(ORVANE_SOURCE_DIR) != 0) _exit(127);
      execl(ORVANE_TEST_PYTHON, ORVANE_TEST_PYTHON, "-m", "testing.datasource_service", "--api-key", key.c_str(),
            "--api-secret", secret.c_str(), "--port", "0", static_cast<char*>(nullptr));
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

 private:
  pid_t pid_ = -1;
  std::FILE* stdout_ = nullptr;
  std::string rest_url_;
  std::string ws_url_;
};

}  // namespace orvane::runtime::testing_fixtures
