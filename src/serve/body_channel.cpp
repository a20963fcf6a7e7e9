#include "serve/body_channel.hpp"

#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

namespace tarnwick::serve {

namespace detail {

struct ChannelState {
  std::mutex mutex;
  std::deque<StreamPiece> queue;  // Data pieces, possibly one Abort last
  std::size_t capacity = 16;
  // Bytes queued plus the last piece the front end took, which it holds
  // until it polls again; a piece past the budget is taken only alone.
  std::size_t byte_budget = std::numeric_limits<std::size_t>::max();
  std::size_t queued_bytes = 0;
  std::size_t taken_bytes = 0;
  bool sender_closed = false;
  bool receiver_gone = false;
  std::weak_ptr<Waker> receiver_waker;  // rung when a piece or the end arrives
  std::weak_ptr<Waker> room_waker;      // rung when a piece is taken
  std::condition_variable room;         // notified likewise, for threads
  std::function<bool()> still_wanted;
};

}  // namespace detail

namespace {

void ring(const std::weak_ptr<Waker>& weak) {
  if (auto waker = weak.lock()) waker->ring();
}

bool has_room(const detail::ChannelState& st, std::size_t bytes) {
  if (st.queue.size() >= st.capacity) return false;
  const std::size_t used = st.queued_bytes + st.taken_bytes;
  return used == 0 || (used < st.byte_budget && bytes <= st.byte_budget - used);
}

// Moves `piece` into the queue only when it is queued; waits for room on
// `lock` until `until` when given.
SendResult push(detail::ChannelState& st, std::string& piece, std::unique_lock<std::mutex>& lock,
                std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    if (st.receiver_gone || st.sender_closed) return SendResult::Closed;
    if (has_room(st, piece.size())) break;
    if (!until || st.room.wait_until(lock, *until) == std::cv_status::timeout) {
      if (has_room(st, piece.size()) && !st.receiver_gone && !st.sender_closed) break;
      return st.receiver_gone || st.sender_closed ? SendResult::Closed : SendResult::Full;
    }
  }
  st.queued_bytes += piece.size();
  st.queue.push_back(StreamPiece::bytes(std::move(piece)));
  const std::weak_ptr<Waker> receiver = st.receiver_waker;
  lock.unlock();
  ring(receiver);
  return SendResult::Queued;
}

SendResult push(detail::ChannelState& st, std::string& piece,
                std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  std::unique_lock lock(st.mutex);
  return push(st, piece, lock, until);
}

void room_made(detail::ChannelState& st, const std::weak_ptr<Waker>& room) {
  st.room.notify_all();
  ring(room);
}

// A data piece the caller no longer wants ends the body instead.
StreamPiece piece_or_end(const detail::ChannelState& st, StreamPiece piece) {
  if (piece.kind == StreamPiece::Kind::Data && st.still_wanted && !st.still_wanted()) return StreamPiece::end();
  return piece;
}

class ChannelBody final : public BodyStream {
 public:
  explicit ChannelBody(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  ~ChannelBody() override {
    std::weak_ptr<Waker> room;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->queue.clear();
      state_->queued_bytes = 0;
      state_->taken_bytes = 0;
      room = state_->room_waker;
    }
    room_made(*state_, room);
  }

  std::optional<StreamPiece> poll(const std::shared_ptr<Waker>& waker) override {
    detail::ChannelState& st = *state_;
    std::optional<StreamPiece> piece;
    std::weak_ptr<Waker> room;
    bool wake = false;
    {
      std::lock_guard lock(st.mutex);
      // Polling again means the front end is done with the last piece.
      wake = st.taken_bytes > 0;
      st.taken_bytes = 0;
      if (!st.queue.empty()) {
        piece = std::move(st.queue.front());
        st.queue.pop_front();
        if (piece->kind == StreamPiece::Kind::Data) {
          st.queued_bytes -= piece->data.size();
          st.taken_bytes = piece->data.size();
        }
        // A sender held back by a full channel is woken once half of it
        // has been taken, not for every piece: a fast producer then refills
        // in runs instead of waking once per piece.
        wake = st.queue.size() <= st.capacity / 2 && st.queued_bytes + st.taken_bytes <= st.byte_budget / 2;
      } else if (st.sender_closed) {
        piece = StreamPiece::end();
      } else {
        st.receiver_waker = waker;
      }
      if (wake) room = st.room_waker;
    }
    if (wake) room_made(st, room);
    if (!piece) return std::nullopt;
    return piece_or_end(st, std::move(*piece));
  }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace

StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SendResult StreamSender::try_send(std::string&& piece) {
  if (!state_) return SendResult::Closed;
  return push(*state_, piece);
}

SendResult StreamSender::send_for(std::string&& piece, std::chrono::steady_clock::duration most) {
  if (!state_) return SendResult::Closed;
  return push(*state_, piece, std::chrono::steady_clock::now() + most);
}

asio::awaitable<bool> StreamSender::send(std::string piece) {
  if (!state_) co_return false;
  std::shared_ptr<Waker> room;
  for (;;) {
    const SendResult sent = push(*state_, piece);
    if (sent == SendResult::Queued) co_return true;
    if (sent == SendResult::Closed) co_return false;
    if (!room) {
      room = std::make_shared<Waker>(co_await asio::this_coro::executor);
      {
        std::lock_guard lock(state_->mutex);
        state_->room_waker = room;
      }
      continue;  // a piece may have been taken before the waker was in place
    }
    co_await room->wait();
  }
}

void StreamSender::abort() {
  if (!state_) return;
  std::weak_ptr<Waker> receiver;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_closed && !state_->receiver_gone) state_->queue.push_back(StreamPiece::abort());
    state_->sender_closed = true;
    receiver = state_->receiver_waker;
  }
  ring(receiver);
}

void StreamSender::close() {
  if (!state_) return;
  std::weak_ptr<Waker> receiver;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_closed = true;
    receiver = state_->receiver_waker;
  }
  ring(receiver);
  state_->room.notify_all();
}

bool StreamSender::receiver_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

SendResult StreamSender::wait_room_for(std::size_t bytes, std::chrono::steady_clock::duration most) {
  if (!state_) return SendResult::Closed;
  detail::ChannelState& st = *state_;
  const auto until = std::chrono::steady_clock::now() + most;
  std::unique_lock lock(st.mutex);
  for (;;) {
    if (st.receiver_gone || st.sender_closed) return SendResult::Closed;
    if (has_room(st, bytes)) return SendResult::Queued;
    if (st.room.wait_until(lock, until) == std::cv_status::timeout) {
      if (st.receiver_gone || st.sender_closed) return SendResult::Closed;
      return has_room(st, bytes) ? SendResult::Queued : SendResult::Full;
    }
  }
}

BodyChannel make_body_channel(std::size_t capacity, std::function<bool()> still_wanted, std::size_t byte_budget) {
  auto state = std::make_shared<detail::ChannelState>();
  state->capacity = capacity == 0 ? 1 : capacity;
  state->byte_budget = byte_budget == 0 ? 1 : byte_budget;
  state->still_wanted = std::move(still_wanted);
  BodyChannel channel{StreamSender(state), std::make_unique<ChannelBody>(state)};
  return channel;
}

}  // namespace tarnwick::serve
