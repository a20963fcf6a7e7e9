#include "api/udp.hpp"

#include <cerrno>

#include "api/message.hpp"
#include "api/url.hpp"
#include "core/pool_name.hpp"
#include "core/utf8.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::PoolNameChecks;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::is_valid_utf8;
using core::pool_name_error;
using core::pool_name_fault;

namespace {

Error udp_usage(std::string_view message) { return Error(ErrorKind::Usage).with_message(message); }

// Changes A to Z only and ignores the locale, so bytes of non-ASCII characters pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Gives -1 for a character that is not a hex digit, so callers must test the result before
// combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scheme as typed, when the text starts with one.
std::optional<std::string> scheme_of(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return std::nullopt;
  }
  return ascii_lowercase(text.substr(0, colon));
}

enum class UrlMode { Pool, Endpoint };

// The checks both forms share: a udp URL without credentials, query or
// fragment (and, for an endpoint, without a path).
Result<Url> parse_udp_url(std::string_view text, UrlMode mode) {
  // Another scheme is named as such, even one the URL parser does not know.
  if (auto scheme = scheme_of(text); scheme && *scheme != "udp") return fail(udp_usage("UDP URL must use the udp scheme"));
  auto url = parse_url(text);
  if (!url) return fail(udp_usage("invalid UDP URL").with_url_source(url.error().display()));
  if (url->scheme != "udp") return fail(udp_usage("UDP URL must use the udp scheme"));
  if (std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    std::string_view rest = text.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return fail(udp_usage("UDP URL must not contain credentials"));
  }
  if (!url->username.empty() || !url->password.empty()) return fail(udp_usage("UDP URL must not contain credentials"));
  if (url->query) return fail(udp_usage("UDP URL must not contain a query"));
  if (url->fragment) return fail(udp_usage("UDP URL must not contain a fragment"));
  if (mode == UrlMode::Endpoint && url->path != "/" && !url->path.empty()) {
    return fail(udp_usage("UDP endpoint must not include a pool path"));
  }
  return url;
}

struct PoolUrlParts {
  std::string host;
  std::uint16_t port = 0;
  std::string pool;
};

// Steps shared by a reference and a server pool URI given to open_udp_pool.
Result<PoolUrlParts> read_pool_url(std::string_view text) {
  auto url = parse_udp_url(text, UrlMode::Pool);
  if (!url) return fail(std::move(url.error()));
  if (url->host.empty()) return fail(udp_usage("UDP pool URL has no host"));
  PoolUrlParts parts;
  parts.host = ascii_lowercase(url->host);
  if (!url->port) return fail(udp_usage("UDP URL needs an explicit port"));
  if (*url->port == 0) return fail(udp_usage("UDP URL port must be nonzero"));
  parts.port = *url->port;
  // Drops the leading slash; the test for an empty path keeps `substr` from starting past the end.
  std::string_view segment = std::string_view(url->path).substr(url->path.empty() ? 0 : 1);
  // Only literal slashes are seen here, so "/a/b" and "/a/" are both refused. Escaped ones appear
  // only after decoding and are checked further down.
  if (segment.empty() || segment.find('/') != std::string_view::npos) {
    return fail(udp_usage("UDP pool URL must contain one pool-name path segment"));
  }
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      name += segment[i];
      continue;
    }
    // Both digits must lie inside the segment: in "%4" the second would be at index 2, which
    // equals the size.
    if (i + 2 >= segment.size()) {
      return fail(udp_usage("invalid percent escape in UDP pool name"));
    }
    int hi = hex_digit(segment[i + 1]);
    int lo = hex_digit(segment[i + 2]);
    if (hi < 0 || lo < 0) return fail(udp_usage("invalid percent escape in UDP pool name"));
    // For "%41" this is 4 * 16 + 1 = 65, the letter "A". Decoding runs once, so "%2541" becomes
    // the text "%41".
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Escapes can produce any byte, so the encoding is checked on the decoded name, before the name
  // rules are applied.
  if (!is_valid_utf8(name)) {
    return fail(udp_usage("UDP pool name must be valid UTF-8").with_utf8_string_source("invalid utf-8 sequence in pool name"));
  }
  if (pool_name_fault(name, PoolNameChecks::Separators)) return fail(udp_usage("UDP pool name must not contain path separators"));
  if (auto valid = validate_udp_pool_name(name); !valid) return fail(std::move(valid.error()));
  parts.pool = std::move(name);
  return parts;
}

