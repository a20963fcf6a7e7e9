/*
 * Turns a certificate file and a key file into a ready SSL_CTX, which TlsServerConfig then owns.
 * Both files are read and split into PEM sections before any OpenSSL object is made, so file and
 * parse errors name the path at fault, while a refusal by OpenSSL comes back as the one error of
 * tls_refused. The certificates must go into the context before the key, because the key is
 * checked against them. select_alpn is only registered here; OpenSSL calls it later, during
 * handshakes.
 */
#include "secure_serve/tls_config.hpp"

#include <openssl/ssl.h>

#include <string_view>
#include <vector>

#include "core/pem.hpp"
#include "platform/file.hpp"

namespace tarnwick::secure_serve {
using core::Error;
using core::ErrorKind;
using core::EvpPkeyPtr;
using core::PemReader;
using core::PemSection;
using core::Result;
using core::Status;
using core::X509Ptr;
using core::decode_private_key;
using core::fail;
using core::first_pem_section;
using core::is_private_key_label;
using core::openssl_error_text;

namespace {

// The application protocols in the server's order of preference, in the
// wire form of the ALPN extension (each behind its length).
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks the server's most preferred protocol among those the client offers.
// A client that offers none of them gets a fatal no_application_protocol
// alert (RFC 7301); one that offers no list at all never comes here.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
  // Each step skips a length byte and its name: `at` is 0 for "h2", 3 for "http/1.1", then 12, the
  // array's size, which ends the loop. The server's list is the outer loop, so a client that sends
  // "http/1.1" before "h2" still gets "h2".
  for (std::size_t at = 0; at < sizeof kAlpnProtocols; at += 1 + kAlpnProtocols[at]) {
    const std::basic_string_view<unsigned char> ours(kAlpnProtocols + at + 1, kAlpnProtocols[at]);
    for (unsigned int i = 0; i < in_length;) {
      const unsigned int length = in[i];
      // Must come before the view below is built, or that would read past the client's list. With
      // in_length 3, a first length of 2 just fits (0 + 1 + 2 = 3), and 3 is refused.
      if (length == 0 || i + 1 + length > in_length) return SSL_TLSEXT_ERR_ALERT_FATAL;  // a malformed list
      if (std::basic_string_view<unsigned char>(in + i + 1, length) == ours) {
        *out = kAlpnProtocols + at + 1;
        *out_length = kAlpnProtocols[at];
        // OpenSSL reads *out after this returns, so it points into the constant array and not at a
        // local.
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Names neither file, since a mismatch may be the fault of either one.
Error tls_refused() {
  return Error(ErrorKind::Usage)
      .with_message("invalid TLS certificate or key")
      .with_tls_source(openssl_error_text("the TLS library refused the certificate or key"));
}

}  // namespace

Result<TlsServerConfig> load_tls_server_config(const std::filesystem::path& cert_file,
                                               const std::filesystem::path& key_file) {
  auto cert_text = platform::read_file(cert_file);
  if (!cert_text) {
    return fail(
        Error(ErrorKind::Io).with_message("failed to read TLS certificate").with_path(cert_file).with_io_source(cert_text.error()));
  }
  std::vector<PemSection> chain;
  PemReader certs(*cert_text);
  // next() has three outcomes: an error, an empty optional at the end of the text, or a section. A
  // broken section fails the load even when good certificates came before it.
  for (;;) {
    auto section = certs.next();
    if (!section) {
      return fail(Error(ErrorKind::Io)
                      .with_message("failed to parse TLS certificate")
                      .with_path(cert_file)
                      .with_pem_source(section.error()));
    }
    if (!*section) break;
    // Sections with other labels are skipped, so a file that also holds the key still loads.
    if ((*section)->label == "CERTIFICATE") chain.push_back(std::move(**section));
  }
  if (chain.empty()) {
    return fail(Error(ErrorKind::Usage).with_message("TLS certificate file contains no certificates").with_path(cert_file));
  }

  auto key_text = platform::read_file(key_file);
  if (!key_text) {
    return fail(Error(ErrorKind::Io).with_message("failed to read TLS key").with_path(key_file).with_io_source(key_text.error()));
  }
  auto key_section = first_pem_section(*key_text, is_private_key_label);
  if (!key_section) {
    return fail(
        Error(ErrorKind::Io).with_message("failed to parse TLS key").with_path(key_file).with_pem_source(key_section.error()));
  }
  // The result is an optional inside a Result: the check above covers bad PEM, this one a file
  // with no key. The double dereference further down relies on both.
  if (!*key_section) {
    return fail(Error(ErrorKind::Usage).with_message("TLS key file contains no private key").with_path(key_file));
  }

  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) return fail(tls_refused());
  // TLS 1.2 and 1.3; clients present no certificate (the default: no verify).
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) return fail(tls_refused());
  // The first certificate becomes the server's own and must be set first, because
  // SSL_CTX_add1_chain_cert attaches to the context's current certificate. Both calls take their
  // own reference, so `cert` may free its one at the end of each round.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // d2i_X509 moves the pointer it is given past what it parsed, hence a local copy.
    const unsigned char* p = chain[i].der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].der.size())));
    if (!cert) return fail(tls_refused());
    const bool added = i == 0 ? SSL_CTX_use_certificate(context.get(), cert.get()) == 1
                              : SSL_CTX_add1_chain_cert(context.get(), cert.get()) == 1;
    if (!added) return fail(tls_refused());
  }
  EvpPkeyPtr key = decode_private_key(**key_section);
  // The order matters: a null key stops the chain before OpenSSL sees it, and the last call
  // compares the key with the certificate loaded above.
  if (!key || SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    return fail(tls_refused());
  }
  SSL_CTX_set_alpn_select_cb(context.get(), select_alpn, nullptr);
  return TlsServerConfig(std::move(context));
}

// Does the full load and drops the context, so its verdict follows the same rules as a real start.
// It holds only for the files as they were at that moment.
Status check_tls_material(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  auto config = load_tls_server_config(cert_file, key_file);
  if (!config) return fail(std::move(config.error()));
  return {};
}

}  // namespace tarnwick::secure_serve
