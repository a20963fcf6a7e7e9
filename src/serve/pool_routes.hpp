// The pool API of both listeners (all but the tails): list, create, open,
// inspect and delete pools, append messages as JSON or Lite3, and read one
// message back as JSON or as its stored Lite3 bytes.
//
// Every handler runs the same frame, in this order: the framework's
// extraction of its inputs (path segments, query, body; a refusal is plain
// text without the version header), authorisation, the pool-name check,
// the route's own checks, one storage job under a permit taken without
// waiting, and the reply (JSON with the version header, or the JSON error
// body with the status of the error's kind).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "core/durability.hpp"
#include "serve/http_model.hpp"
#include "serve/http_router.hpp"

namespace tarnwick::serve {

// GET /v0/pools: {"pools":[...]} in the directory's order.
asio::awaitable<Response> handle_list_pools(Request& request, RouteContext context);
// POST /v0/pools, body CreatePoolRequest (1 MiB without size_bytes).
asio::awaitable<Response> handle_create_pool(Request& request, RouteContext context);
// POST /v0/pools/open, body PoolRequest: the pool's facts; nothing is created.
asio::awaitable<Response> handle_open_pool(Request& request, RouteContext context);
// DELETE /v0/pools/:pool: {"ok":true}.
asio::awaitable<Response> handle_delete_pool(Request& request, RouteContext context);
// GET /v0/pools/:pool/info and GET /v0/ui/pools/:pool/info: {"pool":{...}}.
asio::awaitable<Response> handle_pool_info(Request& request, RouteContext context);
// POST /v0/pools/:pool/append, body AppendRequest: {"message":{...}}.
asio::awaitable<Response> handle_append(Request& request, RouteContext context);
// POST /v0/pools/:pool/append_lite3, the payload as the raw body and the
// durability in the query: {"message":{...}}.
asio::awaitable<Response> handle_append_lite3(Request& request, RouteContext context);
// GET /v0/pools/:pool/messages/:seq: {"message":{...}}.
asio::awaitable<Response> handle_get_message(Request& request, RouteContext context);
// GET /v0/pools/:pool/messages/:seq/lite3: the stored payload bytes, with
// its sequence number in "tarnwick-seq".
asio::awaitable<Response> handle_get_message_lite3(Request& request, RouteContext context);

// A stored message as its JSON value: data, meta.tags, seq, time (sorted).
nlohmann::json message_wire_json(api::MessageWire message);

// Durability of a request's text: "flush" exactly selects Flush; any other
// text, or none, Fast. No text is refused.
core::Durability durability_from_text(const std::optional<std::string>& text);

// The content type of a Lite3 append: a Content-Type made of visible ASCII
// and tabs must begin with "application/x-tarnwick-lite3"; no Content-Type,
// or one holding other bytes, passes.
bool lite3_content_type_accepted(const RequestHeaders& headers);

// A route's path segment as text: the percent-decoded value, which must be
// UTF-8; else the framework's 400 "Invalid URL: ...".
std::expected<std::string, Response> path_text(const PathParams& params, std::string_view name);
// A route's path segment as a decimal unsigned 64-bit number; else the
// framework's 400 "Invalid URL: ...".
std::expected<std::uint64_t, Response> path_u64(const PathParams& params, std::string_view name);

}  // namespace tarnwick::serve