Error open_socket_error(int code) {
  return Error(ErrorKind::Io).with_message("failed to open UDP client socket").with_io_source(code);
}

}  // namespace

Status validate_udp_pool_name(std::string_view name) {
  // Wider than the pool-name rule: any backslash, and a colon as the second
  // character whatever stands before it.
  if (name.find('\\') != std::string_view::npos || (name.size() >= 2 && name[1] == ':')) {
    return fail(udp_usage("UDP pool name must not contain a path prefix or separator"));
  }
  if (auto fault = pool_name_fault(name)) return fail(pool_name_error(*fault));
  return {};
}

Result<UdpPoolUrl> parse_udp_pool_url(std::string_view text) {
  auto parts = read_pool_url(text);
  if (!parts) return fail(std::move(parts.error()));
  return UdpPoolUrl{"udp://" + parts->host + ":" + std::to_string(parts->port), std::move(parts->pool)};
}

bool is_unicast(const platform::IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) {
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return true;
  }
  if (b[0] == 0xff) return false;
  for (std::uint8_t byte : b) {
    if (byte != 0) return true;
  }
  return false;
}

Result<platform::IpAddress> choose_udp_address(std::span<const platform::IpAddress> candidates) {
  const platform::IpAddress* chosen = nullptr;
  for (const auto& candidate : candidates) {
    if (!is_unicast(candidate)) continue;
    if (chosen == nullptr) {
      chosen = &candidate;
    } else if (chosen->v6 && !candidate.v6) {
      chosen = &candidate;
      break;
    }
    // An IPv4 choice is final, so later candidates need no look.
    if (!chosen->v6) break;
  }
  if (chosen == nullptr) return fail(udp_usage("UDP endpoint must resolve to a unicast address"));
  return *chosen;
}

platform::SysResult<platform::UdpSocket> open_udp_socket(const platform::IpAddress& address) {
  return platform::UdpSocket::open_connected(address, kUdpSocketBuffer);
}

// Builds the client in full before handing it out as const; a failure at any step discards it, so
// callers never hold one without a connected socket.
Result<std::shared_ptr<const UdpClient>> open_udp_client(std::string_view endpoint) {
  auto url = parse_udp_url(endpoint, UrlMode::Endpoint);
  if (!url) return fail(std::move(url.error()));
  if (url->host.empty()) return fail(udp_usage("UDP endpoint has no host"));
  auto client = std::make_shared<UdpClient>();
  client->host = ascii_lowercase(url->host);
  if (!url->port) return fail(udp_usage("UDP URL needs an explicit port"));
  if (*url->port == 0) return fail(udp_usage("UDP endpoint port must be nonzero"));
  client->port = *url->port;

  std::vector<platform::IpAddress> candidates;
  std::string literal = client->host;
  // Brackets are removed only for the literal parser. `client->host` keeps them, since pool URLs
  // are later compared with it as text.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  if (auto ip = platform::parse_ip_literal(literal, client->port)) {
    candidates.push_back(*ip);
  } else {
    auto resolved = platform::resolve_udp_host(client->host, client->port);
    if (!resolved) {
      const auto& failure = resolved.error();
      // A resolver failure may carry no system code; EIO then stands in and the resolver's text is
      // kept. With a code, the text is left empty.
      auto cause = std::make_shared<IoCause>(failure.sys_errno != 0 ? failure.sys_errno : EIO,
                                             failure.sys_errno != 0 ? std::string() : failure.text);
      return fail(Error(ErrorKind::Io).with_message("failed to resolve UDP endpoint host").with_io_source(cause));
    }
    candidates = std::move(*resolved);
  }
  auto address = choose_udp_address(candidates);
  if (!address) return fail(std::move(address.error()));
  client->address = *address;
  auto socket = open_udp_socket(*address);
  if (!socket) return fail(open_socket_error(socket.error()));
  client->socket = std::move(*socket);
  return std::shared_ptr<const UdpClient>(std::move(client));
}

