/*
 * Sends HTTP requests through a libcurl loaded at run time, with an optional pinned check of the
 * server's certificate. HttpAgent::send takes an idle Channel or makes one, sets up a Transfer on
 * it and pumps libcurl until the reply's head is in; the HttpReply it returns goes on pumping as
 * its body is read. libcurl calls back into the Transfer for headers and body, and into the
 * Channel for the certificate. A destroyed reply gives its Channel back to the agent for later
 * requests. Nothing runs in the background: a transfer moves only inside send and read.
 */
#include "api/http_client.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/openssl.hpp"
#include "platform/interrupt.hpp"
#include "platform/shared_library.hpp"

namespace tarnwick::api {
using core::X509Ptr;

namespace {

// libcurl and the shared OpenSSL it brings, reached through their loaded
// libraries. The program itself links OpenSSL statically; the callbacks
// below receive objects of the shared copy, so they touch them only through
// the shared copy's functions and do the checking on a DER copy.
struct CurlApi {
  CURLcode (*global_init)(long);
  curl_version_info_data* (*version_info)(CURLversion);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  // Variadic, so the compiler converts nothing to the type libcurl expects: number options need a
  // long such as 1L, and large sizes a curl_off_t.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);

  // Replaces OpenSSL's whole chain verification by the given function, which gets the last
  // argument back unchanged.
  void (*ssl_ctx_set_cert_verify_callback)(SSL_CTX*, int (*)(X509_STORE_CTX*, void*), void*);
  // The certificate is borrowed from the store context and must not be freed.
  X509* (*store_ctx_get0_cert)(const X509_STORE_CTX*);
  void (*store_ctx_set_error)(X509_STORE_CTX*, int);
  // Returns the length of the DER. With a null output it only measures; otherwise it writes and
  // moves the pointer past the end.
  int (*i2d_x509)(const X509*, unsigned char**);
};

// Casts the symbol to the type of the slot it fills, so the slot's signature must match the
// library's; nothing checks that at run time. A missing symbol gives false and ends the chain of
// binds in load_curl.
template <typename F>
bool bind(const platform::SharedLibrary& lib, const char* name, F& out) {
  out = reinterpret_cast<F>(lib.symbol(name));
  return out != nullptr;
}

// The global start comes last, so libcurl is not started when a function is missing or its TLS
// library is the wrong one. The error is a text that send passes on to its caller.
std::expected<CurlApi, std::string> load_curl() {
  auto curl = platform::SharedLibrary::open("libcurl.so.4");
  if (!curl) return std::unexpected("cannot load libcurl: " + curl.error());
  CurlApi api{};
  bool ok = bind(*curl, "curl_global_init", api.global_init) && bind(*curl, "curl_version_info", api.version_info) &&
            bind(*curl, "curl_easy_init", api.easy_init) && bind(*curl, "curl_easy_cleanup", api.easy_cleanup) &&
            bind(*curl, "curl_easy_reset", api.easy_reset) && bind(*curl, "curl_easy_setopt", api.easy_setopt) &&
            bind(*curl, "curl_easy_getinfo", api.easy_getinfo) && bind(*curl, "curl_easy_pause", api.easy_pause) &&
            bind(*curl, "curl_easy_strerror", api.easy_strerror) &&
            bind(*curl, "curl_slist_append", api.slist_append) &&
            bind(*curl, "curl_slist_free_all", api.slist_free_all) && bind(*curl, "curl_multi_init", api.multi_init) &&
            bind(*curl, "curl_multi_cleanup", api.multi_cleanup) &&
            bind(*curl, "curl_multi_add_handle", api.multi_add_handle) &&
            bind(*curl, "curl_multi_remove_handle", api.multi_remove_handle) &&
            bind(*curl, "curl_multi_perform", api.multi_perform) && bind(*curl, "curl_multi_poll", api.multi_poll) &&
            bind(*curl, "curl_multi_info_read", api.multi_info_read) &&
            bind(*curl, "curl_multi_strerror", api.multi_strerror);
  if (!ok) return std::unexpected(std::string("libcurl lacks a function this program needs"));
  // Pinning hooks into OpenSSL: a libcurl of another TLS flavour would
  // silently skip the check, so it is refused.
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr || std::strncmp(info->ssl_version, "OpenSSL/", 8) != 0) {
    return std::unexpected(std::string("libcurl is not built with OpenSSL"));
  }
  // These must be the copies libcurl itself uses, since the functions taken from them receive that
  // libcurl's objects.
  auto ssl = platform::SharedLibrary::already_loaded("libssl.so.3");
  auto crypto = platform::SharedLibrary::already_loaded("libcrypto.so.3");
  if (!ssl || !crypto) return std::unexpected(std::string("libcurl does not use OpenSSL 3"));
  ok = bind(*ssl, "SSL_CTX_set_cert_verify_callback", api.ssl_ctx_set_cert_verify_callback) &&
       bind(*crypto, "X509_STORE_CTX_get0_cert", api.store_ctx_get0_cert) &&
       bind(*crypto, "X509_STORE_CTX_set_error", api.store_ctx_set_error) && bind(*crypto, "i2d_X509", api.i2d_x509);
  if (!ok) return std::unexpected(std::string("OpenSSL lacks a function this program needs"));
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("libcurl did not start"));
  return api;
}

