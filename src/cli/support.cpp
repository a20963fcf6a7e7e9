/*
 * Turns a pool reference as typed into a local path, a server URL with a pool name, or a UDP
 * address, and opens the pool behind a target, creating it on request. Failures travel as Error
 * values; the missing-pool and fetch hints are added only to a NotFound error that has none, so a
 * more specific hint set earlier survives. The quoting functions build command lines that a user
 * can paste back into a shell, and the retry functions supply the policy, pause and note that the
 * busy-retry loop uses. Nothing is remembered between calls.
 */
#include "cli/support.hpp"

#include <fmt/format.h>

#include <system_error>

#include "api/client.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"

namespace tarnwick::cli {

namespace {

constexpr std::uint64_t kDefaultCreateSize = 1'048'576;
constexpr std::string_view kShorthandHint = "Use shorthand: http(s)://host:port/<pool>.";

// An omitted hint leaves the error with no hint at all, rather than an empty one.
Error usage(std::string_view message, std::string_view hint = {}) {
  Error e(ErrorKind::Usage);
  e.set_message(message);
  if (!hint.empty()) e.set_hint(hint);
  return e;
}

// Both slash kinds count on every platform, so a\b is taken as a path and not as a pool name.
bool has_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

// Only `text` is lowered, and only its ASCII letters, so `prefix` must already be lower case.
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
    return fail(usage("invalid remote pool ref", kShorthandHint).with_url_source(url.error().display()));
  }
  if (url->query || url->fragment) return fail(usage("remote pool ref must not include query or fragment", kShorthandHint));
  // The path is still percent-encoded here, so an escaped slash would slip past the plain '/' test
  // below; both spellings of the hex digit are checked.
  if (url->path.find("%2f") != std::string::npos || url->path.find("%2F") != std::string::npos) {
    return fail(usage("remote pool name must not contain path separators",
                      "Use a single pool segment: http(s)://host:port/<pool>."));
  }
  std::string_view segment = std::string_view(url->path).substr(1);
  // Refuses an empty name, a deeper path or trailing slash such as /jobs/, and the bare word
  // "pool", which makes that word unusable as a remote pool name.
  if (segment.empty() || segment.find('/') != std::string_view::npos || segment == "pool") {
    return fail(usage("remote pool ref must use shorthand http(s)://host:port/<pool>",
                      "API-shaped URLs are not accepted as pool refs."));
  }
  // `segment` is a view into url->path, so the name has to be copied before the URL is moved from
  // and its path replaced.
  std::string pool(segment);
  api::Url base = std::move(*url);
  base.path = "/";
  base.query.reset();
  base.fragment.reset();
  return PoolRef(RemotePoolRef{base.serialize(), std::move(pool)});
}

// Characters that a shell still acts on inside double quotes, or that the
// JSON form would escape.
bool needs_single_quotes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '$' || c == '`' || c == '\\' || c == '!' || c == '"' || c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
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
    return fail(usage("pool ref must use http, https, or udp scheme",
                      "Use http(s)://host:port/<pool> or udp://host:port/<pool>."));
  }
  auto path = resolve_local_pool_ref(text, pool_dir);
  if (!path) return fail(std::move(path.error()));
  return PoolRef(LocalPoolRef{std::move(*path)});
}

// Text with a separator is used as a path just as it stands, without `pool_dir`; a bare name is
// resolved inside `pool_dir` by LocalClient.
Result<std::filesystem::path> resolve_local_pool_ref(std::string_view text, const std::filesystem::path& pool_dir) {
  if (auto refused = refuse_udp_ref(text); !refused) return fail(std::move(refused.error()));
  if (has_separator(text)) return std::filesystem::path(std::string(text));
  return LocalClient(pool_dir).pool_path(PoolTarget::name(std::string(text)));
}

Error udp_ref_unsupported_error() {
  return usage("this command does not support UDP pool refs", "Use udp://HOST:PORT/POOL with feed, follow, or duplex.");
}

Status refuse_udp_ref(std::string_view text) {
  if (text.starts_with("udp://")) return fail(udp_ref_unsupported_error());
  return {};
}

Error hint_pool_not_found(Error error, std::string_view text) {
  if (error.kind() != ErrorKind::NotFound || error.hint()) return error;
  if (has_separator(text)) {
    error.set_hint("Pool path not found. Check the path or pass --dir for a different pool directory.");
  } else {
    error.set_hint("Create it first: tarnwick pool create " + std::string(text) +
                   " (or pass --dir for a different pool directory).");
  }
  return error;
}

