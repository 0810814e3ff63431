/*
 * Builds an in-memory certificate authority that signs server certificates for a host, and a
 * server that loads such an identity into an OpenSSL context and runs a TLS handshake on each
 * socket its RawServer hands over. Certificates and keys pass from one to the other only as PEM
 * text, read back through memory BIOs. serve_one handles each socket on the thread that calls it:
 * handshake, then the test's callback with a TlsConnection wrapping the SSL object, then shutdown,
 * free and close. Any OpenSSL failure during set-up throws std::runtime_error through check.
 */
#include "tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>

namespace tollmark::test {

namespace {

// Any failure of OpenSSL here is a broken test set-up, not a test result.
void check(bool ok, const char* what) {
  if (ok) return;
  // ERR_get_error takes the earliest error from this thread's queue, and ERR_error_string_n writes
  // at most sizeof text bytes of its text, the terminating zero included.
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(std::string(what) + ": " + text);
}

// These deleters let unique_ptr own OpenSSL objects, so a throw from check partway through
// building a certificate frees whatever was made so far.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Key new_key() {
  // Each call makes a new EC key on the P-256 curve, so no two certificates share a key.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// A certificate of `key` named `name`, valid from an hour ago for a day; the
// issuer and signature come later.
Cert new_certificate(EVP_PKEY* key, std::string_view name) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 marks an X.509 v3 certificate, the version that
  // carries extensions.
  check(X509_set_version(cert.get(), 2) == 1, "certificate version");
  // One counter is shared by every certificate this process makes, authorities and server
  // certificates alike. Because it is atomic, concurrent calls still take distinct serials.
  static std::atomic<long> serial{1};
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) == 1, "serial");
  // Offsets are in seconds from now: not before is now minus 3600, and not after is now plus
  // 86400.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.data()),
                                   static_cast<int>(name.size()), -1, 0) == 1,
        "subject");
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the issuer lets an authority key identifier of keyid take the issuer's subject key
  // identifier. Passing the subject lets hash compute one from the certificate's own public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores its own copy, so the extension is freed here whether or not adding it
  // worked, and before check can throw.
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension");
}

template <class Write>
std::string pem_of(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The write callback returns 1 on success, as the PEM_write_bio functions do. Any other result,
  // or a BIO that could not be made, throws.
  check(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before the Bio is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  return pem_of([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// The bytes of a PEM text, for OpenSSL to read.
Bio bio_of(const std::string& pem) {
  // BIO_new_mem_buf reads pem's bytes in place, so the string must outlive the returned Bio.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "BIO_new_mem_buf");
  return bio;
}

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Cert cert;
};

TestAuthority::TestAuthority(std::string_view name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_certificate(keys_->key.get(), name);
  X509* cert = keys_->cert.get();
  // The certificate is self-signed: its issuer name is its own subject, and it is passed as its
  // own issuer so that hash resolves against itself.
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes after every extension because the signature covers them. issue later reads the
  // subject key identifier added above through keyid.
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the authority");
  pem_ = pem_of(cert);
}

TestAuthority::~TestAuthority() = default;

TlsIdentity TestAuthority::issue(std::string_view host) const {
  Key key = new_key();
  Cert cert = new_certificate(key.get(), host);
  X509* issuer = keys_->cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer");
  const bool is_ip = host.find_first_not_of("0123456789.") == std::string_view::npos;
  add_extension(cert.get(), issuer, NID_subject_alt_name,
                std::string(is_ip ? "IP:" : "DNS:") + std::string(host));
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  // The certificate is signed with the authority's key, not the new one, so a client that trusts
  // pem() accepts it.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a certificate");
  TlsIdentity identity;
  identity.certificate = pem_of(cert.get());
  // With no cipher and no password the key is written unencrypted, which is how TlsServer reads it
  // back with null callbacks.
  identity.key = pem_of([&key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return identity;
}

std::string TlsConnection::read_request() {
  auto* ssl = static_cast<SSL*>(ssl_);
  return read_request_with(
      [ssl](char* buffer, std::size_t size) {
        // SSL_read takes an int length, so a larger buffer is offered at most INT_MAX bytes at a
        // time. pending_ belongs to the connection, so its contents last from one call to the
        // next.
        return SSL_read(ssl, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      },
      pending_);
}

bool TlsConnection::write(std::string_view text) {
  auto* ssl = static_cast<SSL*>(ssl_);
  std::size_t written = 0;
  // Empty text counts as sent without touching the SSL object. Any other text succeeds only if
  // SSL_write_ex reports every byte written.
  return text.empty() ||
         (SSL_write_ex(ssl, text.data(), text.size(), &written) == 1 && written == text.size());
}

struct TlsServer::Context {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free does nothing with null, so the destructor is harmless when SSL_CTX_new failed and
  // the constructor threw.
  ~Context() { SSL_CTX_free(ctx); }
};

TlsServer::TlsServer(const TlsIdentity& identity, Serve serve)
    : context_(std::make_unique<Context>()), serve_(std::move(serve)) {
  context_->ctx = SSL_CTX_new(TLS_server_method());
  check(context_->ctx != nullptr, "SSL_CTX_new");
  Bio cert_bio = bio_of(identity.certificate);
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
  // Cert and Key release theirs at the end of the constructor.
  check(cert != nullptr && SSL_CTX_use_certificate(context_->ctx, cert.get()) == 1,
        "the server's certificate");
  Bio key_bio = bio_of(identity.key);
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr && SSL_CTX_use_PrivateKey(context_->ctx, key.get()) == 1,
        "the server's key");
  // RawServer is made last, once the context holds both certificate and key, because from this
  // point on connections can reach serve_one.
  raw_ = std::make_unique<RawServer>([this](int connection, int fd) { serve_one(connection, fd); });
}

TlsServer::~TlsServer() {
  // RawServer is stopped first so that no serve_one can still be using context_ or serve_ while
  // they are destroyed.
  raw_.reset();
}

void TlsServer::serve_one(int connection, int fd) {
  // OpenSSL writes to the socket with write(): a client that has gone would
  // end the test process with SIGPIPE. Blocked on this thread, the write
  // fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask applies to this thread only and stays in place for the rest of its life.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = SSL_new(context_->ctx);
  // If SSL_new, SSL_set_fd or the handshake fails, the callback is skipped and nothing is added to
  // handshakes.
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    ++handshakes_;
    TlsConnection tls(ssl);
    serve_(connection, tls);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // This drops errors left by a failed handshake or shutdown, so they cannot surface in a later
  // check on this thread.
  ERR_clear_error();
  ::close(fd);
}

}  // namespace tollmark::test
