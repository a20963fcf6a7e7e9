/*
 * Turns an Error into the JSON text and HTTP status a client sees. One template builds the
 * envelope for both encoders, and the JSON type passed to it decides the member order.
 * error_response_for_kind looks up the status and passes it to error_response, which lets a
 * failure while building the body reach its caller, whereas encode_error_json catches it.
 */
#include "serve/error_reply.hpp"
#include "core/json_dump.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::error_kind_name;
using core::kErrorKindCount;

unsigned status_for_kind(ErrorKind kind) {
  // Indexed by the kind's numeric value, so a kind of value 4 gives 423. If kErrorKindCount grows
  // without a new entry here, the added kind gets status 0.
  static constexpr std::array<unsigned, kErrorKindCount> kStatus = {500, 400, 404, 409, 423, 401, 500, 500, 410};
  return kStatus.at(static_cast<std::size_t>(kind));
}

namespace {

// {"error": ErrorBody}; an ordered value keeps the record's member order, a
// plain one sorts the members.
template <typename Json>
std::string error_envelope_text(const Error& error) {
  Json body = Json::object();
  body["kind"] = std::string(error_kind_name(error.kind()));
  body["message"] = error.message().value_or("error");
  if (error.path()) body["path"] = error.path()->string();
  if (error.seq()) body["seq"] = *error.seq();
  if (error.offset()) body["offset"] = *error.offset();
  Json envelope = Json::object();
  envelope["error"] = std::move(body);
  // Bytes that are not UTF-8 (a path, a message quoting input) become U+FFFD.
  return core::dump_json(envelope, core::JsonDumpErrors::Replace);
}

}  // namespace

std::string error_body_json(const Error& error) { return error_envelope_text<nlohmann::ordered_json>(error); }

std::string encode_error_json(const Error& error) {
  try {
    return error_envelope_text<nlohmann::json>(error);
  } catch (...) {
    // A fixed literal, so the fallback needs no JSON building, which may be what just threw.
    return R"({"error":{"kind":"Internal","message":"error"}})";
  }
}

Rejection error_response(const Error& error, unsigned status) {
  Rejection reply{status, std::string(kJsonType), error_body_json(error), {}};
  reply.headers.set(kVersionHeader, std::string(kVersionValue));
  return reply;
}

Rejection error_response_for_kind(const Error& error) { return error_response(error, status_for_kind(error.kind())); }

}  // namespace tarnwick::serve