Error hint_missing_pool(Error error, std::string_view command, std::string_view text,
                        std::optional<std::string> retry_command) {
  if (error.kind() != ErrorKind::NotFound || error.hint()) return error;
  // Tested before the separators, because a URL also contains slashes and would get the path hint.
  if (text.find("://") != std::string_view::npos) {
    error.set_hint("Remote pool not found. Create it with server-side tooling first.");
  } else if (has_separator(text)) {
    error.set_hint("Pool path not found. Check the path or pass --dir for a different pool directory.");
  } else if (!retry_command) {
    // Reached for a bare name only. Without a prepared retry command the hint is composed from the
    // command and the name, as in "tarnwick follow jobs --create".
    error.set_hint("Pool is missing. Re-run with --create (local refs only), e.g. tarnwick " + std::string(command) +
                   " " + std::string(text) + " --create.");
  } else {
    error.set_hint("Pool is missing. Retry with exact command: " + *retry_command);
  }
  return error;
}

Error hint_fetch_not_found(Error error, std::string_view text) {
  // Needs a sequence number on the error as well, since the advice is about finding a message that
  // exists; a NotFound without one passes through.
  if (error.kind() != ErrorKind::NotFound || error.hint() || !error.seq()) return error;
  error.set_hint("Check available messages: tarnwick pool info " + std::string(text) + " (or tarnwick follow " +
                 std::string(text) + " --tail 10).");
  return error;
}

// An unreadable delay is an error rather than a fall back to the default, but only when retries
// were asked for.
Result<std::optional<RetryPolicy>> retry_policy(std::uint32_t retries, const std::optional<std::string>& retry_delay) {
  if (retries == 0) return std::optional<RetryPolicy>();
  RetryPolicy policy{retries, kDefaultRetryDelay};
  if (retry_delay) {
    auto delay = parse_duration(*retry_delay);
    if (!delay) return fail(std::move(delay.error()));
    policy.delay = *delay;
  }
  return std::optional<RetryPolicy>(policy);
}

void sleep_for(DurationMs d) {
  constexpr std::uint64_t kMaxMs = 9'000'000'000'000ull;  // below the nanosecond clock's limit
  // The cut comes before the multiplication: 9,000,000,000,000 ms becomes 9e18 ns, still below the
  // signed 64-bit limit of about 9.22e18, whereas a saturated delay would wrap.
  platform::sleep_ns(std::min<std::uint64_t>(d.count(), kMaxMs) * 1'000'000);
}

// `attempts` counts the first try too: with_busy_retry giving up after two retries of 50 ms passes
// 3 and 100, for "Retry attempts: 3 (waited 100ms)."
Error with_retry_note(Error error, std::uint32_t attempts, DurationMs waited) {
  auto ms = waited.count();
  std::string note = fmt::format("Retry attempts: {} (waited {}ms).", attempts, ms);
  // The one hint that grows rather than staying as first set.
  error.set_hint(error.hint() ? *error.hint() + " " + note : note);
  return error;
}

// Picks the lightest of three forms: bare for a small set of ASCII characters, single quotes when
// the shell or JSON would act on a character, and double quotes for the rest.
std::string shell_quote_arg(std::string_view text) {
  // Empty text must not count as plain, or the argument would vanish from the command line; it
  // comes out as a pair of double quotes.
  bool plain = !text.empty();
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '=' || c == '_';
    plain = plain && ok;
  }
  if (plain) return std::string(text);
  // A lone apostrophe does not require single quotes, so it's becomes "it's" in double quotes,
  // while a$'b becomes 'a$'\''b'.
  if (needs_single_quotes(text)) {
    // Inside single quotes a shell expands nothing; a quote is closed, escaped and reopened.
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    return out + "'";
  }
  // Nothing here needs escaping in the JSON string form.
  return "\"" + std::string(text) + "\"";
}

std::string join_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& a : arguments) {
    if (!out.empty()) out += ' ';
    out += shell_quote_arg(a);
  }
  return out;
}

