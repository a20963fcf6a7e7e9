/*
 * Turns HTTP requests on pools and their messages into work on the store, and the outcome into a
 * JSON or raw-byte reply. A handler first takes what it needs from the path, query or body, then
 * has the caller authorised and, where a pool is named, the name checked; a step that refuses
 * supplies the reply at once. What remains is moved into a closure that owns its data and goes to
 * run_storage_job, so that blocking work stays off the coroutine's thread. Appends try the store
 * directly through append_now before they resort to such a job. The pool directory, the open pools
 * and the permits come from the shared HttpState.
 */
#include "serve/pool_routes.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "api/append_body.hpp"
#include "core/utf8.hpp"
#include "pool_info_json/pool_info_json.hpp"
#include "serve/authorize.hpp"
#include "serve/error_reply.hpp"
#include "serve/header_checks.hpp"
#include "serve/http_layers.hpp"
#include "serve/json_body.hpp"
#include "serve/request_records.hpp"
#include "serve/storage_jobs.hpp"

namespace tarnwick::serve {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolInfo;
using core::Result;
using core::Status;
using core::is_valid_utf8;
using core::lossy_utf8;

using pool_info_json::pool_info_json;

using api::AccessGrant;
using api::MessageWire;

namespace {

// Serves two ways: as the prefix a raw append's content type must have, and as the content type of
// a raw message reply.
constexpr std::string_view kLite3Type = "application/x-tarnwick-lite3";
// Carries the sequence number beside a raw payload, whose body has no JSON envelope to hold it.
constexpr std::string_view kSeqHeader = "tarnwick-seq";
// Bytes (1024 * 1024), used when a create request leaves out size_bytes.
constexpr std::uint64_t kDefaultPoolSize = 1048576;

Error usage_error(std::string_view message) { return Error(ErrorKind::Usage).with_message(std::string(message)); }

// For a path parameter that does not convert: `12x` asked for as a number gives "Invalid URL:
// Cannot parse `12x` to a `u64`". Callers pass the parameter's raw form, not its value.
Response invalid_url(std::string_view raw, std::string_view target) {
  return Response::text(400, "Invalid URL: Cannot parse `" + std::string(raw) + "` to " + std::string(target));
}

// The first match wins. The pointer leads into `params` and is good only while that lives and is
// unchanged; null means no such name.
const PathParam* find_param(const PathParams& params, std::string_view name) {
  for (const PathParam& p : params.items)
    if (p.name == name) return &p;
  return nullptr;
}

// Gathers the whole body in one string before the caller looks at any of it. A failed read comes
// back as a finished reply, which the caller returns as it is.
asio::awaitable<Extraction<std::string>> raw_body(Request& request) {
  BodyResult<std::string> body = co_await request.body.read_all();
  if (!body) co_return std::unexpected(body_read_rejection(body.error()));
  co_return std::move(*body);
}

// Authorisation and the pool-name check, the frame's steps after the
// extraction; a refusal is the reply.
struct Admitted {
  // May be empty even though the request was admitted: a refusal is the error of the surrounding
  // Extraction, so test that and not this field.
  std::optional<AccessGrant> grant;
  // The name as check_pool_name returned it, meant for the storage jobs. Replies that name a pool
  // use the request's own text instead.
  std::string pool;
};

// Two layers: the outer expected says whether the request may go on, the inner optional whether
// there is a grant to pass along. Testing the outer one does not prove that the inner one has a
// value.
std::expected<std::optional<AccessGrant>, Response> authorize(const Request& request, const HttpState& state) {
  auto grant = authorize_request(request.headers, state);
  if (!grant) return std::unexpected(error_reply(grant.error()));
  return std::move(*grant);
}

// Apart from admit because the raw append has checks of its own to make between authorisation and
// the name.
Extraction<std::string> checked_name(std::string_view pool) {
  auto name = check_pool_name(pool);
  if (!name) return std::unexpected(error_reply(name.error()));
  return std::move(*name);
}

// Authorisation comes before the name, so a caller who is refused gets that answer whether or not
// the name is valid. The result owns its strings; `pool` need not outlive the call.
Extraction<Admitted> admit(const Request& request, const HttpState& state, std::string_view pool) {
  auto grant = authorize(request, state);
  if (!grant) return std::unexpected(std::move(grant.error()));
  auto name = checked_name(pool);
  if (!name) return std::unexpected(std::move(name.error()));
  return Admitted{std::move(*grant), std::move(*name)};
}

// The list names a pool by its file name without the last extension.
std::string listed_name(const PoolInfo& info) { return lossy_utf8(info.path.stem().native()); }

// The name is a parameter of its own because `info` knows just the file's path, while the reply
// repeats the name the client used.
nlohmann::json pool_envelope(std::string_view name, const PoolInfo& info) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["pool"] = pool_info_json(name, info);
  return envelope;
}

nlohmann::json message_envelope(MessageWire message) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["message"] = message_wire_json(std::move(message));
  return envelope;
}

