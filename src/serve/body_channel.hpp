// A streamed response body fed through a bounded channel: the producer (a
// coroutine, or a thread of the blocking pool) sends pieces, the front end
// pulls them as the client takes them. Tails use it with 16 pieces.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "serve/http_model.hpp"

namespace tarnwick::serve {

namespace detail {
struct ChannelState;
}

enum class SendResult : std::uint8_t {
  Queued,
  Full,    // try again later
  Closed,  // the body is gone (client left, body ended, or this end closed)
};

// The producing end. Thread-safe. Dropping it ends the body cleanly once the
// pieces already queued have been taken.
class StreamSender {
 public:
  StreamSender() = default;
  explicit StreamSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  StreamSender(StreamSender&&) noexcept = default;
  StreamSender& operator=(StreamSender&& other) noexcept;
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;
  ~StreamSender() { close(); }

  // Queues one piece without waiting. The piece is moved from only when it
  // is queued, so a caller may offer it again.
  SendResult try_send(std::string&& piece);
  // The same, but a full channel is waited on (by this thread) for at most
  // `most`: the wait ends as soon as the front end takes a piece or drops
  // the body. For producers on threads of their own.
  SendResult send_for(std::string&& piece, std::chrono::steady_clock::duration most);
  // Queues one piece, waiting on the calling coroutine's executor while the
  // channel is full; false when the body is gone.
  asio::awaitable<bool> send(std::string piece);
  // Waits, for at most `most`, until a piece of `bytes` would be queued
  // (Queued then, nothing queued yet): lets a producer hold off making a
  // large piece that the channel has no room for.
  SendResult wait_room_for(std::size_t bytes, std::chrono::steady_clock::duration most);
  // Ends the body as failed (StreamPiece::Abort) after the pieces queued so
  // far; may go one past the capacity. The channel is closed afterwards.
  void abort();
  // Ends the body cleanly after the pieces queued so far.
  void close();
  // Whether the front end has dropped the body (the client left, or it
  // ended): every later send fails.
  bool receiver_gone() const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

struct BodyChannel {
  StreamSender sender;
  std::unique_ptr<BodyStream> body;  // for Response::body
};

// A channel of at most `capacity` queued pieces. `still_wanted`, when given,
// is asked for each piece the front end takes: false drops that piece and
// ends the body cleanly (for a caller whose access was revoked). The pieces
// queued and the one the front end last took count against `byte_budget`
// together; a piece larger than what is left waits until the channel is
// empty and is then taken alone.
BodyChannel make_body_channel(std::size_t capacity = 16, std::function<bool()> still_wanted = {},
                              std::size_t byte_budget = std::numeric_limits<std::size_t>::max());

}  // namespace tarnwick::serve
