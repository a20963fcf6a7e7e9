// Error replies of a pool server as the errors they report.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/http_client.hpp"
#include "api/message.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

// An HTTP error reply as the error it reports: by kind name from its error
// object, else by status.
core::Error error_from_response(std::uint16_t status, HttpReply& reply);
core::Error error_from_status_and_body(std::uint16_t status, std::string_view body);
// The kind an error status stands for when its body names none.
core::ErrorKind error_kind_for_status(std::uint16_t status);
core::Error error_from_remote(RemoteError remote);

// Whether the error is a server's refusal of a storage request because its
// storage permits were taken for the moment (Busy with the server's own
// message): nothing was stored, and the same request may be made again.
bool is_server_storage_busy(const core::Error& error);

// What a server that is stopping ends its streams and waits with (a tail's
// last line, an MCP wait's result): Io "server is shutting down".
core::Error server_stopping_error();
bool is_server_stopping(const core::Error& error);

}  // namespace tarnwick::api