Response ok_reply() { return json_response({{"ok", true}}); }

// The job of the info route and of the open route.
asio::awaitable<Response> pool_info_reply(const HttpState& state, const PermitHolder& connection, Admitted admitted,
                                          std::string reply_name) {
  // The closure owns what it uses: the directory is copied, the grant and name are moved in, and
  // the captured `pools` handle stays with the job while it works through the plain pointer. It is
  // mutable because it moves its captures out again, which also means it can run just once.
  auto job = [dir = state.pool_dir, grant = std::move(admitted.grant), pool = std::move(admitted.pool),
              pools = state.open_pools]() mutable {
    return pool_info_job(std::move(dir), std::move(grant), std::move(pool), pools.get());
  };
  Result<PoolInfo> info = co_await run_storage_job(*state.blocking, state.permits, connection, std::move(job));
  if (!info) co_return error_reply(info.error());
  co_return json_response(pool_envelope(reply_name, *info));
}

// Passed as `reply` to both append_now and append_reply, so a message gets the same reply whether
// this thread or a job stored it.
Response append_response(Result<MessageWire> stored) {
  if (!stored) return error_reply(stored.error());
  return json_response(message_envelope(std::move(*stored)));
}

// The reply to a payload stored as `stored`: {"message":…} written from the
// payload by the writer of fetch and the tails.
Response stored_payload_response(const Result<StoredFrame>& stored, const core::Lite3Doc& payload) {
  if (!stored) return error_reply(stored.error());
  std::string text;
  // The message is already in the store here. An error from writing the text changes the reply but
  // does not undo the append.
  if (auto written = api::append_message_reply(text, stored->seq, stored->time_ns, payload); !written)
    return error_reply(written.error());
  return json_text_response(std::move(text));
}

// Both append routes first try `now`, which stores on this thread when
// that need not wait (under a storage permit, as a job would be), and
// only then, with nothing stored, run their job on the blocking pool;
// `reply` makes the reply of what either stored.
template <typename Now, typename Reply>
asio::awaitable<std::optional<Response>> append_now(const HttpState& state, const PermitHolder& connection, Now now,
                                                    Reply reply) {
  std::expected<Permit, Error> permit = take_storage_permit(state.permits, connection);
  // A refused permit is no error yet: nothing has been stored, so the caller goes on to its job,
  // and the job's own request for a permit settles the reply.
  if (!permit) co_return std::nullopt;
  auto stored = co_await now();
  // Given back before the reply is written, which needs no storage permit. The fallback job will
  // ask for one of its own: with 4 storage permits a connection's share is (4 + 3) / 4 = 1, so one
  // still held then would use up the whole share.
  permit->release();
  if (!stored) co_return std::nullopt;
  co_return reply(std::move(*stored));
}

// Hands the job's result to `reply` with its error still inside, so `reply` has to deal with
// failure as well as success.
template <typename Job, typename Reply>
asio::awaitable<Response> append_reply(const HttpState& state, const PermitHolder& connection, Job job, Reply reply) {
  auto stored = co_await run_storage_job(*state.blocking, state.permits, connection, std::move(job));
  co_return reply(std::move(stored));
}