// `client` must not be null: the URL branch reads its host and port, and sending uses its socket.
Result<UdpPool> open_udp_pool(std::shared_ptr<const UdpClient> client, const PoolTarget& target) {
  switch (target.kind) {
    case PoolTarget::Kind::Name:
      if (auto valid = validate_udp_pool_name(target.text); !valid) return fail(std::move(valid.error()));
      return UdpPool{target.text, std::move(client)};
    case PoolTarget::Kind::Path:
      return fail(udp_usage("UDP pool refs must use a pool name, not a filesystem path"));
    case PoolTarget::Kind::Remote:
      break;
  }
  auto parts = read_pool_url(target.text);
  if (!parts) return fail(std::move(parts.error()));
  if (!equal_ignoring_case(parts->host, client->host) || parts->port != client->port) {
    return fail(udp_usage("UDP pool URL names a different server").with_hint("Create a UdpClient for that server's UDP endpoint."));
  }
  return UdpPool{std::move(parts->pool), std::move(client)};
}

// Not for use by two threads at once on the same sender, because each call rewrites `datagram_`.
Status UdpSender::send(std::span<const std::uint8_t> message) {
  // A message is fed only if a follower can get it back in one datagram.
  if (message.size() + kUdpDataHeader > kUdpMaxDatagram) {
    return fail(udp_usage("UDP feed message is " + std::to_string(message.size()) + " bytes; maximum is " +
                          std::to_string(kUdpMaxDatagram - kUdpDataHeader) +
                          ", so that a follower receives it in one datagram of at most 65507 bytes"));
  }
  // The name and one more byte are counted with the message. A 39-byte name with the largest
  // message gives 39 + 1 + 65467 = 65507 and just fits, so this limit matters only for names of 40
  // bytes or more.
  const std::size_t append_size = pool_.name.size() + 1 + message.size();
  if (append_size > kUdpMaxDatagram) {
    return fail(udp_usage("encoded UDP append datagram is " + std::to_string(append_size) + " bytes; maximum is 65507"));
  }
  if (auto valid = validate_input_payload_bytes(message); !valid) return valid;
  if (!encode_udp_append_into(datagram_, pool_.name, message))
    return fail(Error(ErrorKind::Internal).with_message("UDP append datagram could not be built"));
  auto sent = pool_.client->socket.send(datagram_);
  if (!sent) {
    return fail(Error(ErrorKind::Io).with_message("UDP send failed; storage is unknown").with_io_source(sent.error()));
  }
  // A datagram cannot be continued by a second send, so a short count is reported as a failure and
  // the rest is not sent.
  if (*sent != datagram_.size()) {
    return fail(Error(ErrorKind::Io).with_message("UDP send accepted only part of a datagram; storage is unknown"));
  }
  return {};
}

// Makes a fresh sender, and so a fresh buffer, for each call; a caller with a stream of messages
// should keep one `UdpSender` instead.
Status send_udp_lite3(const UdpPool& pool, std::span<const std::uint8_t> message) {
  UdpSender sender(pool);
  return sender.send(message);
}

Status send_udp_json(const UdpPool& pool, const nlohmann::json& data, std::span<const std::string> tags) {
  auto payload = encode_message_payload(tags, data);
  if (!payload) return fail(std::move(payload.error()));
  // `payload` owns the bytes being passed and outlives the call, which is done with them when it
  // returns.
  return send_udp_lite3(pool, payload->bytes());
}

}  // namespace tarnwick::api
