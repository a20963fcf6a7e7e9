// Clients that send exactly the bytes a test gives them, for what the usual
// clients never send: a blocking socket to a loopback port, and a TLS
// connection over one (no certificate check, the ALPN protocol given).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/openssl.hpp"

namespace tarnwick::testing {

// A blocking client socket connected to loopback `port` (of `host`,
// "127.0.0.1" or an IPv6 text such as "[::1]").
class RawClient {
 public:
  RawClient(const std::string& host, std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const std::string& bytes);
  // Reads until the peer closes (or resets), or `limit` passes; what came,
  // and whether it ended.
  struct Read {
    std::string data;
    bool closed = false;
  };
  Read read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until `data` holds `needle`, the peer closes or `limit` passes.
  std::string read_until(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

class TlsClient {
 public:
  TlsClient(const std::string& host, std::uint16_t port, const char* alpn);
  bool connected() const { return connected_; }
  void send(const std::string& bytes);
  // Reads until the server ends the connection or `limit` passes; whether
  // it ended.
  bool read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& received() const { return received_; }

 private:
  RawClient tcp_;
  std::unique_ptr<SSL_CTX, core::OpensslFree<&SSL_CTX_free>> context_;
  std::unique_ptr<SSL, core::OpensslFree<&SSL_free>> ssl_;
  bool connected_ = false;
  std::string received_;
};

}  // namespace tarnwick::testing
