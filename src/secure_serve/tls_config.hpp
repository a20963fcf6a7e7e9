// The TLS server configuration of the HTTPS listener: one certificate chain
// and key from PEM files, no client certificates, ALPN "h2" then
// "http/1.1".
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>

#include "core/error.hpp"
#include "core/openssl.hpp"

namespace tarnwick::secure_serve {

using SslCtxPtr = std::unique_ptr<SSL_CTX, core::OpensslFree<&SSL_CTX_free>>;

// Owns a finished SSL_CTX. Nothing changes it after loading, so every
// handshake of the listener may use it at once.
class TlsServerConfig {
 public:
  explicit TlsServerConfig(SslCtxPtr context) : context_(std::move(context)) {}
  SSL_CTX* native() const { return context_.get(); }

 private:
  SslCtxPtr context_;
};

// Every certificate of `cert_file` in file order (leaf first) and the first
// private key of `key_file`. The certificate file is checked whole before
// the key file is opened.
core::Result<TlsServerConfig> load_tls_server_config(const std::filesystem::path& cert_file,
                                               const std::filesystem::path& key_file);

// Whether the pair loads: the error load_tls_server_config would give.
core::Status check_tls_material(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

}  // namespace tarnwick::secure_serve
