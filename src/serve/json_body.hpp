// A handler's JSON body as its record, with the framework's plain-text
// refusals as the reply.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "serve/http_layers.hpp"
#include "serve/http_model.hpp"
#include "serve/http_router.hpp"
#include "serve/request_records.hpp"

namespace tarnwick::serve {

template <typename T>
using Extraction = std::expected<T, Response>;

// The content type first, before a byte of the body is read; then the body
// whole under the listener's limit.
inline asio::awaitable<Extraction<std::string>> read_json_text(Request& request) {
  if (auto refused = check_json_content_type(request.headers))
    co_return std::unexpected(rejection_response(*refused));
  BodyResult<std::string> body = co_await request.body.read_all();
  if (!body) co_return std::unexpected(body_read_rejection(body.error()));
  co_return std::move(*body);
}

// Then the record.
template <typename Record>
Extraction<Record> json_body_record(std::string_view body) {
  Extracted<Record> record = parse_json_record<Record>(body);
  if (!record) return std::unexpected(rejection_response(record.error()));
  return std::move(*record);
}

template <typename Record>
asio::awaitable<Extraction<Record>> read_json_body(Request& request) {
  Extraction<std::string> body = co_await read_json_text(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return json_body_record<Record>(*body);
}

}  // namespace tarnwick::serve
