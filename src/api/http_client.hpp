// The program's one HTTP client: blocking requests on the caller's thread
// through libcurl, which is loaded the first time a request is made (the
// local commands never load it). Only http and https, proxies ignored,
// never verbose, each URL exactly as our own parser serialises it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/access.hpp"
#include "api/url.hpp"

namespace tarnwick::api {

// The two ends of a connection as the library reports them: numeric
// addresses without brackets.
struct ConnectionEnds {
  std::string local_ip;
  std::uint16_t local_port = 0;
  std::string remote_ip;
  std::uint16_t remote_port = 0;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // the bytes to send, POST only
  // Covers connecting, sending and reading the whole reply; none for tails.
  std::optional<std::chrono::milliseconds> deadline;
  // Ends the wait for the reply or its body once raised; a raise by the
  // caught Ctrl-C is seen at once, any other at the next network event or
  // within a second.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Asked once the connection stands and before anything is sent on it:
  // false keeps the request from being sent at all, and the transfer fails.
  std::function<bool(const ConnectionEnds&)> before_send;
};

// A body read past its limit or cut short.
struct BodyReadFailure {
  bool over_limit = false;
  std::string text;  // the transport's reason, when not over the limit
};

struct Transfer;
class HttpAgent;

// The DER encoding of the last server certificate a pinned agent accepted,
// shared between the agent and whoever asked for it.
struct CertificateCapture {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> der;
};

// A reply whose head has arrived; its body is read as it comes, never
// buffered ahead by more than a few network reads.
class HttpReply {
 public:
  explicit HttpReply(std::unique_ptr<Transfer> transfer);
  ~HttpReply();
  HttpReply(const HttpReply&) = delete;
  HttpReply& operator=(const HttpReply&) = delete;

  std::uint16_t status() const;
  // Up to out.size() body bytes, waiting for at least one; 0 once the body
  // has ended. The failure is the transport's reason.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);
  // The rest of the body, at most `limit` bytes.
  std::expected<std::string, BodyReadFailure> read_all(std::size_t limit);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Connections kept for reuse, and the way server certificates are checked.
// Agents never share connections, so requests of differently pinned agents
// never meet on one connection.
class HttpAgent : public std::enable_shared_from_this<HttpAgent> {
 public:
  // The library's own certificate check; redirects followed, at most 5.
  static std::shared_ptr<HttpAgent> standard();
  // Server certificates checked only by check_pinned_certificate; redirects
  // never followed (the redirect reply is the reply).
  // With `capture`, each accepted certificate is copied into it.
  static std::shared_ptr<HttpAgent> pinned(std::optional<SpkiPin> pin,
                                           std::shared_ptr<CertificateCapture> capture = nullptr);
  // The library's own certificate check; redirects never followed.
  static std::shared_ptr<HttpAgent> unredirected();

  ~HttpAgent();

  // The failure is the transport's reason: no reply came.
  std::expected<std::unique_ptr<HttpReply>, std::string> send(HttpRequest request);

  const std::optional<SpkiPin>& pin() const { return pin_; }

  struct Channel;

 private:
  HttpAgent(bool pinned, std::optional<SpkiPin> pin, std::shared_ptr<CertificateCapture> capture, bool follows);
  friend struct Transfer;
  void give_back(std::unique_ptr<Channel> channel);

  bool pinned_;
  std::optional<SpkiPin> pin_;
  std::shared_ptr<CertificateCapture> capture_;
  bool follows_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Channel>> idle_;
};

// Why a certificate is refused, as the TLS library's verification code
// (X509_V_ERR_*) and its text.
struct CertificateRefusal {
  int verify_error = 0;
  std::string reason;
};

// The pinned check of a server certificate (DER): it names `host` (a
// serialised URL host: domain, dotted IPv4 or [IPv6]) in its subject
// alternative names, `now` (seconds since the epoch) lies within its
// validity dates, both bounds included, and, when a pin is given, the
// SHA-256 of its SubjectPublicKeyInfo equals the pin. No root store, no
// chain. Nothing when it is accepted.
std::optional<CertificateRefusal> check_pinned_certificate(std::span<const std::uint8_t> der, std::string_view host,
                                                           std::int64_t now, const std::optional<SpkiPin>& pin);

}  // namespace tarnwick::api
