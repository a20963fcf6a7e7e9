/*
 * Serves the OAuth authorization code flow, with S256 challenges, for clients that hold no secret.
 * Registration stores a client that expires; the authorize step checks a query against that client
 * and parks a pending entry; the approval post takes the entry out, checks the user's access key
 * and stores a code bound to both. Token and revocation posts are parsed here and handed to
 * functions that work on the same state. The handlers share one OAuthServerState, and their
 * updates of stored clients and codes run on the blocking pool. A constant table ties paths to
 * handlers.
 */
#include "oauth/oauth_routes.hpp"
#include "core/json_dump.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <functional>
#include <set>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/json_record.hpp"
#include "api/url.hpp"
#include "core/digest.hpp"
#include "core/utf8.hpp"
#include "serve/ascii.hpp"
#include "serve/blocking_job.hpp"
#include "serve/header_checks.hpp"
#include "serve/http_layers.hpp"
#include "serve/http_router.hpp"
#include "serve/json_body.hpp"
#include "serve/request_records.hpp"

namespace tarnwick::api {

// Describes the registration body to the JSON record reader. Members not listed are ignored rather
// than refused, so clients may send further metadata.
template <>
struct Record<oauth::RegisterRequest> {
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 3> members{{{"redirect_uris", Presence::Required},
                                                      {"client_name", Presence::Optional},
                                                      {"token_endpoint_auth_method", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, oauth::RegisterRequest& out) {
    // The index follows the order of the members array: 0 is redirect_uris, 1 is client_name and 2
    // the auth method. Reordering the array without changing this would put values in the wrong
    // fields.
    if (m == 0) return read_string_list(ctx, n, out.redirect_uris);
    return read_optional(ctx, n, m == 1 ? out.client_name : out.token_endpoint_auth_method, read_string);
  }
};

}  // namespace tarnwick::api

namespace tarnwick::oauth {
using core::Status;
using core::constant_time_equal;
using core::sha256_hex;
using core::trim_white_space;

namespace asio = boost::asio;
using serve::Extraction;
using serve::Request;
using serve::Response;
using ServerPtr = std::shared_ptr<const OAuthServerState>;

namespace {

constexpr std::string_view kCookieName = "tarnwick_oauth";
// In seconds. It is also the cookie's Max-Age, so the pending entry and its cookie run out
// together.
constexpr std::uint64_t kPendingLifetime = 600;
// Applies to a registration nobody has approved; the first approval removes the expiry.
constexpr std::uint64_t kClientLifetime = 600;
constexpr std::uint64_t kCodeLifetime = 600;
constexpr std::size_t kMaxRedirectUris = 8;
constexpr std::size_t kMaxStateBytes = 1024;
constexpr OAuthRefusal kInvalidRequest{400, "invalid_request"};
constexpr OAuthRefusal kForbiddenRequest{403, "invalid_request"};

// ---- request bodies --------------------------------------------------------

constexpr std::array<serve::FormKey, 3> kApproveKeys{{{"request", true}, {"access_key", false}, {"decision", false}}};
// A key's position is the index at which handle_token finds its value, so both must change
// together. Keys marked true are dereferenced there without a test, which relies on the parser
// refusing a form that lacks them.
constexpr std::array<serve::FormKey, 7> kTokenKeys{{{"grant_type", true},
                                                    {"client_id", true},
                                                    {"code", false},
                                                    {"redirect_uri", false},
                                                    {"code_verifier", false},
                                                    {"refresh_token", false},
                                                    {"resource", false}}};
// Both are required, and handle_revoke reads them by position.
constexpr std::array<serve::FormKey, 2> kRevokeKeys{{{"token", true}, {"client_id", true}}};

// The form type as an exact, case-sensitive prefix (a charset may follow);
// then the whole body under the listener's limit; then the pairs.
asio::awaitable<Extraction<serve::FormValues>> read_form(Request& request, std::span<const serve::FormKey> keys) {
  const auto type = request.headers.find("content-type");
  if (!type || !serve::is_header_text(*type) || !type->starts_with("application/x-www-form-urlencoded")) {
    co_return std::unexpected(serve::rejection_response(serve::plain_text_rejection(
        415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`")));
  }
  serve::BodyResult<std::string> body = co_await request.body.read_all();
  if (!body) co_return std::unexpected(serve::body_read_rejection(body.error()));
  serve::Extracted<serve::FormValues> values = serve::parse_form_body(*body, keys);
  if (!values) co_return std::unexpected(serve::rejection_response(values.error()));
  co_return std::move(*values);
}

// The body up to the end of its first object or array: registration reads
// one value and never looks at what follows it. Anything else is left whole
// for the reader to refuse.
std::string_view first_json_value(std::string_view body) {
  std::size_t at = 0;
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) ++at;
  if (at == body.size() || (body[at] != '{' && body[at] != '[')) return body;
  std::size_t depth = 0;
  bool in_string = false;
  for (; at < body.size(); ++at) {
    const char c = body[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter. A mismatch such as {] is cut where the count
      // reaches zero, and the JSON reader then refuses it.
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      // Leading white space is kept and whatever follows is dropped: {"a":"}"} tail gives
      // {"a":"}"}, since the brace inside the string is not counted.
      return body.substr(0, at + 1);
    }
  }
  // The value never closed, so the reader gets the whole text and refuses it.
  return body;
}

asio::awaitable<Extraction<RegisterRequest>> read_register_request(Request& request) {
  // The content type is checked first, so a body of the wrong type is refused without being read.
  if (auto refused = serve::check_json_content_type(request.headers))
    co_return std::unexpected(serve::rejection_response(*refused));
  serve::BodyResult<std::string> body = co_await request.body.read_all();
  if (!body) co_return std::unexpected(serve::body_read_rejection(body.error()));
  auto record = api::record_from_text<RegisterRequest>(first_json_value(*body));
  if (!record) co_return std::unexpected(serve::rejection_response(serve::json_record_rejection(record.error())));
  co_return std::move(*record);
}

// ---- shared pieces -----------------------------------------------------------

// Runs `job` on the blocking pool: the state file is never written on the
// I/O threads.
asio::awaitable<Response> on_blocking_pool(ServerPtr server, std::move_only_function<Response()> job) {
  serve::TaskOutcome<Response> outcome =
      co_await serve::async_run_blocking<Response>(server->blocking(), std::move(job), asio::use_awaitable);
  // No outcome means the job produced no reply; the client gets the general server error.
  if (!outcome) co_return oauth_error_response(kServerError);
  co_return std::move(*outcome);
}

Response json_reply(unsigned status, const nlohmann::json& body) {
  Response response;
  response.status = status;
  response.headers.set("content-type", std::string(serve::kJsonType));
  response.body = core::dump_json(body);
  return response;
}

// The redirect URI with the pairs appended to its query, after any query
// it already has.
std::optional<std::string> redirect_target(std::string_view uri,
                                           std::initializer_list<std::pair<std::string_view, std::string_view>> pairs,
                                           const std::optional<std::string>& state) {
  // The URI was checked at registration, yet a failed parse is still reported as no target, which
  // callers answer with a server error.
  auto url = api::parse_url(uri);
  if (!url) return std::nullopt;
  std::string query = url->query.value_or(std::string());
  for (const auto& [name, value] : pairs) api::append_form_pair(query, name, value);
  // State comes last and only if the client sent one; an empty state is still echoed. A URI ending
  // in /cb?x=1 keeps x=1 ahead of the added pairs.
  if (state) api::append_form_pair(query, "state", *state);
  url->query = std::move(query);
  return url->serialize();
}

Response see_other(std::string location) {
  Response response;
  // 303 makes the browser follow with a GET, so the approval form and the access key in it are not
  // posted on to the client's redirect URI.
  response.status = 303;
  response.headers.set("location", std::move(location));
  return response;
}

// An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6 bits a
// character take 43 characters. Only the form is checked here, not the digest.
bool is_challenge(std::string_view c) {
  return c.size() == 43 && std::all_of(c.begin(), c.end(), [](char ch) {
           return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_';
         });
}

// 1 to 128 bytes, no C0 or C1 control character, no DEL.
bool is_client_name(std::string_view name) {
  // The limit counts bytes, so a name in a multi-byte script reaches it with fewer characters.
  if (name.empty() || name.size() > 128) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // In UTF-8 the C1 controls are C2 followed by 80 to 9F. C2 85 is refused, while C2 A0, a
    // no-break space, passes.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The value of the first "tarnwick_oauth=" piece of the first Cookie field.
std::optional<std::string_view> approval_cookie(const serve::RequestHeaders& headers) {
  auto value = headers.find("cookie");
  if (!value || !serve::is_header_text(*value)) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const std::size_t semi = rest.find(';');
    // Without a semicolon the length is npos, so the piece is all that remains.
    std::string_view piece = rest.substr(0, semi);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // The equals sign must follow the name directly, so a cookie named tarnwick_oauth2 is passed
    // over. The result is a view and must not outlive the header value.
    if (piece.starts_with(kCookieName) && piece.size() > kCookieName.size() && piece[kCookieName.size()] == '=')
      return piece.substr(kCookieName.size() + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// The Set-Cookie value of the approval cookie; an empty value with no
// lifetime left clears it.
std::string approval_set_cookie(std::string_view value, std::uint64_t max_age) {
  // The path limits the cookie to the approval post, HttpOnly hides it from scripts and
  // SameSite=Lax keeps it off posts from other sites. A browser replaces a cookie only when name
  // and path match, so setting and clearing both go through this function.
  return std::string(kCookieName) + "=" + std::string(value) +
         "; Secure; HttpOnly; SameSite=Lax; Path=/oauth/approve; Max-Age=" + std::to_string(max_age);
}

// ---- handlers ----------------------------------------------------------------

asio::awaitable<Response> protected_resource_metadata(ServerPtr server, Request&) {
  nlohmann::json doc;
  doc["authorization_servers"] = nlohmann::json::array({server->issuer()});
  doc["bearer_methods_supported"] = nlohmann::json::array({"header"});
  // The value clients must name as `resource` when they ask for authorization.
  doc["resource"] = server->resource();
  co_return json_reply(200, doc);
}

asio::awaitable<Response> authorization_server_metadata(ServerPtr server, Request&) {
  // The endpoint paths below repeat those in kOAuthRoutes; a change in one place must be made in
  // the other.
  const std::string& issuer = server->issuer();
  nlohmann::json doc;
  doc["authorization_endpoint"] = issuer + "/oauth/authorize";
  // Holds because both redirects built in handle_approve carry `iss`.
  doc["authorization_response_iss_parameter_supported"] = true;
  doc["code_challenge_methods_supported"] = nlohmann::json::array({"S256"});
  doc["grant_types_supported"] = nlohmann::json::array({"authorization_code", "refresh_token"});
  doc["issuer"] = issuer;
  doc["registration_endpoint"] = issuer + "/oauth/register";
  doc["response_types_supported"] = nlohmann::json::array({"code"});
  doc["revocation_endpoint"] = issuer + "/oauth/revoke";
  doc["token_endpoint"] = issuer + "/oauth/token";
  doc["token_endpoint_auth_methods_supported"] = nlohmann::json::array({"none"});
  co_return json_reply(200, doc);
}

asio::awaitable<Response> handle_register(ServerPtr server, Request& request) {
  // Counted against the peer address before the body is read, so a refused request costs little.
  if (!server->limit_request(request.connection.peer.address())) co_return oauth_error_response(kTemporarilyUnavailable);
  Extraction<RegisterRequest> read = co_await read_register_request(request);
  if (!read) co_return std::move(read.error());
  RegisterRequest& meta = *read;

  // Every failed check leads to the same invalid_client_metadata answer, which does not say which
  // member was wrong. One disallowed URI refuses the whole list.
  bool accepted = !meta.redirect_uris.empty() && meta.redirect_uris.size() <= kMaxRedirectUris;
  for (const std::string& uri : meta.redirect_uris) accepted = accepted && is_allowed_redirect_uri(uri);
  accepted = accepted && (!meta.token_endpoint_auth_method || *meta.token_endpoint_auth_method == "none");
  // Only an absent name gets the default; an empty one is kept and fails is_client_name.
  const std::string name = meta.client_name.value_or("MCP client");
  accepted = accepted && is_client_name(name);
  if (!accepted) co_return oauth_error_response(400, "invalid_client_metadata");

  // The client starts with an expiry and no key. An approval in handle_approve clears the first
  // and fills in the second.
  Client client{random_hex_token(), name, std::move(meta.redirect_uris), server->now() + kClientLifetime,
                std::nullopt};
  // The job keeps its own copies of the server pointer and the client, as it runs on another
  // thread and builds the reply from the client after the update.
  std::move_only_function<Response()> job = [server, client]() -> Response {
    auto refused = server->update([&](OAuthState& work, std::uint64_t) {
      // The limit is tested in the same update that adds the client, not beforehand, when the
      // count could still change.
      if (work.clients.size() >= kMaxClients) return Change::refuse(kTemporarilyUnavailable);
      work.clients.push_back(client);
      return Change::done();
    });
    if (refused) return oauth_error_response(*refused);
    nlohmann::json body;
    body["client_id"] = client.id;
    body["client_name"] = client.name;
    body["redirect_uris"] = client.redirect_uris;
    body["token_endpoint_auth_method"] = "none";
    return json_reply(201, body);
  };
  Response reply = co_await on_blocking_pool(server, std::move(job));
  co_return reply;
}

// Optional fields keep an absent parameter apart from an empty one, a difference the scope and
// authorization_details checks rely on. Resource is a list because it may be repeated.
struct AuthorizationRequest {
  std::optional<std::string> response_type, client_id, redirect_uri, scope, state, code_challenge,
      code_challenge_method, authorization_details;
  std::vector<std::string> resource;
};

// The query's pairs; a name other than "resource" given twice refuses it.
std::optional<AuthorizationRequest> read_authorization_request(std::string_view query) {
  AuthorizationRequest out;
  // Each slot points into `out`, so a name from the query can be matched to its field in a loop.
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 8> fields{{
      {"response_type", &out.response_type},
      {"client_id", &out.client_id},
      {"redirect_uri", &out.redirect_uri},
      {"scope", &out.scope},
      {"state", &out.state},
      {"code_challenge", &out.code_challenge},
      {"code_challenge_method", &out.code_challenge_method},
      {"authorization_details", &out.authorization_details},
  }};
  std::set<std::string, std::less<>> seen;
  for (auto& [name, value] : serve::decode_form_pairs(query)) {
    if (name == "resource") {
      out.resource.push_back(std::move(value));
      continue;
    }
    // Names without a field count too: foo=1&foo=2 refuses the query, while a single foo is
    // ignored.
    if (!seen.insert(name).second) return std::nullopt;
    for (const auto& [field, slot] : fields) {
      if (name == field) *slot = std::move(value);
    }
  }
  return out;
}

// Goes from the cheap checks on the query to the client lookup, then creates the pending entry.
// Refusals are answered directly and not by redirect, even after the redirect URI has been
// matched.
asio::awaitable<Response> handle_authorize(ServerPtr server, Request& request) {
  const asio::ip::address peer = request.connection.peer.address();
  if (!server->limit_request(peer)) co_return oauth_error_response(kTemporarilyUnavailable);
  if (!request.query) co_return oauth_error_response(kInvalidRequest);
  std::optional<AuthorizationRequest> ask = read_authorization_request(*request.query);
  if (!ask || !ask->client_id || !ask->redirect_uri || !ask->code_challenge) co_return oauth_error_response(kInvalidRequest);
  // An absent optional differs from the text it is compared with, so a missing response_type or
  // method is refused as well.
  if (ask->response_type != "code" || ask->code_challenge_method != "S256" || !is_challenge(*ask->code_challenge))
    co_return oauth_error_response(kInvalidRequest);
  // At least one resource must be given, and a foreign one among several is enough to refuse.
  if (ask->resource.empty() || any_foreign_resource(ask->resource, server->resource()))
    co_return oauth_error_response(kInvalidRequest);
  // An empty scope is tolerated, but authorization_details is refused even when empty. A state of
  // 1024 bytes passes and one of 1025 does not.
  if ((ask->scope && !ask->scope->empty()) || ask->authorization_details ||
      (ask->state && ask->state->size() > kMaxStateBytes))
    co_return oauth_error_response(kInvalidRequest);

  auto client = server->live_client(*ask->client_id);
  // The outer result reports a failed lookup, the inner optional an unknown client; the two get
  // different answers.
  if (!client) co_return oauth_error_response(client.error());
  if (!*client) co_return oauth_error_response(400, "invalid_client");
  const auto& uris = (*client)->redirect_uris;
  // Compared byte for byte with the registered URIs, without normalizing, so a different port or
  // an extra slash is refused.
  if (std::find(uris.begin(), uris.end(), *ask->redirect_uri) == uris.end()) co_return oauth_error_response(kInvalidRequest);

  // Two separate random values: the id travels in the form and the secret in the cookie. The
  // approval needs both, which ties it to the browser that was shown the page.
  const std::string request_id = random_hex_token();
  PendingAuthorization pending{
      .client_id = (*client)->id,
      .client_name = (*client)->name,
      .redirect_uri = *ask->redirect_uri,
      .code_challenge = *ask->code_challenge,
      .resource = server->resource(),
      .cookie_secret = random_hex_token(),
      .state = ask->state,
      .expires_at = server->now() + kPendingLifetime,
      .ip = peer,
  };
  // The page and the cookie must be made first, because add_pending takes the entry by move.
  std::string page = approval_page(pending, request_id);
  const std::string cookie = approval_set_cookie(pending.cookie_secret, kPendingLifetime);
  if (auto refused = server->add_pending(request_id, std::move(pending))) co_return oauth_error_response(*refused);

  Response response;
  response.headers.set("content-type", "text/html; charset=utf-8");
  response.headers.set("set-cookie", cookie);
  // Nothing is loaded or run on the page and no other page may frame it. The form still works,
  // because form-action does not fall back to default-src.
  response.headers.set("content-security-policy", "default-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  // The page holds a request id that can be used once, so a cached copy would be of no use.
  response.headers.set("cache-control", "no-store");
  response.body = std::move(page);
  co_return response;
}

asio::awaitable<Response> handle_approve(ServerPtr server, Request& request) {
  Extraction<serve::FormValues> read = co_await read_form(request, kApproveKeys);
  if (!read) co_return std::move(read.error());
  ApproveForm form{std::move(*(*read)[0]), std::move((*read)[1]), std::move((*read)[2])};

  // The post must come from the server's own page, with an Origin equal to the issuer. Testing
  // this before take_pending keeps a post from another site from using up the entry.
  const auto origin = request.headers.find("origin");
  if (!origin || !serve::is_header_text(*origin) || *origin != server->issuer())
    co_return oauth_error_response(kForbiddenRequest);
  // Taken out before any further check: this post decides it, whatever
  // its outcome.
  auto taken = server->take_pending(form.request);
  if (!taken) co_return oauth_error_response(taken.error());
  // The id is unknown or was already taken by an earlier post.
  if (!*taken) co_return oauth_error_response(kInvalidRequest);
  const PendingAuthorization pending = std::move(**taken);
  const auto cookie = approval_cookie(request.headers);
  // An entry is expired as soon as the clock equals expires_at. The secret is compared in constant
  // time, so timing does not show how much of it matched.
  if (!(server->now() < pending.expires_at) || !cookie || !constant_time_equal(*cookie, pending.cookie_secret))
    co_return oauth_error_response(kForbiddenRequest);

  // Denying needs no access key, but it comes after the cookie check, so only the browser that
  // holds the entry's cookie can deny it.
  if (form.decision == "deny") {
    auto target = redirect_target(pending.redirect_uri, {{"error", "access_denied"}, {"iss", server->issuer()}},
                                  pending.state);
    if (!target) co_return oauth_error_response(kServerError);
    co_return see_other(std::move(*target));
  }
  // An absent decision counts as approval, still subject to the access key below.
  if (form.decision && *form.decision != "approve") co_return oauth_error_response(kInvalidRequest);

  std::optional<access_store::AuthenticatedKey> key;
  // White space around the key, as pasting can leave, is not held against the user.
  if (form.access_key) key = server->keys().authenticate_access_key(trim_white_space(*form.access_key));
  // The entry is already gone, so after a wrong key the user must start again from the client.
  if (!key) co_return oauth_error_response(401, "access_denied");
  serve::accepted_credential(request.connection);

  const std::string code = random_hex_token();
  // Only the hash of the code is stored; the code itself goes out in the redirect. The record also
  // holds the client, redirect URI, challenge, resource and key the approval was given for.
  Code record{sha256_hex(code), pending.client_id, pending.redirect_uri, pending.code_challenge,
              pending.resource,      key->id,           server->now() + kCodeLifetime};
  std::move_only_function<Response()> job = [server, record = std::move(record)]() -> Response {
    auto refused = server->update([&](OAuthState& work, std::uint64_t) {
      if (work.codes.size() >= kMaxCodes) return Change::refuse(kTemporarilyUnavailable);
      auto it = std::find_if(work.clients.begin(), work.clients.end(),
                             [&](const Client& c) { return c.id == record.client_id; });
      // The client was live when the page was made, but it may have gone before the user answered.
      if (it == work.clients.end()) return Change::refuse(OAuthRefusal{400, "invalid_client"});
      // An approved client no longer expires, and its key becomes that of the latest approval.
      // This happens in the same update that stores the code, so a refusal changes neither.
      it->expires_at.reset();
      it->key_id = record.key_id;
      work.codes.push_back(record);
      return Change::done();
    });
    if (refused) return oauth_error_response(*refused);
    // An empty reply stands for success: its default status of 200 is what the check after the
    // await looks for. It is never sent to the browser.
    return Response{};
  };
  Response committed = co_await on_blocking_pool(server, std::move(job));
  if (committed.status != 200) co_return committed;

  // Built only after the code has been committed, so the client does not receive a code the server
  // failed to store.
  auto target = redirect_target(pending.redirect_uri, {{"code", code}, {"iss", server->issuer()}}, pending.state);
  if (!target) co_return oauth_error_response(kServerError);
  Response response = see_other(std::move(*target));
  // The entry has been used up, so its cookie is cleared as well.
  response.headers.set("set-cookie", approval_set_cookie("", 0));
  response.headers.set("cache-control", "no-store");
  co_return response;
}

asio::awaitable<Response> handle_token(ServerPtr server, Request& request) {
  Extraction<serve::FormValues> read = co_await read_form(request, kTokenKeys);
  if (!read) co_return std::move(read.error());
  serve::FormValues& v = *read;
  // Values are taken by position, in the order of kTokenKeys. The first two are required and
  // dereferenced; the other five stay optional, and their absence is passed on to
  // issue_oauth_tokens.
  TokenForm form{std::move(*v[0]), std::move(*v[1]), std::move(v[2]), std::move(v[3]),
                 std::move(v[4]),  std::move(v[5]),  std::move(v[6])};
  // The form moves into the job and the server is held by shared pointer, so the job depends on
  // nothing in this coroutine's frame.
  std::move_only_function<Response()> job = [server, form = std::move(form)]() {
    return issue_oauth_tokens(*server, form);
  };
  Response reply = co_await on_blocking_pool(server, std::move(job));
  co_return reply;
}

asio::awaitable<Response> handle_revoke(ServerPtr server, Request& request) {
  Extraction<serve::FormValues> read = co_await read_form(request, kRevokeKeys);
  if (!read) co_return std::move(read.error());
  // Token first, then client id, as in kRevokeKeys.
  RevokeForm form{std::move(*(*read)[0]), std::move(*(*read)[1])};
  std::move_only_function<Response()> job = [server, form = std::move(form)]() {
    return revoke_oauth_token(*server, form);
  };
  Response reply = co_await on_blocking_pool(server, std::move(job));
  co_return reply;
}

using Handler = asio::awaitable<Response> (*)(ServerPtr, Request&);

// The handler is a plain function pointer so that the table can be constant; oauth_routes binds
// the server to it later.
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
};

// The resource metadata is served at two paths, with and without the /mcp suffix, by the same
// handler.
constexpr std::array<RouteRow, 8> kOAuthRoutes{{
    {"GET", "/.well-known/oauth-protected-resource/mcp", protected_resource_metadata},
    {"GET", "/.well-known/oauth-protected-resource", protected_resource_metadata},
    {"GET", "/.well-known/oauth-authorization-server", authorization_server_metadata},
    {"POST", "/oauth/register", handle_register},
    {"GET", "/oauth/authorize", handle_authorize},
    {"POST", "/oauth/approve", handle_approve},
    {"POST", "/oauth/token", handle_token},
    {"POST", "/oauth/revoke", handle_revoke},
}};

}  // namespace

bool is_allowed_redirect_uri(std::string_view uri) {
  // A length of exactly 2048 bytes is still allowed.
  if (uri.size() > 2048) return false;
  auto url = api::parse_url(uri);
  // User information and fragments are refused for both schemes. An authorization response adds
  // its values to the query, which has to come before any fragment.
  if (!url || !url->username.empty() || !url->password.empty() || url->fragment) return false;
  // Any host will do over https; plain http is kept for the user's own machine.
  if (url->scheme == "https") return !url->host.empty();
  if (url->scheme != "http") return false;
  const std::string host = serve::ascii_lower(url->host);
  // The IPv6 loopback is compared with its brackets, as the host appears in a URL.
  if (host == "localhost" || host == "[::1]") return true;
  boost::system::error_code ec;
  const auto v4 = asio::ip::make_address_v4(host, ec);
  // A first byte of 127 is loopback whatever the other three are. A name that merely starts with
  // 127 does not parse as an address and is refused.
  return !ec && v4.to_bytes()[0] == 127;
}

// Escapes both kinds of quote, so the result can stand in an attribute value as well as in text.
// Each input byte is handled once, so ampersands written here are not escaped again, and
// multi-byte UTF-8 passes through unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The client's name and URI come from outside and the resource is escaped along with them. The
// request id is inserted as it is, so it must be plain text such as the hex token handle_authorize
// passes.
std::string approval_page(const PendingAuthorization& pending, std::string_view request_id) {
  std::string page =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>Authorize MCP access</title><h1>Authorize MCP access</h1><p><strong>";
  page += escape_html(pending.client_name);
  page += "</strong> requests access to the pools at ";
  page += escape_html(pending.resource);
  page +=
      ".</p><p>The client name is supplied by the client and does not prove its identity. The response will go "
      "to ";
  page += escape_html(pending.redirect_uri);
  page += ".</p><form method=\"post\" action=\"/oauth/approve\"><input type=\"hidden\" name=\"request\" value=\"";
  page += request_id;
  // Both buttons send `decision`, with the value of the one pressed. formnovalidate lets Cancel
  // submit although the required key is empty, which suits the deny branch of handle_approve.
  page +=
      "\"><label>Access key <input type=\"password\" name=\"access_key\" autocomplete=\"off\" "
      "required></label><button type=\"submit\" name=\"decision\" value=\"approve\">Authorize</button><button "
      "type=\"submit\" name=\"decision\" value=\"deny\" formnovalidate>Cancel</button></form>";
  return page;
}

std::vector<OAuthRoute> oauth_routes(std::shared_ptr<const OAuthServerState> server) {
  std::vector<OAuthRoute> out;
  for (const RouteRow& row : kOAuthRoutes) {
    // Each handler owns a share of the server, so the state lives as long as a route does. The
    // request is held by reference and must outlive the coroutine.
    serve::RouteHandler handler = [server, fn = row.handler](Request& request, serve::RouteContext) {
      return fn(server, request);
    };
    out.push_back(OAuthRoute{row.method, row.pattern, std::move(handler)});
  }
  return out;
}

Status add_oauth_routes(serve::HttpRouter& router, std::shared_ptr<const OAuthServerState> server) {
  for (OAuthRoute& route : oauth_routes(std::move(server))) {
    // The first failure ends the loop and is returned; routes added before it are not taken back.
    if (auto s = router.add_guarded_route(route.method, route.pattern, std::move(route.handler)); !s) return s;
  }
  return {};
}

Status OAuthServerState::add_routes(serve::HttpRouter& router) const {
  // The state must already be owned by a shared_ptr; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  return add_oauth_routes(router, shared_from_this());
}

}  // namespace tarnwick::oauth
