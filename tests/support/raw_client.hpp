// Clients that send exactly the bytes a test gives them, for what the usual
// clients never send: a blocking socket to a loopback port, and a TLS
// connection over one (no certificate check, the ALPN protocol given).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // What arrives within `limit` (empty when nothing does), at most one read.
  Read read_some(std::chrono::milliseconds limit);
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
  // What arrives within `limit` (empty when nothing does), at most one
  // read; not kept in received().
  RawClient::Read read_some(std::chrono::milliseconds limit);

 private:
  RawClient tcp_;
  std::unique_ptr<SSL_CTX, core::OpensslFree<&SSL_CTX_free>> context_;
  std::unique_ptr<SSL, core::OpensslFree<&SSL_free>> ssl_;
  bool connected_ = false;
  std::string received_;
};

// ---- HTTP/2 by hand ------------------------------------------------------

inline constexpr std::uint8_t kH2Data = 0x0, kH2Headers = 0x1, kH2RstStream = 0x3, kH2Settings = 0x4, kH2Ping = 0x6,
                              kH2GoAway = 0x7, kH2WindowUpdate = 0x8;
inline constexpr std::uint8_t kH2EndStream = 0x1, kH2Ack = 0x1, kH2EndHeaders = 0x4;

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload);
// An HPACK field without indexing whose name is the static table's entry
// `index` (":authority" 1, ":path" 4, "content-length" 28); short values.
std::string h2_literal(std::uint8_t index, const std::string& value);
// The client preface with one SETTINGS frame of (identifier, value) pairs.
std::string h2_preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
// A request's HEADERS frame (END_HEADERS; END_STREAM when `ends`) for
// "GET" or "POST" of `path` at `authority`, with any further fields.
std::string h2_request(std::uint32_t stream, const std::string& method, const std::string& path,
                       const std::string& authority, bool ends, const std::string& more_fields = {});
// The first whole frame of `bytes`, taken off it; nothing while incomplete.
std::optional<H2Frame> take_h2_frame(std::string& bytes);
// The error code of a RST_STREAM or GOAWAY frame.
std::uint32_t h2_error_code(const H2Frame& frame);

// One HTTP/2 client connection driven frame by frame: h2c with prior
// knowledge over a plain socket, or ALPN "h2" over TLS. The server's PINGs
// are answered as they are read (as every client library does) unless
// `answer_pings` is off.
class H2Peer {
 public:
  H2Peer(const std::string& host, std::uint16_t port, bool tls);
  bool connected() const;
  void send(const std::string& bytes);
  // The next frame within `limit`: nothing when none came or the connection
  // ended (see closed()).
  std::optional<H2Frame> next(std::chrono::milliseconds limit);
  // Reads frames until one of `type` on `stream` comes, within `limit`.
  std::optional<H2Frame> next_of(std::uint8_t type, std::uint32_t stream, std::chrono::milliseconds limit);
  // Reads until the server ends the connection, within `limit`; whether it did.
  bool until_closed(std::chrono::milliseconds limit);
  bool closed() const { return closed_; }
  bool answer_pings = true;

 private:
  std::unique_ptr<RawClient> tcp_;
  std::unique_ptr<TlsClient> tls_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace tarnwick::testing
