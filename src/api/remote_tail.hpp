// The tail streams of a server pool: JSON lines and framed Lite3, read as
// they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "api/message.hpp"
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

 private:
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

core::Result<RemoteTail> remote_open_tail(const RemotePool& pool, core::TailOptions options);
core::Result<RemoteLite3Tail> remote_open_tail_lite3(const RemotePool& pool, core::TailOptions options);

}  // namespace tarnwick::api
