#pragma once
// Certificates for the loopback TLS servers of tests: a CA made for the
// purpose and a server certificate it signs for "localhost" and 127.0.0.1.
// The CA is written to a PEM file for clients to trust.

#include <memory>
#include <string>

#include <openssl/types.h>

namespace testing_support {

class TestPki {
 public:
  TestPki();   // a new CA and server certificate
  ~TestPki();  // removes the CA file
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // PEM file of the CA.
  const std::string& ca_file() const;
  // Makes `ctx` present the server certificate.
  void serve_with(SSL_CTX* ctx) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