// An append whose body the payload reader left to the record reader: the
// record, then its data encoded for the store.
asio::awaitable<Response> append_record(const HttpState& state, const Request& request, const std::string& pool,
                                        std::string_view text) {
  // The record is read before admit, so a malformed body gets its own refusal ahead of any
  // authorisation error. handle_append keeps the same order by reading the body text first.
  Extraction<AppendRequest> body = json_body_record<AppendRequest>(text);
  if (!body) co_return std::move(body.error());
  auto admitted = admit(request, state, pool);
  if (!admitted) co_return std::move(admitted.error());
  // The body's durability only; a query string is not looked at.
  const Durability durability = durability_from_text(body->durability);
  // Missing tags and an empty list come to the same thing from here on.
  std::vector<std::string> tags = std::move(body->tags).value_or(std::vector<std::string>{});
  // Lent to the direct attempt by reference and then moved into the job, so that an encoding made
  // by the first can serve the second.
  std::optional<core::Lite3Doc> encoded;
  // Captures by reference and moves nothing: when the attempt stores nothing, the job below still
  // needs the grant, name, data and tags. The references hold because append_now is awaited inside
  // this frame.
  auto now = [&] {
    return try_append_message_now(admitted->grant, admitted->pool, body->data, tags, durability,
                                  state.open_pools.get(), encoded);
  };
  if (std::optional<Response> stored = co_await append_now(state, request.connection.storage, now, append_response))
    co_return std::move(*stored);
  // Past this point `admitted`, `body->data`, `tags` and `encoded` have been moved from and must
  // not be read again.
  auto job = [dir = state.pool_dir, grant = std::move(admitted->grant), pool = std::move(admitted->pool),
              data = std::move(body->data), tags = std::move(tags), durability, pools = state.open_pools,
              encoded = std::move(encoded)]() mutable {
    return append_message_job(std::move(dir), std::move(grant), std::move(pool), std::move(data), std::move(tags),
                              durability, pools.get(), std::move(encoded));
  };
  Response reply = co_await append_reply(state, request.connection.storage, std::move(job), append_response);
  co_return reply;
}

// The frame's steps before the job of both message reads: both segments,
// then authorisation and the name.
struct MessageTarget {
  Admitted admitted;
  std::uint64_t seq = 0;
};

// Both segments are parsed before authorisation, so a sequence number of `abc` is answered with
// 400 whatever key came with the request. The result owns its data and keeps no reference to
// `context`.
Extraction<MessageTarget> admit_message(const Request& request, const RouteContext& context) {
  auto pool = path_text(context.params, "pool");
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto seq = path_u64(context.params, "seq");
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto admitted = admit(request, *context.state, *pool);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return MessageTarget{std::move(*admitted), *seq};
}

}  // namespace

// Takes the message by value so that its data, tags and time can be moved into the document;
// callers move theirs in to spare the copy.
nlohmann::json message_wire_json(MessageWire message) {
  // Starts as an explicit array so that a message without tags shows `[]`; a default-made json
  // value would show null.
  nlohmann::json tags = nlohmann::json::array();
  for (std::string& tag : message.meta.tags) tags.push_back(std::move(tag));
  nlohmann::json out = nlohmann::json::object();
  out["data"] = std::move(message.data);
  // nlohmann::json reads a braced list of pairs that start with a string as an object, so this
  // gives {"tags":[…]} and not a nested array.
  out["meta"] = nlohmann::json{{"tags", std::move(tags)}};
  out["seq"] = message.seq;
  out["time"] = std::move(message.time);
  return out;
}

// Exact, case-sensitive match: `flush` gives Flush, while a missing value, `fast`, `Flush` or any
// other text gives Fast. An unknown word is therefore not refused.
Durability durability_from_text(const std::optional<std::string>& text) {
  return text && *text == "flush" ? Durability::Flush : Durability::Fast;
}

// A missing header, or one whose value is not header text, is accepted. Otherwise the value must
// begin with the type in exactly this case; being a prefix test, it lets parameters such as `;
// v=1` follow.
bool lite3_content_type_accepted(const RequestHeaders& headers) {
  const std::optional<std::string_view> value = headers.find("content-type");
  if (!value || !is_header_text(*value)) return true;
  return value->starts_with(kLite3Type);
}

