/*
 * Decides which server and pool a piece of user text names, and builds request URLs from the
 * answer. A base URL is checked and cut down to its origin; a pool target is either a bare name,
 * which belongs to the client's own server, or a full URL, which must lie on that same origin.
 * Plain HTTP is accepted only for hosts that is_local_host recognises. Refusals of user input are
 * usage errors, made before any request.
 */
#include "api/remote_url.hpp"

#include <vector>

#include "api/remote_exchange.hpp"
#include "core/pool_name.hpp"

namespace tarnwick::api {
using core::PoolNameChecks;
using core::PoolTarget;
using core::Result;
using core::pool_name_fault;

namespace {

constexpr std::string_view kRemoteHttpHint = "Use HTTPS for a server on another machine.";

std::uint16_t effective_port(const Url& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

Url origin_of(Url url) {
  url.path = "/";
  url.query.reset();
  url.fragment.reset();
  return url;
}

}  // namespace

// Judges the written host only and resolves no names, so another name that points to this machine
// does not count as local.
bool is_local_host(const Url& url) {
  const std::string& host = url.host;
  if (host.empty()) return false;
  if (host.front() == '[') return host == "[::1]";
  // Only a host made wholly of digits and dots is tested for the 127. prefix. A name such as
  // 127.example.com has letters, falls through to the comparison with localhost and is not local.
  if (host.find_first_not_of("0123456789.") == std::string::npos) return host.starts_with("127.");
  std::string lower;
  for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "localhost";
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

Result<Url> parse_remote_base_url(std::string_view text) {
  constexpr std::string_view kSchemeRefusal = "remote base url must use http or https scheme";
  auto url = parse_url(text);
  if (!url) {
    // A URL of another scheme is a URL all the same: only its scheme is wrong.
    if (url.error().message() == kUnsupportedSchemeReason) return fail(usage(kSchemeRefusal));
    return fail(usage("invalid remote base url").with_url_source(url.error().message_or_short_text()));
  }
  if (url->scheme != "http" && url->scheme != "https") return fail(usage(kSchemeRefusal));
  if (!url->username.empty() || !url->password.empty()) return fail(usage("remote base url must not contain credentials"));
  if (url->query || url->fragment) return fail(usage("remote base url must not contain a query or fragment"));
  if (url->scheme == "http" && !is_local_host(*url)) {
    return fail(usage("remote HTTP is allowed only for the local machine").with_hint(kRemoteHttpHint));
  }
  if (url->path != "/" && !url->path.empty()) return fail(usage("remote base url must not include a path"));
  return origin_of(std::move(*url));
}

// Accepts /name, /pool/name, /pools/name and /v0/pools/name, and returns the name as it is written
// in the path. The number of segments decides first, so /pools alone names a pool called "pools".
Result<std::string> pool_name_from_uri_path(const Url& uri) {
  if (uri.path.empty() || uri.path.front() != '/') return fail(usage("pool uri missing path"));
  std::vector<std::string_view> segments;
  std::string_view rest = std::string_view(uri.path).substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    // Empty segments are kept: /logs/ splits into "logs" and "", which is two segments without a
    // known prefix and so is refused.
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() == 1) return std::string(segments[0]);
  if (segments.size() == 2 && (segments[0] == "pool" || segments[0] == "pools")) return std::string(segments[1]);
  if (segments.size() == 3 && segments[0] == "v0" && segments[1] == "pools") return std::string(segments[2]);
  return fail(usage("pool uri path must include pool name"));
}

Result<ResolvedPool> resolve_remote_pool_name(const RemoteClient& client, const PoolTarget& target) {
  constexpr std::string_view kSeparators = "remote pool names must not contain path separators";
  switch (target.kind) {
    case PoolTarget::Kind::Path:
      return fail(usage("remote pool refs must use pool names, not filesystem paths"));
    case PoolTarget::Kind::Name:
      if (pool_name_fault(target.text, PoolNameChecks::Slash)) return fail(usage(kSeparators));
      // A bare name says nothing of a server, so it is taken to be on the client's.
      return ResolvedPool{client.base_url(), target.text};
    case PoolTarget::Kind::Remote:
      break;
  }
  auto uri = parse_url(target.text);
  if (!uri) return fail(usage("invalid pool uri").with_url_source(uri.error().message_or_short_text()));
  if (uri->scheme != "http" && uri->scheme != "https") return fail(usage("pool uri must use http or https scheme"));
  if (!uri->username.empty() || !uri->password.empty()) return fail(usage("pool uri must not contain credentials"));
  if (uri->fragment) return fail(usage("pool uri must not contain a fragment"));
  if (uri->query) return fail(usage("pool uri must not contain a query"));
  if (uri->scheme == "http" && !is_local_host(*uri)) {
    return fail(usage("remote HTTP is allowed only for the local machine").with_hint(kRemoteHttpHint));
  }
  auto name = pool_name_from_uri_path(*uri);
  if (!name) return fail(std::move(name.error()));
  Url server = origin_of(std::move(*uri));
  // The request will go out through this client, so a URL on another scheme, host or port is
  // refused instead of being followed.
  if (!same_origin(server, client.base_url())) {
    return fail(usage("pool URL names a different server").with_hint("Create a RemoteClient for that server's URL."));
  }
  if (pool_name_fault(*name, PoolNameChecks::Slash)) return fail(usage(kSeparators));
  return ResolvedPool{std::move(server), std::move(*name)};
}

// Appends the segments to the base path: "/" with v0 and pools becomes /v0/pools.
Result<Url> endpoint_url(const Url& base, std::initializer_list<std::string_view> segments) {
  Url url = base;
  if (url.path.empty() || url.path.front() != '/') return fail(usage("remote base url cannot be a base"));
  // Without this a base path of "/" would leave an empty segment in front of the first one.
  if (url.path.back() == '/') url.path.pop_back();
  for (std::string_view segment : segments) append_path_segment(url, segment);
  // Reached when the base was "/" and no segment was given; the slash removed above is put back.
  if (url.path.empty()) url.path = "/";
  return url;
}

}  // namespace tarnwick::api