// Loaded on first use, and once even when several threads ask together, as a local static is. A
// failure is kept too and not tried again. send tests the result before it makes a Transfer or
// Channel, and the code that dereferences it without a test relies on that.
const std::expected<CurlApi, std::string>& curl_api() {
  static const std::expected<CurlApi, std::string> api = load_curl();
  return api;
}

constexpr long kConnectTimeoutMs = 30'000;
// A sixth redirect fails the transfer. No head has been marked as done by then, so send returns
// the error.
constexpr long kMaxRedirects = 5;
// A reader that falls this far behind pauses the transfer until it catches up.
constexpr std::size_t kPauseAt = 64 * 1024;

bool is_ipv4_text(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string pin_option(const SpkiPin& pin) {
  // "sha256//" and the digest in standard base64.
  unsigned char out[64] = {};
  // A 32-byte digest becomes 44 characters and a closing NUL, 45 of the 64 bytes. The returned
  // length leaves the NUL out.
  int n = EVP_EncodeBlock(out, pin.bytes.data(), static_cast<int>(pin.bytes.size()));
  return "sha256//" + std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

// Refuses on the first failure, in the order encoding, name, dates, pin, so a matching key does
// not excuse a wrong name or an expired certificate. No issuer or chain is looked at: the pin is
// what ties the certificate to the expected server, and without one acceptance means only that
// name and dates fit. Wildcards count only as a whole label, as in "*.example.com".
std::optional<CertificateRefusal> check_pinned_certificate(std::span<const std::uint8_t> der, std::string_view host,
                                                           std::int64_t now, const std::optional<SpkiPin>& pin) {
  // d2i_X509 advances the pointer it is given, so it gets one of its own.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return CertificateRefusal{X509_V_ERR_UNSPECIFIED, "server sent an invalid certificate"};
  // Subject alternative names only: a common name never names a host.
  const unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  // An IPv6 host carries its URL brackets, which the address check does not take: "[::1]" is
  // checked as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string ip(host.substr(1, host.size() - 2));
    // The answer is 1 for a match, 0 for none and negative for an error or a malformed address, so
    // anything but 1 refuses.
    if (X509_check_ip_asc(cert.get(), ip.c_str(), flags) != 1) {
      return CertificateRefusal{X509_V_ERR_IP_ADDRESS_MISMATCH, "certificate is not valid for " + std::string(host)};
    }
  } else if (is_ipv4_text(host)) {
    const std::string ip(host);
    if (X509_check_ip_asc(cert.get(), ip.c_str(), flags) != 1) {
      return CertificateRefusal{X509_V_ERR_IP_ADDRESS_MISMATCH, "certificate is not valid for " + ip};
    }
  } else if (X509_check_host(cert.get(), host.data(), host.size(), flags, nullptr) != 1) {
    return CertificateRefusal{X509_V_ERR_HOSTNAME_MISMATCH, "certificate is not valid for " + std::string(host)};
  }
  auto validity = certificate_validity(der);
  if (!validity) return CertificateRefusal{X509_V_ERR_UNSPECIFIED, "certificate validity is badly encoded"};
  // Both ends count as valid: with not_after at 1000, a now of 1000 passes and 1001 is refused.
  if (now < validity->not_before) return CertificateRefusal{X509_V_ERR_CERT_NOT_YET_VALID, "certificate is not valid yet"};
  if (now > validity->not_after) return CertificateRefusal{X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired"};
  if (pin) {
    auto actual = spki_sha256(der);
    if (!actual) return CertificateRefusal{X509_V_ERR_UNSPECIFIED, "certificate public key is badly encoded"};
    if (!(*actual == *pin)) {
      return CertificateRefusal{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "certificate does not match the pin"};
    }
  }
  return std::nullopt;
}

// A multi handle with one easy handle: the connections it keeps are reused
// by the agent's later requests.
struct HttpAgent::Channel {
  // A pinned connection's callback holds the address of this Channel, so the object must stay
  // where it is; only the unique_ptr to it moves between the agent and a Transfer.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // What the pinned check of this channel's connections compares against.
  std::optional<SpkiPin> pin;
  std::string host;
  // Owned by the agent, which the Transfer keeps alive; null when nobody wants the certificate.
  CertificateCapture* capture = nullptr;

  ~Channel() {
    const CurlApi& api = *curl_api();
    // libcurl wants the easy handle taken out of the multi handle and cleaned up before the multi
    // handle goes.
    if (easy != nullptr) {
      api.multi_remove_handle(multi, easy);
      api.easy_cleanup(easy);
    }
    if (multi != nullptr) api.multi_cleanup(multi);
  }
};

namespace {

// Called during the handshake in place of OpenSSL's own verification. Returning 0 fails the
// handshake, because send leaves CURLOPT_SSL_VERIFYPEER on, and the error set before it says why.
// No request has been sent at that point.
int verify_server_certificate(X509_STORE_CTX* store, void* arg) {
  const CurlApi& api = *curl_api();
  const auto* channel = static_cast<const HttpAgent::Channel*>(arg);
  X509* cert = api.store_ctx_get0_cert(store);
  const int n = cert != nullptr ? api.i2d_x509(cert, nullptr) : -1;
  if (n <= 0) {
    api.store_ctx_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // The first i2d call measured the certificate and the second writes it. That one advances its
  // pointer, hence the separate variable.
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  api.i2d_x509(cert, &out);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (auto refused = check_pinned_certificate(der, channel->host, now, channel->pin)) {
    api.store_ctx_set_error(store, refused->verify_error);
    return 0;
  }
  // Only an accepted certificate is captured. A reused connection makes no handshake and leaves
  // the capture as it was. The lock is needed because all channels of an agent share one capture.
  if (channel->capture != nullptr) {
    std::lock_guard lock(channel->capture->mutex);
    channel->capture->der = std::move(der);
  }
  return 1;
}

// libcurl calls this with the context it has set up, before the handshake, so the callback
// installed here takes the place of the verification arranged earlier.
CURLcode install_pinned_check(CURL*, void* ssl_ctx, void* channel) {
  curl_api()->ssl_ctx_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_server_certificate, channel);
  return CURLE_OK;
}

}  // namespace

struct Transfer {
  // Keeps the agent alive until the channel has gone back to it, even when the caller has dropped
  // its own pointer.
  std::shared_ptr<HttpAgent> agent;
  std::unique_ptr<HttpAgent::Channel> channel;
  std::string url;
  // libcurl reads a POST body from here without copying it, so it must stay unchanged until the
  // transfer ends.
  std::optional<std::string> body;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  // Body bytes received so far; those before pos have been handed to the reader.
  std::string buffer;
  std::size_t pos = 0;
  bool paused = false;
  bool head_done = false;
  bool location_seen = false;
  bool follows = false;
  // The transfer has ended, well or badly as result tells; pump does nothing more once this is
  // set.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_failure;
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::function<bool(const ConnectionEnds&)> before_send;
  bool refused_before_send = false;

  ~Transfer() {
    const CurlApi& api = *curl_api();
    // The handle leaves the multi first, which ends a running transfer, because libcurl uses the
    // header list until then. Only after that may the list be freed and the channel go to another
    // request.
    if (channel) api.multi_remove_handle(channel->multi, channel->easy);
    if (headers != nullptr) api.slist_free_all(headers);
    // A transfer cut short has closed its connection; the channel itself,
    // with the connections it still holds, serves the next request.
    if (agent && channel) agent->give_back(std::move(channel));
  }

  std::size_t available() const { return buffer.size() - pos; }

  // The most specific reason wins: a cancel or multi handle failure, then a refusal by
  // before_send, then libcurl's detail text, and its general text for the code last.
  std::string failure_text() const {
    if (!multi_failure.empty()) return multi_failure;
    if (refused_before_send) return "the connection was refused before the request was sent";
    if (error_text[0] != '\0') return error_text;
    return curl_api()->easy_strerror(result);
  }

  // Drives the transfer on the caller's thread until ready() holds or the transfer ends. Every
  // failure is left in done, result and multi_failure for the caller to turn into an error, and
  // later calls return at once.
  template <typename Ready>
  void pump(Ready ready) {
    const CurlApi& api = *curl_api();
    while (!ready() && !done) {
      // Relaxed is enough, as no other data is read on the strength of this flag. A cancel is
      // noticed between waits, so within about a second even if nothing wakes the poll.
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        multi_failure = "request cancelled";
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (CURLMcode mc = api.multi_perform(channel->multi, &running); mc != CURLM_OK) {
        multi_failure = api.multi_strerror(mc);
        done = true;
        result = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = api.multi_info_read(channel->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested again before waiting: the data may have just arrived, and a poll would hold it back
      // for up to a second.
      if (ready() || done) break;
      int events = 0;
      curl_waitfd wake{};
      // Only a request that can be cancelled also waits on the interrupt descriptor; a negative
      // one is left out of the poll.
      wake.fd = cancel ? platform::interrupt_wake_fd() : -1;
      wake.events = CURL_WAIT_POLLIN;
      api.multi_poll(channel->multi, wake.fd >= 0 ? &wake : nullptr, wake.fd >= 0 ? 1 : 0, 1000, &events);
    }
  }

  // Gets one header line at a time and finds the end of the head that counts. A 100 does not
  // count, nor does a 302 with a Location when the agent follows redirects; a 302 without one, or
  // on an agent that does not follow, is the reply. Returning anything but n would abort the
  // transfer.
  static std::size_t on_header(char* data, std::size_t, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, n);
    // A status line opens a new head, so a Location seen in an earlier reply must not count for
    // this one.
    if (line.starts_with("HTTP/")) {
      t->location_seen = false;
    } else if (line.size() > 9 && strncasecmp(data, "location:", 9) == 0) {
      t->location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_api()->easy_getinfo(t->channel->easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim reply, or a redirect the agent goes on to follow, is not
      // the reply.
      const bool followed = t->follows && code >= 300 && code < 400 && t->location_seen;
      if (code >= 200 && !followed) t->head_done = true;
    }
    return n;
  }

  // Called once a connection is ready, new or reused and after any TLS handshake, but before the
  // request goes out. Aborting here means the server gets no headers or body.
  static int on_connected(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* t = static_cast<Transfer*>(self);
    ConnectionEnds ends{local_ip != nullptr ? local_ip : "", static_cast<std::uint16_t>(local_port),
                        remote_ip != nullptr ? remote_ip : "", static_cast<std::uint16_t>(remote_port)};
    if (t->before_send(ends)) return CURL_PREREQFUNC_OK;
    t->refused_before_send = true;
    return CURL_PREREQFUNC_ABORT;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->head_done = true;
    // Tested before appending, so the buffer can pass 64 KiB by part of one delivery. When paused,
    // libcurl keeps this data and delivers it again after read resumes the transfer.
    if (t->available() >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Everything has been read, so the space is used again and the buffer does not grow with the
    // length of the body.
    if (t->pos == t->buffer.size()) {
      t->buffer.clear();
      t->pos = 0;
    }
    t->buffer.append(data, n);
    return n;
  }
};

HttpReply::HttpReply(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpReply::~HttpReply() = default;

// 0 when no status has been received; the clamp keeps an odd value from wrapping in 16 bits.
std::uint16_t HttpReply::status() const {
  long code = 0;
  curl_api()->easy_getinfo(transfer_->channel->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(std::clamp<long>(code, 0, std::numeric_limits<std::uint16_t>::max()));
}

// Hands out buffered bytes first and pumps only when there are none. 0 means the end of the body,
// so out must not be empty. A transfer that fails part way still delivers what had arrived, and
// the error comes with the next call.
std::expected<std::size_t, std::string> HttpReply::read(std::span<std::uint8_t> out) {
  Transfer& t = *transfer_;
  if (t.available() == 0) {
    if (t.paused) {
      // Cleared before resuming, because libcurl may call on_body from inside easy_pause and pause
      // again; clearing it afterwards would lose that.
      t.paused = false;
      curl_api()->easy_pause(t.channel->easy, CURLPAUSE_CONT);
    }
    t.pump([&] { return t.available() > 0; });
  }
  if (t.available() > 0) {
    const std::size_t n = std::min(out.size(), t.available());
    std::memcpy(out.data(), t.buffer.data() + t.pos, n);
    t.pos += n;
    return n;
  }
  if (t.result == CURLE_OK) return 0;
  return std::unexpected(t.failure_text());
}

// The limit is inclusive and tested before a chunk is added: with 10000, a chunk of 8192 and one
// of 1808 pass, while 1809 fails. The flag in the failure tells a body over the limit from a read
// error.
std::expected<std::string, BodyReadFailure> HttpReply::read_all(std::size_t limit) {
  std::string text;
  std::uint8_t chunk[8192];
  for (;;) {
    auto n = read(chunk);
    if (!n) return std::unexpected(BodyReadFailure{false, std::move(n.error())});
    if (*n == 0) return text;
    if (text.size() + *n > limit) return std::unexpected(BodyReadFailure{true, {}});
    text.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// Follows redirects and leaves certificate checks to libcurl's defaults. Like the other two
// factories it returns a shared_ptr, which send needs for shared_from_this.
std::shared_ptr<HttpAgent> HttpAgent::standard() {
  return std::shared_ptr<HttpAgent>(new HttpAgent(false, {}, nullptr, true));
}

// Never follows redirects, so a 3xx comes back to the caller as the reply and no other host is
// contacted. Either argument may be empty.
std::shared_ptr<HttpAgent> HttpAgent::pinned(std::optional<SpkiPin> pin, std::shared_ptr<CertificateCapture> capture) {
  return std::shared_ptr<HttpAgent>(new HttpAgent(true, std::move(pin), std::move(capture), false));
}

std::shared_ptr<HttpAgent> HttpAgent::unredirected() {
  return std::shared_ptr<HttpAgent>(new HttpAgent(false, {}, nullptr, false));
}

HttpAgent::HttpAgent(bool pinned, std::optional<SpkiPin> pin, std::shared_ptr<CertificateCapture> capture, bool follows)
    : pinned_(pinned), pin_(std::move(pin)), capture_(std::move(capture)), follows_(follows) {}
HttpAgent::~HttpAgent() = default;

// Keeps at most eight idle channels. A ninth is destroyed with the parameter, after the lock is
// released, so closing its connections holds nobody up.
void HttpAgent::give_back(std::unique_ptr<Channel> channel) {
  constexpr std::size_t kIdleChannels = 8;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kIdleChannels) idle_.push_back(std::move(channel));
}

// Returns once the head is in, with the body still to be read. An early return destroys the
// Transfer, which gives the channel back if it has both its channel and its agent.
std::expected<std::unique_ptr<HttpReply>, std::string> HttpAgent::send(HttpRequest request) {
  const auto& loaded = curl_api();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& api = *loaded;

  auto t = std::make_unique<Transfer>();
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The channel returned last is taken first, as its connections are the likeliest to be still
      // open.
      t->channel = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!t->channel) {
    auto channel = std::make_unique<Channel>();
    channel->multi = api.multi_init();
    channel->easy = api.easy_init();
    if (channel->multi == nullptr || channel->easy == nullptr) return std::unexpected(std::string("libcurl is out of memory"));
    t->channel = std::move(channel);
  }
  t->agent = shared_from_this();
  Channel& ch = *t->channel;
  CURL* h = ch.easy;
  // The handle keeps its connections across a reset; every option is set
  // again for each request.
  api.easy_reset(h);
  t->url = request.url.serialize();
  t->body = std::move(request.body);
  t->cancel = std::move(request.cancel);
  t->follows = follows_;

  api.easy_setopt(h, CURLOPT_URL, t->url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy overrides one named in the environment, so the request goes straight to its
  // host.
  api.easy_setopt(h, CURLOPT_PROXY, "");
  api.easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_VERBOSE, 0L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, t->error_text);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Covers the whole transfer, reading the body included. Without a deadline only connecting is
  // limited.
  if (request.deadline) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline->count()));
  if (pinned_) {
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Set for each request, since an idle channel still holds the host of its last one.
    ch.pin = pin_;
    ch.host = request.url.host;
    ch.capture = capture_.get();
    // The certificate is checked by our callback alone: the library's
    // name check is off, its chain check replaced, and no session is
    // resumed without a full check; the library's pin check covers the
    // key again after every handshake.
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    api.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    api.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    api.easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    api.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_pinned_check);
    api.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ch);
    if (pin_) api.easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin_option(*pin_).c_str());
  } else if (follows_) {
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  } else {
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.before_send) {
    t->before_send = std::move(request.before_send);
    api.easy_setopt(h, CURLOPT_PREREQDATA, t.get());
    // A library too old for the hook would send unchecked: refused instead.
    if (api.easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::on_connected) != CURLE_OK)
      return std::unexpected(std::string("libcurl cannot check a connection before sending"));
  }
  for (const auto& [name, value] : request.headers) {
    t->headers = api.slist_append(t->headers, (name + ": " + value).c_str());
  }
  if (request.method == "POST") {
    // No "Expect: 100-continue" wait before a large body.
    t->headers = api.slist_append(t->headers, "Expect:");
    api.easy_setopt(h, CURLOPT_POST, 1L);
    // A POST without a body gets an empty one: given no data pointer, libcurl would try to read
    // the body from its read callback.
    const std::string& body = t->body ? *t->body : (t->body.emplace());
    // The explicit size lets the body hold zero bytes, which would otherwise end it.
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method != "GET") {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  api.easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  // libcurl keeps this plain pointer. It stays good when t moves into the HttpReply, as the
  // Transfer itself does not move.
  api.easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, t.get());

  if (CURLMcode mc = api.multi_add_handle(ch.multi, h); mc != CURLM_OK) {
    return std::unexpected(std::string(api.multi_strerror(mc)));
  }
  Transfer& tr = *t;
  tr.pump([&] { return tr.head_done; });
  // Only a failure before the head is an error here; one that comes later is reported by read.
  if (!tr.head_done && tr.result != CURLE_OK) return std::unexpected(tr.failure_text());
  if (!tr.head_done && !tr.done) return std::unexpected(std::string("no reply"));
  return std::make_unique<HttpReply>(std::move(t));
}

}  // namespace tarnwick::api
