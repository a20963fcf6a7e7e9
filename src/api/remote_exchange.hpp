// What every request of the remote client shares: sending it and sorting the
// outcome, and the errors its steps report.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/http_client.hpp"
#include "api/remote_client.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

inline constexpr std::string_view kJsonType = "application/json";
// The failure to get any reply.
inline constexpr std::string_view kNoReplyMessage = "request failed";

// A refusal of the caller's input, made before any request.
inline core::Error usage(std::string_view message) { return core::Error(core::ErrorKind::Usage).with_message(message); }

// Io `message` with `text` as its cause.
core::Error io_failure(std::string_view message, std::string text);

// Whether a transport failure's text says the connection was refused:
// nothing listens at that address.
bool is_connect_failure(std::string_view text);
// Whether it says the server did not show the certificate it should.
bool is_certificate_failure(std::string_view text);

// Sends and sorts the outcome: no reply is Io "request failed"; an error
// status is the error it reports; any other reply is handed back.
core::Result<std::unique_ptr<HttpReply>> exchange(StartedRequest started);

// A failure with the pool name as its path, in place of any path it had.
template <typename T>
core::Result<T> with_pool_path(core::Result<T> result, std::string_view pool_name) {
  if (!result) return core::fail(std::move(result.error()).with_path(std::string(pool_name)));
  return result;
}

}  // namespace tarnwick::api
