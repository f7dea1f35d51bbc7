#pragma once
// A Python test service (a module of testing/) in a child process on a free
// loopback port. The service prints "READY <address> ..." once it listens;
// the words after READY are kept. The interpreter and the source tree come
// from testing/paths.hpp, which the test build fills in; without them the
// service does not start and ready() is false.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lx_core/client/rest/http.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/paths.hpp"

namespace testing_support {

// Status and body of a request to a child service.
struct ServiceReply {
  std::uint16_t status = 0;
  std::string body;
};

class ChildService {
 public:
  ChildService(const std::string& module, const std::vector<std::string>& module_args) {
    const char* python = test_python();
    const char* source = source_dir();
    if (*python == '\0' || *source == '\0' || access(python, X_OK) != 0) return;
    std::vector<std::string> args{python, "-m", module};
    args.insert(args.end(), module_args.begin(), module_args.end());
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (chdir(source) != 0) _exit(127);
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
      std::istringstream words(s.substr(6));
      for (std::string w; words >> w;) ready_words_.push_back(std::move(w));
      break;
    }
  }
  ~ChildService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ != nullptr) std::fclose(stdout_);
  }
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  bool ready() const { return !ready_words_.empty(); }
  // The i-th word after READY, empty when there is none.
  const std::string& ready_word(std::size_t i) const {
    static const std::string none;
    return i < ready_words_.size() ? ready_words_[i] : none;
  }

  // One request to the service; nullopt when no complete answer came within
  // five seconds.
  static std::optional<ServiceReply> request(lx_core::client::rest::HTTPMethod method, std::string url,
                                             std::vector<std::pair<std::string, std::string>> headers,
                                             std::optional<std::string> body) {
    lx_core::client::rest::HttpRequest req;
    req.method = method;
    req.url = std::move(url);
    req.headers = std::move(headers);
    if (body) req.body = std::make_shared<const std::string>(std::move(*body));
    return lx_core::runtime::block_on(send(std::move(req)));
  }

 private:
  static boost::asio::awaitable<std::optional<ServiceReply>> send(lx_core::client::rest::HttpRequest req) {
    using namespace lx_core::client::rest;
    auto client = create_client();
    auto out = co_await client->send(std::move(req), std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto* r = std::get_if<HttpResponse>(&out);
    if (r == nullptr) co_return std::nullopt;
    ServiceReply reply{r->status, {}};
    if (r->body) {
      auto text = co_await r->body->read_all(BodyLimits{std::chrono::seconds(5), std::size_t{256} << 20});
      if (!text) co_return std::nullopt;
      reply.body = std::move(text).value();
    }
    co_return reply;
  }

  pid_t pid_ = -1;
  std::FILE* stdout_ = nullptr;
  std::vector<std::string> ready_words_;
};

}  // namespace testing_support