std::expected<std::string, Response> path_text(const PathParams& params, std::string_view name) {
  const PathParam* param = find_param(params, name);
  // The client cannot cause this: the handler asks for a name its route does not define, hence 500
  // and not 400.
  if (param == nullptr) return std::unexpected(Response::text(500, "route parameter missing"));
  if (!is_valid_utf8(param->value)) return std::unexpected(invalid_url(param->raw, "a UTF-8 string"));
  return param->value;
}

// Accepts 0 to 18446744073709551615. Leading zeros are allowed, so `007` gives 7; an empty
// segment, `+7` and `7x` are answered with 400.
std::expected<std::uint64_t, Response> path_u64(const PathParams& params, std::string_view name) {
  const PathParam* param = find_param(params, name);
  if (param == nullptr) return std::unexpected(Response::text(500, "route parameter missing"));
  const std::string& text = param->value;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Decimal digits alone: no sign, no space.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  // Catches what a test for digits cannot: 18446744073709551616 is all digits but one above the
  // largest value, so `ec` reports out of range. `value` may be used only after the three checks
  // on the next line.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (!digits || ec != std::errc() || ptr != end) return std::unexpected(invalid_url(param->raw, "a `u64`"));
  return value;
}

// No pool is named here, so authorize stands alone in place of admit, and the grant travels with
// the job.
asio::awaitable<Response> handle_list_pools(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto grant = authorize(request, state);
  if (!grant) co_return std::move(grant.error());
  auto job = [dir = state.pool_dir, grant = std::move(*grant)]() mutable {
    return list_pools_job(std::move(dir), std::move(grant));
  };
  Result<std::vector<PoolInfo>> pools =
      co_await run_storage_job(*state.blocking, state.permits, request.connection.storage, std::move(job));
  if (!pools) co_return error_reply(pools.error());
  // An explicit array, so that a directory without pools is reported as `[]` and not as null.
  nlohmann::json list = nlohmann::json::array();
  // Names come from the files here, since the request gave none: a file `a.b.c` is listed as
  // `a.b`.
  for (const PoolInfo& info : *pools) list.push_back(pool_info_json(listed_name(info), info));
  nlohmann::json envelope = nlohmann::json::object();
  envelope["pools"] = std::move(list);
  co_return json_response(envelope);
}

// The pool's name is in the body, so the body has to be read and parsed before admit can run.
asio::awaitable<Response> handle_create_pool(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  Extraction<CreatePoolRequest> body = co_await read_json_body<CreatePoolRequest>(request);
  if (!body) co_return std::move(body.error());
  auto admitted = admit(request, state, body->pool);
  if (!admitted) co_return std::move(admitted.error());
  // The default replaces a missing size only; an explicit 0 goes on to create_pool_job as it is.
  const std::uint64_t size = body->size_bytes.value_or(kDefaultPoolSize);
  // Moves the checked name out of `admitted` and leaves `body->pool` alone, because the reply
  // below still needs the request's spelling.
  auto job = [dir = state.pool_dir, grant = std::move(admitted->grant), pool = std::move(admitted->pool),
              size]() mutable { return create_pool_job(std::move(dir), std::move(grant), std::move(pool), size); };
  Result<PoolInfo> info =
      co_await run_storage_job(*state.blocking, state.permits, request.connection.storage, std::move(job));
  if (!info) co_return error_reply(info.error());
  // The reply names the pool as the request did, extension and all.
  co_return json_response(pool_envelope(body->pool, *info));
}

// Runs the same job as handle_pool_info and differs in taking the name from a JSON body.
// `body->pool` can be moved into the reply name because admit has finished with its view of it and
// `admitted` holds its own string.
asio::awaitable<Response> handle_open_pool(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  Extraction<PoolRequest> body = co_await read_json_body<PoolRequest>(request);
  if (!body) co_return std::move(body.error());
  auto admitted = admit(request, state, body->pool);
  if (!admitted) co_return std::move(admitted.error());
  Response reply =
      co_await pool_info_reply(state, request.connection.storage, std::move(*admitted), std::move(body->pool));
  co_return reply;
}

