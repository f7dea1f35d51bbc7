#pragma once
// An HttpSender that answers from a script instead of the network, so tests
// (and connector tests) can run ExchangeClient's real signing, logging and
// response handling against fixed replies. Every request is recorded.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/client/rest/http.hpp"

namespace testing_support {

struct ScriptedReply {
  enum class Kind { Respond, Fail, Hang, BodyError };

  Kind kind = Kind::Respond;
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // Respond: the body; Fail/BodyError: the description
  bool request_written = false;     // Fail only

  // A response with this status, body and headers.
  static ScriptedReply respond(std::uint16_t status, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers = {});
  // No response: a send failure with this description.
  static ScriptedReply fail(std::string description, bool request_written = false);
  // Never answers: resolves TimedOut at the deadline.
  static ScriptedReply hang();
  // The head arrives, reading the body fails with this description.
  static ScriptedReply body_error(std::uint16_t status, std::string description);
};

class ScriptedSender final : public lx_core::client::rest::HttpSender {
 public:
  void push(ScriptedReply reply);
  // Used when the script is empty; without one the send fails.
  void set_default(ScriptedReply reply);

  std::vector<lx_core::client::rest::HttpRequest> requests() const;
  std::size_t request_count() const;

  boost::asio::awaitable<lx_core::client::rest::SendOutcome> send(lx_core::client::rest::HttpRequest request,
                                                                  lx_core::client::rest::SteadyTime deadline) override;
  std::string debug() const override { return "ScriptedSender"; }

 private:
  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;
  std::vector<ScriptedReply> fallback_;
  std::vector<lx_core::client::rest::HttpRequest> requests_;
};

}  // namespace testing_support