// Starts from fmt's shortest round-trip text and only moves the decimal point, so no digit is
// changed or rounded. Infinity and NaN contain no "e" and are returned as fmt spells them.
std::string shortest_decimal(double value) {
  std::string s = fmt::format("{}", value);
  std::size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  // Spell an exponent form out in plain digits.
  bool negative = s[0] == '-';
  std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exponent = std::stoi(s.substr(e + 1));
  std::size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  int int_len = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
  if (dot != std::string::npos) digits.erase(dot, 1);
  // `point` is where the decimal point falls within `digits`, and may lie outside them. 1.5e-07
  // has digits 15 and point 1 - 7 = -6, giving 0.00000015; 1e+20 has point 21, so twenty zeros
  // follow the 1.
  int point = int_len + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

// Rebuilds the follow command with --create added, leaving out options at their defaults. Timeout
// and since go in as typed, so a relative "5m" is measured afresh when the command is run.
std::string follow_retry_command(std::string_view pool, std::uint64_t tail, bool one,
                                 const std::optional<std::string>& timeout, const std::optional<std::string>& since,
                                 const std::vector<std::string>& where_expr, const std::vector<std::string>& tags,
                                 bool quiet_drops, bool no_notify, std::optional<double> replay) {
  std::vector<std::string> args{"tarnwick", "follow", std::string(pool), "--create"};
  if (tail > 0) {
    args.emplace_back("--tail");
    args.push_back(std::to_string(tail));
  }
  if (one) args.emplace_back("--one");
  if (timeout) {
    args.emplace_back("--timeout");
    args.push_back(*timeout);
  }
  if (since) {
    args.emplace_back("--since");
    args.push_back(*since);
  }
  for (const std::string& w : where_expr) {
    // The option is repeated for each expression, and join_command_line quotes the expression as a
    // single argument, so spaces and quotes inside it survive.
    args.emplace_back("--where");
    args.push_back(w);
  }
  for (const std::string& t : tags) {
    args.emplace_back("--tag");
    args.push_back(t);
  }
  if (quiet_drops) args.emplace_back("--quiet-drops");
  if (no_notify) args.emplace_back("--no-notify");
  if (replay) {
    args.emplace_back("--replay");
    args.push_back(shortest_decimal(*replay));
  }
  return join_command_line(args);
}

Status ensure_pool_dir(const std::filesystem::path& dir) {
  // Owner-only whatever the umask, as the engine makes pool directories.
  int code = platform::make_private_dirs(dir);
  if (code == 0) return {};
  return fail(Error(ErrorKind::Io).with_path(dir).with_io_source(code));
}

namespace {

// Makes the pool directory, then creates the pool (1 MiB unless `size_text`)
// and opens it, waiting for its lock only as `wait` allows.
Result<Pool> create_missing_pool(const PoolClient& client, const PoolTarget& target,
                                 const std::filesystem::path& pool_dir, const std::optional<std::string>& size_text,
                                 const platform::LockWait& wait = {}) {
  if (auto made = ensure_pool_dir(pool_dir); !made) return fail(std::move(made.error()));
  std::uint64_t size = kDefaultCreateSize;
  if (size_text) {
    auto parsed = parse_size(*size_text);
    if (!parsed) return fail(std::move(parsed.error()));
    size = *parsed;
  }
  if (auto created = client.create_pool(target, CreateOptions{size, std::nullopt}); !created) {
    return fail(std::move(created.error()));
  }
  // Creating only makes the pool; opening is a separate step that can still fail, for instance on
  // the lock.
  return client.open_pool(target, wait);
}

}  // namespace

Result<Pool> open_or_create_pool(const PoolClient& client, const PoolTarget& target, bool create,
                                 const std::filesystem::path& pool_dir, const std::optional<std::string>& size_text) {
  auto pool = client.open_pool(target);
  // Only NotFound leads to creation. A pool that exists but cannot be opened keeps its own error,
  // so that creation is not attempted over it.
  if (pool || !create || pool.error().kind() != ErrorKind::NotFound) return pool;
  return create_missing_pool(client, target, pool_dir, size_text);
}

// Both the first open and the one after creation get the same `wait`, so its limits hold on either
// path.
Result<Pool> open_command_pool(const PoolClient& client, const CommandPool& target,
                               const std::filesystem::path& pool_dir, const platform::LockWait& wait) {
  auto pool = client.open_pool(target.target, wait);
  if (pool) return pool;
  if (target.create && pool.error().kind() == ErrorKind::NotFound) {
    return create_missing_pool(client, target.target, pool_dir, target.size_text, wait);
  }
  // Errors of other kinds pass through hint_missing_pool untouched, so calling it for every
  // remaining failure is harmless.
  return fail(hint_missing_pool(std::move(pool.error()), target.command, target.text, target.retry_command));
}

}  // namespace tarnwick::cli