asio::awaitable<Response> handle_delete_pool(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto pool = path_text(context.params, "pool");
  if (!pool) co_return std::move(pool.error());
  auto admitted = admit(request, state, *pool);
  if (!admitted) co_return std::move(admitted.error());
  // Unlike the create job, this one also gets the open pools; the captured handle keeps them alive
  // while the job works through the plain pointer.
  auto job = [dir = state.pool_dir, grant = std::move(admitted->grant), pool = std::move(admitted->pool),
              pools = state.open_pools]() mutable {
    return delete_pool_job(std::move(dir), std::move(grant), std::move(pool), pools.get());
  };
  // A Status has no value to show on success, so the reply is the fixed {"ok":true}.
  Status deleted =
      co_await run_storage_job(*state.blocking, state.permits, request.connection.storage, std::move(job));
  if (!deleted) co_return error_reply(deleted.error());
  co_return ok_reply();
}

asio::awaitable<Response> handle_pool_info(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto pool = path_text(context.params, "pool");
  if (!pool) co_return std::move(pool.error());
  auto admitted = admit(request, state, *pool);
  if (!admitted) co_return std::move(admitted.error());
  // Two names go along: the checked one inside `admitted` finds the pool, and the path's own text
  // is what the reply shows.
  Response reply = co_await pool_info_reply(state, request.connection.storage, std::move(*admitted), std::move(*pool));
  co_return reply;
}

// Has two routes to the store: the quick reader below, or append_record for bodies it leaves
// alone. Each route calls admit once, after the body has been read.
asio::awaitable<Response> handle_append(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto pool = path_text(context.params, "pool");
  if (!pool) co_return std::move(pool.error());
  Extraction<std::string> text = co_await read_json_text(request);
  if (!text) co_return std::move(text.error());
  // The body straight into the payload; any body this reading cannot tell
  // apart from the record reader's goes that way, for its refusal or reply.
  thread_local api::AppendBodyReader reader;
  // No co_await may come between naming the thread_local reader and the end of this call: once
  // this coroutine suspends, another request on the same thread can use the reader, and this one
  // might resume on a different thread.
  std::optional<api::AppendBody> body = reader.read(*text);
  // An empty result is not yet a refusal. append_record starts again from the untouched text and
  // decides between a reply and an error.
  if (!body) {
    Response reply = co_await append_record(state, request, *pool, *text);
    co_return reply;
  }
  auto admitted = admit(request, state, *pool);
  if (!admitted) co_return std::move(admitted.error());
  // The body's durability only; a query string is not looked at.
  const Durability durability = durability_from_text(body->durability);
  // Refers to the payload inside `body`, so it is good only for the direct attempt; once the
  // payload has been moved out below, job_reply takes its place.
  auto reply = [&payload = body->payload](const Result<StoredFrame>& stored) {
    return stored_payload_response(stored, payload);
  };
  // Only looks at the payload through bytes(), so the payload is still whole for the reply, or for
  // the job if nothing was stored.
  auto now = [&] {
    return try_append_payload_now(admitted->grant, admitted->pool, body->payload.bytes(), durability,
                                  state.open_pools.get());
  };
  if (std::optional<Response> stored = co_await append_now(state, request.connection.storage, now, reply))
    co_return std::move(*stored);
  // The job stores the payload and the reply is written from it here, once
  // the job is done: the payload is shared between them.
  auto payload = std::make_shared<core::Lite3Doc>(std::move(body->payload));
  // `payload` is captured as a shared pointer, which keeps the memory behind bytes() alive until
  // the job is done with it.
  auto job = [dir = state.pool_dir, grant = std::move(admitted->grant), pool = std::move(admitted->pool), payload,
              durability, pools = state.open_pools]() mutable {
    return append_payload_job(std::move(dir), std::move(grant), std::move(pool), payload->bytes(), durability,
                              pools.get());
  };
  // Holds a reference of its own, because the job's closure is moved away and may be gone by the
  // time the reply is written.
  auto job_reply = [payload](const Result<StoredFrame>& stored) { return stored_payload_response(stored, *payload); };
  Response replied = co_await append_reply(state, request.connection.storage, std::move(job), job_reply);
  co_return replied;
}

