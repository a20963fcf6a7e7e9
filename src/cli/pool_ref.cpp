/*
 * Works out what a typed pool reference points to: the scheme picks a server pool or a UDP pool,
 * and text without a scheme becomes a local path. A server reference is split into a base URL and
 * one path segment naming the pool. Local text containing a slash or backslash is used as a path,
 * and other text is looked up as a name in the pool directory. Bad references come back as usage
 * errors with a hint on the accepted form.
 */
#include "cli/pool_ref.hpp"

#include "api/client.hpp"
#include "api/url.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::fail;

using api::LocalClient;

namespace {

constexpr std::string_view kShorthandHint = "Use shorthand: http(s)://host:port/<pool>.";

Error pool_ref_usage(std::string_view message, std::string_view hint = {}) {
  Error e(ErrorKind::Usage);
  e.set_message(message);
  if (!hint.empty()) e.set_hint(hint);
  return e;
}

// The prefix must already be lower case, since the folding applies to the text alone and covers
// just the ASCII letters.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Result<PoolRef> parse_remote(std::string_view text) {
  auto url = api::parse_url(text);
  if (!url) {
    return fail(pool_ref_usage("invalid remote pool ref", kShorthandHint).with_url_source(url.error().display()));
  }
  if (url->query || url->fragment) return fail(pool_ref_usage("remote pool ref must not include query or fragment", kShorthandHint));
  // The path is still undecoded here. "a%2Fb" would pass the single segment test below, yet mean
  // two segments once decoded.
  if (url->path.find("%2f") != std::string::npos || url->path.find("%2F") != std::string::npos) {
    return fail(pool_ref_usage("remote pool name must not contain path separators",
                      "Use a single pool segment: http(s)://host:port/<pool>."));
  }
  // The path must hold at least its leading slash, as substr(1) throws on an empty view. "/jobs"
  // gives "jobs"; "/", "/jobs/" and "/a/jobs" are refused below, and so is a pool called "pool".
  std::string_view segment = std::string_view(url->path).substr(1);
  if (segment.empty() || segment.find('/') != std::string_view::npos || segment == "pool") {
    return fail(pool_ref_usage("remote pool ref must use shorthand http(s)://host:port/<pool>",
                      "API-shaped URLs are not accepted as pool refs."));
  }
  // The segment is a view into url->path, so it has to be copied before the URL is moved from.
  std::string pool(segment);
  api::Url base = std::move(*url);
  base.path.assign(1, '/');  // not = "/": GCC 12 reports a false overlap (-Wrestrict) there
  base.query.reset();
  base.fragment.reset();
  return PoolRef(RemotePoolRef{base.serialize(), std::move(pool)});
}

}  // namespace

Result<PoolRef> parse_pool_ref(std::string_view text, const std::filesystem::path& pool_dir) {
  if (text.starts_with("http://") || text.starts_with("https://")) return parse_remote(text);
  if (starts_with_ignore_case(text, "udp://")) {
    auto udp = api::parse_udp_pool_url(text);
    if (!udp) return fail(std::move(udp.error()));
    return PoolRef(UdpPoolRef{std::move(*udp)});
  }
  if (text.find("://") != std::string_view::npos) {
    return fail(pool_ref_usage("pool ref must use http, https, or udp scheme",
                      "Use http(s)://host:port/<pool> or udp://host:port/<pool>."));
  }
  auto path = resolve_local_pool_ref(text, pool_dir);
  if (!path) return fail(std::move(path.error()));
  return PoolRef(LocalPoolRef{std::move(*path)});
}

Result<std::filesystem::path> resolve_local_pool_ref(std::string_view text, const std::filesystem::path& pool_dir) {
  if (auto refused = refuse_udp_ref(text); !refused) return fail(std::move(refused.error()));
  // A path is returned as typed, without being joined to pool_dir; the directory matters for plain
  // names alone.
  if (is_path_ref(text)) return std::filesystem::path(std::string(text));
  return LocalClient(pool_dir).pool_path(PoolTarget::name(std::string(text)));
}

Error udp_ref_unsupported_error() {
  return pool_ref_usage("this command does not support UDP pool refs", "Use udp://HOST:PORT/POOL with feed, follow, or duplex.");
}

Status refuse_udp_ref(std::string_view text) {
  if (text.starts_with("udp://")) return fail(udp_ref_unsupported_error());
  return {};
}

bool is_path_ref(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

}  // namespace tarnwick::cli
