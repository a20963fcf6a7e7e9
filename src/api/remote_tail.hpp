// The tail streams of a server pool: JSON lines and framed Lite3, read as
// they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/http_client.hpp"
#include "api/message.hpp"
#include "api/message_line.hpp"
#include "api/remote_requests.hpp"
#include "core/error.hpp"
#include "core/tail.hpp"

namespace tarnwick::api {

// A JSON-lines tail reply, read line by line as it arrives.
class RemoteTail {
 public:
  explicit RemoteTail(std::unique_ptr<HttpReply> reply);
  // The next message; nothing once the body has ended or the tail closed.
  core::Result<std::optional<MessageWire>> next();
  // The same, as its line when that is already the record's written form
  // (a view valid until the next read), else as the record.
  core::Result<std::optional<std::variant<MessageLine, MessageWire>>> next_line_or_message();
  // Whether a whole line is already received, so the next read does not
  // wait for the server.
  bool line_ready() const;

 private:
  // The next line that is not blank, valid UTF-8; empty once the body has
  // ended or the tail closed.
  core::Result<std::string_view> next_line();
  // The message of a line that is not in the written form.
  core::Result<std::optional<MessageWire>> read_message(std::string_view line);
  core::Error close_with(core::Error error);

  std::unique_ptr<HttpReply> reply_;  // null once closed
  std::string pending_;               // bytes read past the last line
  std::size_t consumed_ = 0;          // of pending_, already handed out
};

struct RemoteLite3Frame {
  std::vector<std::uint8_t> payload;
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
};

// A framed Lite3 tail reply, read frame by frame.
class RemoteLite3Tail {
 public:
  explicit RemoteLite3Tail(std::unique_ptr<HttpReply> reply);
  core::Result<std::optional<RemoteLite3Frame>> next();

 private:
  std::unique_ptr<HttpReply> reply_;
};

// What a failure met while following a server says of the connection to
// it: nothing (the server's own answer, or what its stream held), or how it
// was lost. A stream that broke off may be asked for again from the next
// sequence number; what was read from it before stays good.
enum class ServerLoss : std::uint8_t {
  None,
  StreamClosed,  // a stream or a request was cut, reset or closed before the server answered in full
  Network,       // the route to the server failed: a timeout, an unreachable address
  Gone,          // a request found nothing listening at the server's address
};
ServerLoss server_loss_of(const core::Error& error);

core::Result<RemoteTail> remote_open_tail(const RemotePool& pool, core::TailOptions options);
core::Result<RemoteLite3Tail> remote_open_tail_lite3(const RemotePool& pool, core::TailOptions options);

}  // namespace tarnwick::api
