#include "serve/local_guard.hpp"

#include <string>

#include "api/url.hpp"
#include "platform/udp_client_socket.hpp"
#include "serve/error_reply.hpp"
#include "serve/header_checks.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;

namespace {

// The parser lower-cases domains and writes every IPv4 form as dotted
// decimal and IPv6 in its compressed form, so the tests are on that text.
bool names_this_machine(const api::Url& url) {
  if (url.host == "localhost" || url.host == "[::1]") return true;
  const auto ip = platform::parse_ip_literal(url.host, 0);
  return ip && !ip->v6 && ip->bytes[0] == 127;
}

// Whether a Host value is one the parser would read as this machine's in
// its canonical text already ("127.0.0.1", "localhost" or "[::1]", with an
// optional port of at most 65535): the usual local client's Host, decided
// without building a URL. Any other form goes to the parser.
bool plainly_this_machine(std::string_view host) {
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost"), std::string_view("[::1]")}) {
    if (!host.starts_with(name)) continue;
    std::string_view port = host.substr(name.size());
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    port.remove_prefix(1);
    unsigned long value = 0;
    for (char d : port) {
      if (d < '0' || d > '9') return false;
      value = value * 10 + static_cast<unsigned long>(d - '0');
      if (value > 65535) return false;
    }
    return true;
  }
  return false;
}

GuardRefusal refuse(std::string_view message) {
  Error error = Error(ErrorKind::Permission).with_message(message);
  Rejection reply = error_response(error, 403);
  return GuardRefusal{std::move(error), std::move(reply)};
}

}  // namespace

std::optional<GuardRefusal> check_local_request(const RequestHeaders& headers,
                                                std::optional<std::string_view> h2_authority) {
  std::optional<std::string_view> host = headers.find("host");
  if (!host && h2_authority && !h2_authority->empty()) host = h2_authority;
  if (!host || !is_header_text(*host)) return refuse("local request requires a Host header");

  const std::optional<std::string_view> origin = headers.find("origin");
  if (!origin && plainly_this_machine(*host)) return std::nullopt;

  auto host_url = api::parse_url("http://" + std::string(*host) + "/");
  const bool host_trusted =
      host_url && host_url->username.empty() && host_url->password.empty() && names_this_machine(*host_url);

  bool origin_untrusted = false;
  if (origin) {
    if (!host_url || !is_header_text(*origin)) {
      origin_untrusted = true;
    } else {
      auto origin_url = api::parse_url(*origin);
      origin_untrusted = !origin_url || !same_origin(*origin_url, *host_url);
    }
  }
  if (host_trusted && !origin_untrusted) return std::nullopt;
  return refuse("untrusted local request origin");
}

}  // namespace tarnwick::serve
