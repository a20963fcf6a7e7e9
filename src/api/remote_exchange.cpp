#include "api/remote_exchange.hpp"

#include <cerrno>

#include "api/remote_errors.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::Result;
using core::fail;

Error io_failure(std::string_view message, std::string text) {
  return Error(ErrorKind::Io).with_message(message).with_io_source(std::make_shared<IoCause>(EIO, std::move(text)));
}

Result<std::unique_ptr<HttpReply>> exchange(StartedRequest started) {
  auto reply = started.agent->send(std::move(started.http));
  if (!reply) return fail(Error(ErrorKind::Io).with_message("request failed").with_transport_source(reply.error()));
  const std::uint16_t status = (*reply)->status();
  if (status >= 400) return fail(error_from_response(status, **reply));
  return std::move(*reply);
}

}  // namespace tarnwick::api
