/*
 * Makes a throwaway CA and a server certificate signed by it, each with a fresh P-256 key, and
 * writes only the CA certificate to a temporary PEM file. The constructor does all of this, so a
 * constructed object holds a complete set; serve_with then hands the server pair to a TLS context,
 * and the destructor removes the file. Clients must therefore read the file while the object
 * lives.
 */
#include "testing/test_pki.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// The values "hash" and "keyid:always" are computed from the certificates in the context, so the
// subject's public key and the issuer's own key identifier must be in place before the call.
// X509_add_ext stores a copy, which is why the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test PKI: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: it names itself as issuer, and the caller
// passes its own key as issuer_key.
Cert make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, bool ca, long serial) {
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(iss));
  add_ext(x, iss, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, iss, NID_authority_key_identifier, "keyid:always");
    add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, iss, NID_key_usage, "critical,digitalSignature");
    add_ext(x, iss, NID_ext_key_usage, "serverAuth");
    add_ext(x, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("test PKI: signing failed");
  return cert;
}

}  // namespace

struct TestPki::Impl {
  Key key;
  Cert cert;
  std::string ca_path;
};

TestPki::TestPki() : impl_(std::make_unique<Impl>()) {
  Key ca_key(EVP_EC_gen("P-256"));
  impl_->key = Key(EVP_EC_gen("P-256"));
  if (!ca_key || !impl_->key) throw std::runtime_error("test PKI: key generation failed");
  Cert ca = make_cert(ca_key.get(), nullptr, ca_key.get(), "orvane test CA", true, 1);
  impl_->cert = make_cert(impl_->key.get(), ca.get(), ca_key.get(), "localhost", false, 2);

  // mkstemp fills in the X's in place, so the path must be a writable array.
  char path[] = "/tmp/orvane-test-ca-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("test PKI: cannot create the CA file");
  FILE* f = ::fdopen(fd, "w");
  PEM_write_X509(f, ca.get());
  std::fclose(f);
  impl_->ca_path = path;
}

TestPki::~TestPki() { ::unlink(impl_->ca_path.c_str()); }

const std::string& TestPki::ca_file() const { return impl_->ca_path; }

void TestPki::serve_with(SSL_CTX* ctx) const {
  SSL_CTX_use_certificate(ctx, impl_->cert.get());
  SSL_CTX_use_PrivateKey(ctx, impl_->key.get());
}

}  // namespace testing_support