asio::awaitable<Response> handle_append_lite3(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto pool = path_text(context.params, "pool");
  if (!pool) co_return std::move(pool.error());
  // The body is the payload itself and has no room for options, so durability comes from the query
  // string here, unlike in handle_append.
  Extracted<AppendQuery> query = parse_append_query(request.query);
  if (!query) co_return rejection_response(query.error());
  Extraction<std::string> body = co_await raw_body(request);
  if (!body) co_return std::move(body.error());
  // Calls authorize and checked_name separately where other handlers use admit, to leave room for
  // the two payload checks in between.
  auto grant = authorize(request, state);
  if (!grant) co_return std::move(grant.error());
  // The content type and the body come before the name: an empty body is
  // refused whatever the name.
  if (!lite3_content_type_accepted(request.headers))
    co_return error_reply(usage_error("invalid content-type for lite3 append"));
  if (body->empty()) co_return error_reply(usage_error("lite3 payload is required"));
  auto name = checked_name(*pool);
  if (!name) co_return std::move(name.error());
  const Durability durability = durability_from_text(query->durability);
  // Converting char to uint8_t keeps the byte: 0xE9, which is -23 where char is signed, becomes
  // 233 again.
  std::vector<std::uint8_t> payload(body->begin(), body->end());
  // Plays the part that `encoded` has in append_record: the direct attempt may fill it, and the
  // job receives whatever it holds.
  std::optional<MessageWire> decoded;
  auto now = [&] {
    return try_append_lite3_now(*grant, *name, payload, durability, state.open_pools.get(), decoded);
  };
  if (std::optional<Response> stored = co_await append_now(state, request.connection.storage, now, append_response))
    co_return std::move(*stored);
  // In captures such as `grant = std::move(*grant)` the right side still means the outer variable,
  // so the outer grant, name, payload and `decoded` are spent after this statement.
  auto job = [dir = state.pool_dir, grant = std::move(*grant), pool = std::move(*name), payload = std::move(payload),
              durability, pools = state.open_pools, decoded = std::move(decoded)]() mutable {
    return append_lite3_job(std::move(dir), std::move(grant), std::move(pool), std::move(payload), durability,
                            pools.get(), std::move(decoded));
  };
  // Although the payload came in raw, the reply is the JSON message envelope, made by the same
  // append_response as for records.
  Response reply = co_await append_reply(state, request.connection.storage, std::move(job), append_response);
  co_return reply;
}

asio::awaitable<Response> handle_get_message(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto target = admit_message(request, context);
  if (!target) co_return std::move(target.error());
  auto job = [dir = state.pool_dir, grant = std::move(target->admitted.grant),
              pool = std::move(target->admitted.pool), seq = target->seq, pools = state.open_pools]() mutable {
    return get_message_job(std::move(dir), std::move(grant), std::move(pool), seq, pools.get());
  };
  Result<MessageWire> message =
      co_await run_storage_job(*state.blocking, state.permits, request.connection.storage, std::move(job));
  if (!message) co_return error_reply(message.error());
  co_return json_response(message_envelope(std::move(*message)));
}

// Same admission as handle_get_message, but the stored bytes are sent as they are, without a JSON
// envelope.
asio::awaitable<Response> handle_get_message_lite3(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  auto target = admit_message(request, context);
  if (!target) co_return std::move(target.error());
  auto job = [dir = state.pool_dir, grant = std::move(target->admitted.grant),
              pool = std::move(target->admitted.pool), seq = target->seq, pools = state.open_pools]() mutable {
    return get_message_lite3_job(std::move(dir), std::move(grant), std::move(pool), seq, pools.get());
  };
  Result<std::vector<std::uint8_t>> payload =
      co_await run_storage_job(*state.blocking, state.permits, request.connection.storage, std::move(job));
  if (!payload) co_return error_reply(payload.error());
  Response reply;
  reply.headers.set("content-type", std::string(kLite3Type));
  // Taken from the path, since the job returns bytes alone. `target->seq` is still valid: the job
  // copied it and moved just the grant and the name.
  reply.headers.set(kSeqHeader, std::to_string(target->seq));
  reply.headers.set(kVersionHeader, std::string(kVersionValue));
  // Built from a pair of iterators, so the length comes from the vector and zero bytes in the
  // payload do not cut it short.
  reply.body = std::string(payload->begin(), payload->end());
  co_return reply;
}

}  // namespace tarnwick::serve
