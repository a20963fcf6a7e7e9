/*
 * Sends a started request through its agent and sorts the outcome into a reply, a transport
 * failure or the error the server reports. The transport describes its failures only as text, so
 * phrases in that text choose the hint the user sees. The same text tests serve the tail code when
 * it decides how a connection was lost.
 */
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
  // The code is EIO whatever went wrong; the detail is carried by `text` alone.
  return Error(ErrorKind::Io).with_message(message).with_io_source(std::make_shared<IoCause>(EIO, std::move(text)));
}

namespace {

// "https://host:port": the server as a user names it.
std::string origin_text(Url url) {
  // An empty path may still serialize with a slash, which the loop below strips so that hints can
  // put a full stop or a quote right after the port.
  url.path.clear();
  url.query.reset();
  url.fragment.reset();
  std::string text = url.serialize();
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

bool is_connect_failure(std::string_view text) {
  return text.find("Failed to connect") != std::string_view::npos ||
         text.find("Couldn't connect") != std::string_view::npos;
}

bool is_certificate_failure(std::string_view text) { return text.find("certificate") != std::string_view::npos; }

Result<std::unique_ptr<HttpReply>> exchange(StartedRequest started) {
  // Taken before the send, which moves the request and its URL away.
  const std::string origin = origin_text(started.http.url);
  auto reply = started.agent->send(std::move(started.http));
  if (!reply) {
    std::string hint;
    if (is_connect_failure(reply.error())) {
      hint = "Nothing is listening at " + origin +
             ". Check that its server is running and that the address and port are right.";
    } else if (is_certificate_failure(reply.error())) {
      hint = "The server at " + origin + " did not show the certificate saved for it. Check the address, or run "
             "`tarnwick access connect " + origin + "` again if its owner replaced it.";
    } else {
      hint = "No reply from " + origin + ". Check that its server runs and the network route to it.";
    }
    return fail(Error(ErrorKind::Io).with_message(kNoReplyMessage).with_hint(hint).with_transport_source(reply.error()));
  }
  const std::uint16_t status = (*reply)->status();
  // Anything below 400, a redirect included, is handed back as a reply, so a caller that must
  // refuse redirects has to test for them itself.
  if (status >= 400) {
    Error error = error_from_response(status, **reply);
    // The key this request carried was refused.
    if (status == 401 && error.kind() == ErrorKind::Permission && !error.hint()) {
      // A hint that the error already has is kept.
      error.set_hint("The server no longer accepts this access key. Ask its owner for a new key, then run "
                     "`tarnwick access connect " + origin + "` again.");
    }
    return fail(std::move(error));
  }
  return std::move(*reply);
}

}  // namespace tarnwick::api
