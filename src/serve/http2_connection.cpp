// The HTTP/2 front end: nghttp2's session API driven by one reader, one
// writer and the keep-alive pinger on the connection's strand, and one
// coroutine per request stream.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tcp_delivery.hpp"
#include "serve/ascii.hpp"
#include "serve/connection.hpp"
#include "serve/http2_reply.hpp"

namespace tarnwick::serve::detail {
using core::ErrorKind;
using core::Result;
using core::fail;

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHttp2MostWrittenAtOnce = 64 * 1024;
constexpr std::size_t kHttp2BodyPiece = 64 * 1024;
// A request body still arriving when its reply is done is read and dropped
// until the client has had the reply and the stream is reset (a reset that
// comes with the reply makes some clients drop the reply too), up to this
// much; then the stream is reset at once.
constexpr std::size_t kMostDiscarded = 1024 * 1024;

// One request stream and its reply, shared by the session callbacks and
// the stream's coroutine.
struct H2Stream {
  std::int32_t id = 0;
  // Its text is copied once from nghttp2, whose bytes last only for its
  // call, into the request's own store.
  Request request;
  bool started = false;     // the request went to the service
  std::optional<std::uint64_t> declared_length;
  // Request body.
  std::deque<std::string> body_in;
  bool body_ended = false;
  std::shared_ptr<Waker> body_waker;
  // Reply body: the piece being sent, and whether it is the last.
  std::string out;
  std::size_t out_sent = 0;
  bool out_eof = false;
  bool head_sent = false;  // the reply's HEADERS frame went out
  bool reset_ping_sent = false;   // before a reset: a PING that follows what was sent
  bool reset_ping_answered = false;
  // The reply went out whole while the client had not ended its request:
  // the stream is reset (NO_ERROR) once the client has answered a PING
  // sent after it, so that it has the whole reply first.
  bool reset_when_answered = false;
  std::shared_ptr<Waker> out_waker;
  bool closed = false;  // nghttp2 closed the stream
  bool discarding = false;  // the request is over; what still comes is dropped
  std::size_t discarded = 0;
  // Whose turn it is, for the connection's progress rule: the server's
  // while the handler works (not waiting for body bytes) or the streamed
  // reply has nothing ready; the client's otherwise.
  bool handling = false;   // its handler runs
  bool replied = false;    // the handler has given its reply
  bool reading = false;    // the handler waits for body bytes
  bool producing = false;  // the reply's body has nothing ready yet
  bool server_turn() const { return (handling && !replied && !reading) || producing; }
  // On a keyless connection, when the reply must have gone out whole,
  // counted from the request's first header frame.
  TimePoint reply_due = TimePoint::max();
  bool reply_sent = false;  // its last frame went out
};

template <class Stream>
class Http2Connection {
 public:
  Http2Connection(Stream& stream, beast::flat_buffer& buffer, const ServeContext& context, ConnectionControl& control)
      : stream_(stream), tcp_(beast::get_lowest_layer(stream)), buffer_(buffer), context_(context), control_(control) {}
  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> run();

 private:
  class Source;

  bool start_session();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> pinger();
  asio::awaitable<void> idler();
  bool busy() const { return !streams_.empty() || handlers_ > 0; }
  bool client_holds_up() const;
  TimePoint keyless_reply_due() const;
  bool peer_acknowledges(const std::optional<platform::TcpDelivery>& before) const;
  asio::awaitable<void> handle(std::shared_ptr<H2Stream> stream);
  asio::awaitable<void> send_stream(const std::shared_ptr<H2Stream>& stream, std::unique_ptr<BodyStream> body);
  void submit_reply(H2Stream& stream, const Response& response, std::optional<std::size_t> length, bool with_body);
  void discard_rest(H2Stream& stream);
  void discard(H2Stream& stream, std::size_t length);
  void start_graceful();
  void end_all_streams();
  bool open(const H2Stream& stream) const { return !closed_ && !stream.closed; }
  std::shared_ptr<H2Stream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // The same without a count of its own, for a callback that keeps none.
  H2Stream* stream_at(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Session callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self);
  static ssize_t read_reply(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void* self);
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head, std::size_t length,
                       nghttp2_data_source* source, void* self);

  Stream& stream_;
  beast::tcp_stream& tcp_;
  beast::flat_buffer& buffer_;
  const ServeContext& context_;
  ConnectionControl& control_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::shared_ptr<Waker> write_waker_;
  std::string out_;  // what the writer writes next
  std::shared_ptr<Waker> handlers_waker_;
  std::shared_ptr<Waker> ping_waker_;
  std::size_t handlers_ = 0;
  bool closed_ = false;
  bool going_away_ = false;
  bool ping_answered_ = false;
  // When the last stream ended (or the connection began).
  TimePoint idle_since_{};
  // When the client last moved a stream on: request bytes received or
  // reply bytes taken (or the connection began). Pings and window updates
  // that let nothing through do not count.
  TimePoint progress_at_{};
  bool received_progress_ = false;  // since the last read's end
  bool sent_progress_ = false;      // in what the writer has in hand
};

// The body of one request stream. Window credit goes back to the client
// only as the service takes the bytes: an unread body holds at most one
// stream window.
template <class Stream>
class Http2Connection<Stream>::Source final : public BodySource {
 public:
  Source(Http2Connection* connection, std::shared_ptr<H2Stream> stream)
      : connection_(connection), stream_(std::move(stream)) {}
  // The request is over: the body is no longer read.
  void detach() { connection_ = nullptr; }

  asio::awaitable<Result<std::string>> read() override {
    for (;;) {
      if (auto ready = try_read()) co_return std::move(*ready);
      struct Reading {
        H2Stream& s;
        explicit Reading(H2Stream& stream) : s(stream) { s.reading = true; }
        ~Reading() { s.reading = false; }
      } reading(*stream_);
      co_await stream_->body_waker->wait();
    }
  }
  std::optional<Result<std::string>> try_read() override {
    if (!connection_) return fail(ErrorKind::Io, "the request is over");
    H2Stream& s = *stream_;
    if (!s.body_in.empty()) {
      std::string piece = std::move(s.body_in.front());
      s.body_in.pop_front();
      while (!s.body_in.empty() && piece.size() + s.body_in.front().size() <= kHttp2BodyPiece) {
        piece += s.body_in.front();
        s.body_in.pop_front();
      }
      if (connection_->open(s)) {
        nghttp2_session_consume_stream(connection_->session_, s.id, piece.size());
        connection_->write_waker_->ring();
      }
      return piece;
    }
    if (s.body_ended) return std::string();
    if (!connection_->open(s)) return fail(ErrorKind::Io, "the request stream was closed");
    return std::nullopt;
  }
  std::optional<std::uint64_t> declared_length() const override { return stream_->declared_length; }
  bool finished() const override { return stream_->body_ended && stream_->body_in.empty(); }

 private:
  Http2Connection* connection_;
  std::shared_ptr<H2Stream> stream_;
};

template <class Stream>
bool Http2Connection<Stream>::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &send_data);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, context_.settings.http2_max_concurrent_streams}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

template <class Stream>
int Http2Connection<Stream>::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>();
  s->id = frame->hd.stream_id;
  // Room for a usual header block's fields at once.
  s->request.headers.reserve(8);
  s->request.version = HttpVersion::Http2;
  s->request.connection = self->context_.info;
  s->body_waker = std::make_shared<Waker>(self->executor_);
  s->out_waker = std::make_shared<Waker>(self->executor_);
  if (!self->context_.info.user())
    s->reply_due = std::chrono::steady_clock::now() + self->context_.settings.keyless_reply_time;
  self->streams_[s->id] = std::move(s);
  self->received_progress_ = true;
  return 0;
}

template <class Stream>
int Http2Connection<Stream>::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                                       std::uint8_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  H2Stream* s = self->stream_at(frame->hd.stream_id);
  if (!s || s->started) return 0;  // trailers are not kept
  const std::string_view n(reinterpret_cast<const char*>(name), name_length);
  const std::string_view v(reinterpret_cast<const char*>(value), value_length);
  Request& r = s->request;
  if (n == ":method") {
    r.method = r.own(v);
  } else if (n == ":path") {
    r.target = r.own(v);
  } else if (n == ":authority") {
    r.authority = r.own(v);
  } else if (!n.empty() && n.front() != ':') {
    if (n == "content-length") {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec == std::errc() && end == v.data() + v.size()) s->declared_length = length;
    }
    r.headers.add(n, v);
  }
  return 0;
}

template <class Stream>
int Http2Connection<Stream>::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto s = self->find(frame->hd.stream_id);
      if (!s) return 0;
      if (end_stream) {
        s->body_ended = true;
        s->body_waker->ring();
      }
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->started) {
        s->started = true;
        s->handling = true;
        ++self->handlers_;
        // The completion runs on the strand, like everything here.
        asio::co_spawn(self->executor_, self->handle(s), [self, s](std::exception_ptr) {
          s->handling = false;
          --self->handlers_;
          if (!self->busy()) self->idle_since_ = std::chrono::steady_clock::now();
          self->handlers_waker_->ring();
          self->write_waker_->ring();
        });
      }
      return 0;
    }
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        self->ping_answered_ = true;
        if (self->ping_waker_) self->ping_waker_->ring();
        std::int32_t id = 0;
        std::memcpy(&id, frame->ping.opaque_data, sizeof id);
        if (auto s = id > 0 ? self->find(id) : nullptr) {
          s->reset_ping_answered = true;
          s->out_waker->ring();
          if (s->reset_when_answered) {
            s->reset_when_answered = false;
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
            self->write_waker_->ring();
          }
        }
      }
      return 0;
    default:
      return 0;
  }
}

template <class Stream>
int Http2Connection<Stream>::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  const bool headers = frame->hd.type == NGHTTP2_HEADERS;
  if (!headers && frame->hd.type != NGHTTP2_DATA) return 0;
  if (headers || frame->hd.length > 0) self->sent_progress_ = true;
  auto s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  if (headers) {
    s->head_sent = true;
    s->out_waker->ring();
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->reply_sent = true;
  // The reply is complete while the request is not (RFC 9113 §8.1): the
  // rest of the request is not wanted, and the stream ends with a reset
  // once the client has had the reply.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !s->body_ended && !s->reset_ping_sent) {
    s->reset_ping_sent = true;
    s->reset_when_answered = true;
    std::uint8_t opaque[8] = {};
    std::memcpy(opaque, &s->id, sizeof s->id);
    nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque);
  }
  return 0;
}

template <class Stream>
int Http2Connection<Stream>::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                           const std::uint8_t* data, std::size_t length, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  // The connection's window opens again at once, so that one unread
  // stream never stalls the others; each stream's own window waits for
  // its reader.
  nghttp2_session_consume_connection(session, length);
  H2Stream* s = self->stream_at(id);
  if (!s) return 0;
  if (length > 0) self->received_progress_ = true;
  if (s->discarding) {
    self->discard(*s, length);
    return 0;
  }
  s->body_in.emplace_back(reinterpret_cast<const char*>(data), length);
  s->body_waker->ring();
  return 0;
}

template <class Stream>
void Http2Connection<Stream>::discard(H2Stream& s, std::size_t length) {
  s.discarded += length;
  if (s.discarded > kMostDiscarded) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  } else if (length > 0) {
    nghttp2_session_consume_stream(session_, s.id, length);
  }
  write_waker_->ring();
}

template <class Stream>
void Http2Connection<Stream>::discard_rest(H2Stream& s) {
  if (s.body_ended || !open(s)) return;
  s.discarding = true;
  std::size_t pending = 0;
  for (const std::string& piece : s.body_in) pending += piece.size();
  s.body_in.clear();
  discard(s, pending);
}

template <class Stream>
int Http2Connection<Stream>::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  H2Stream& s = *it->second;
  s.closed = true;
  s.request.client->set();
  s.body_waker->ring();
  s.out_waker->ring();
  self->streams_.erase(it);
  if (!self->busy()) self->idle_since_ = std::chrono::steady_clock::now();
  self->write_waker_->ring();
  return 0;
}

// How much of the reply body the next DATA frame takes; send_data writes
// it, straight from the body into the writer's buffer.
template <class Stream>
ssize_t Http2Connection<Stream>::read_reply(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  const std::size_t left = s->out.size() - s->out_sent;
  if (left == 0) {
    if (s->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->out_waker->ring();
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(left, length);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == left && s->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

template <class Stream>
int Http2Connection<Stream>::send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head,
                                       std::size_t length, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto* s = static_cast<H2Stream*>(source->ptr);
  std::string& out = self->out_;
  out.append(reinterpret_cast<const char*>(head), 9);
  const std::size_t padding = frame->data.padlen;
  if (padding > 0) out += static_cast<char>(padding - 1);
  out.append(s->out, s->out_sent, length);
  if (padding > 1) out.append(padding - 1, '\0');
  s->out_sent += length;
  if (s->out_sent == s->out.size()) {
    s->out.clear();
    s->out_sent = 0;
    if (!s->out_eof) s->out_waker->ring();  // room for the next piece
  }
  return 0;
}

template <class Stream>
void Http2Connection<Stream>::submit_reply(H2Stream& s, const Response& response, std::optional<std::size_t> length,
                                           bool with_body) {
  const Http2ReplyHead head(response, length);
  if (!with_body) {
    nghttp2_submit_response(session_, s.id, head.fields(), head.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &s;
  provider.read_callback = &read_reply;
  nghttp2_submit_response(session_, s.id, head.fields(), head.size(), &provider);
}

template <class Stream>
asio::awaitable<void> Http2Connection<Stream>::send_stream(const std::shared_ptr<H2Stream>& stream,
                                                           std::unique_ptr<BodyStream> body) {
  H2Stream& s = *stream;
  auto waker = s.out_waker;
  s.request.client->watch(waker);
  bool aborting = false;
  for (;;) {
    if (!open(s)) co_return;
    if (!s.out.empty()) {  // the last piece is still going out
      co_await waker->wait();
      continue;
    }
    // A reset submitted before the reply's HEADERS frame has gone out would
    // drop that frame, and one that reaches the client together with it
    // makes some clients drop what they have of the stream: the client
    // would see no status at all. So the reset waits for the answer to a
    // PING sent after the rest (for at most the ping timeout).
    if (aborting && !s.head_sent) {
      co_await waker->wait();
      continue;
    }
    if (aborting && !s.reset_ping_sent) {
      s.reset_ping_sent = true;
      std::uint8_t opaque[8] = {};
      std::memcpy(opaque, &s.id, sizeof s.id);
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque);
      write_waker_->ring();
      auto answered = [&]() -> asio::awaitable<void> {
        while (open(s) && !s.reset_ping_answered) co_await waker->wait();
      };
      co_await within(answered(), context_.settings.http2_ping_timeout);
      continue;
    }
    if (aborting) {  // after what came before it
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      write_waker_->ring();
      co_return;
    }
    Pulled pulled = pull_ready(*body, waker, kHttp2MostWrittenAtOnce);
    if (!pulled.ready) {
      s.producing = true;
      co_await waker->wait();
      s.producing = false;
      continue;
    }
    if (!pulled.data.empty()) {
      s.out = std::move(pulled.data);
      s.out_sent = 0;
    }
    s.out_eof = pulled.end == StreamPiece::Kind::End;
    aborting = pulled.end == StreamPiece::Kind::Abort;
    if (!s.out.empty() || s.out_eof) {
      nghttp2_session_resume_data(session_, s.id);
      write_waker_->ring();
    }
    if (s.out_eof) co_return;
  }
}

template <class Stream>
asio::awaitable<void> Http2Connection<Stream>::handle(std::shared_ptr<H2Stream> stream) {
  H2Stream& s = *stream;
  // The stream's request is the service's, read in place.
  Request& request = s.request;
  split_target(request);
  const bool head = request.is_head();
  auto source = std::make_shared<Source>(this, stream);
  request.body.renew(source);
  // The body's source holds the stream, whose request holds the body: the
  // request lets go of it as soon as the service has replied (or this
  // coroutine is dropped), and the stream is freed once it has closed.
  struct ReleaseBody {
    Request& request;
    ~ReleaseBody() { request.body.renew(nullptr); }
  };
  std::optional<ReleaseBody> release_body(std::in_place, request);
  // Host fields that could name another authority than the one the guards
  // decide on make the request malformed, as two Host fields do on HTTP/1.1.
  const std::optional<std::string_view> host = request.headers.find("host");
  const bool ambiguous_host =
      request.headers.count("host") > 1 ||
      (host && request.authority && !request.authority->empty() &&
       !equals_ignoring_ascii_case(*host, *request.authority));
  Response response;
  if (ambiguous_host) {
    response.status = 400;
  } else {
    response = co_await call_service(*context_.service, request);
  }
  s.replied = true;
  source->detach();
  source.reset();
  release_body.reset();
  discard_rest(s);
  if (!open(s)) co_return;
  const bool with_body = !head && !status_has_no_body(response.status);
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    const std::size_t length = bytes->size();
    s.out = std::move(*bytes);
    s.out_eof = true;
    submit_reply(s, response, length, with_body && length > 0);
    write_waker_->ring();
    co_return;
  }
  submit_reply(s, response, std::nullopt, with_body);
  write_waker_->ring();
  if (!with_body) co_return;  // the stream is dropped unread
  co_await send_stream(stream, std::move(std::get<std::unique_ptr<BodyStream>>(response.body)));
}

template <class Stream>
asio::awaitable<void> Http2Connection<Stream>::reader() {
  // What came with the protocol check goes first.
  {
    const auto pending = buffer_.data();
    const auto rv = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(pending.data()), pending.size());
    buffer_.consume(buffer_.size());
    write_waker_->ring();
    if (rv < 0) co_return;
  }
  std::array<std::uint8_t, 16384> chunk;
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto rv = nghttp2_session_mem_recv(session_, chunk.data(), n);
    if (received_progress_) {
      received_progress_ = false;
      progress_at_ = std::chrono::steady_clock::now();
    }
    write_waker_->ring();
    if (rv < 0) co_return;
  }
}

template <class Stream>
asio::awaitable<void> Http2Connection<Stream>::writer() {
  std::string& out = out_;
  for (;;) {
    out.clear();
    // send_data appends a DATA frame here too, inside the call.
    while (out.size() < kHttp2MostWrittenAtOnce) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      const bool progress = std::exchange(sent_progress_, false);
      const boost::system::error_code ec = co_await write_all(stream_, asio::const_buffer(out.data(), out.size()));
      if (ec) co_return;
      if (progress) progress_at_ = std::chrono::steady_clock::now();
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    if (going_away_ && streams_.empty() && handlers_ == 0) co_return;
    co_await write_waker_->wait();
  }
}

template <class Stream>
asio::awaitable<void> Http2Connection<Stream>::pinger() {
  if (!context_.settings.http2_ping_interval) co_await forever();
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(*context_.settings.http2_ping_interval);
    co_await timer.async_wait(asio::use_awaitable);
    ping_answered_ = false;
    ping_waker_ = std::make_shared<Waker>(executor_);
    std::optional<platform::TcpDelivery> before;
    if (auto delivery = platform::tcp_delivery(tcp_.socket().native_handle())) before = *delivery;
    if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return;
    write_waker_->ring();
    auto answer = [this]() -> asio::awaitable<void> {
      while (!ping_answered_) co_await ping_waker_->wait();
    };
    const bool answered = co_await within(answer(), context_.settings.http2_ping_timeout);
    if (answered) continue;
    // A user's reader may have stopped with the PING unread behind a
    // stream it has not taken: the peer is gone only when its TCP has
    // stopped answering too.
    if (!context_.info.user() || !busy() || !peer_acknowledges(before)) co_return;  // end the connection
  }
}

// Whether every stream waits for the client: none has a handler at work
// or a reply whose body has nothing ready (a quiet tail waits for the
// server), and no handler of a stream already closed is still unwinding.
template <class Stream>
bool Http2Connection<Stream>::client_holds_up() const {
  std::size_t handling = 0;
  for (const auto& [id, s] : streams_) {
    if (s->server_turn()) return false;
    if (s->handling) ++handling;
  }
  return handling == handlers_;
}

// When the first reply of a keyless connection that is still under way
// must have gone out whole.
template <class Stream>
TimePoint Http2Connection<Stream>::keyless_reply_due() const {
  TimePoint due = TimePoint::max();
  for (const auto& [id, s] : streams_) {
    if (!s->reply_sent) due = std::min(due, s->reply_due);
  }
  return due;
}

// Whether the peer's TCP has acknowledged bytes since `before`, or holds
// none unacknowledged: it is there, whatever its program reads.
template <class Stream>
bool Http2Connection<Stream>::peer_acknowledges(const std::optional<platform::TcpDelivery>& before) const {
  const auto now = platform::tcp_delivery(tcp_.socket().native_handle());
  if (!now || !before) return false;
  return now->acknowledged_bytes > before->acknowledged_bytes || now->unacknowledged_segments == 0;
}

// A connection with no open stream for the idle time is sent away, as an
// idle HTTP/1 connection is: answering pings alone does not hold a slot.
// One that is not a user is ended, whatever it answers to pings, when its
// streams all wait for a client that moves none of them on for the stall
// time, or when a reply has not gone out whole in its time.
template <class Stream>
asio::awaitable<void> Http2Connection<Stream>::idler() {
  // While the server has the turn the clock is held, looked at this often:
  // a stream that passes the turn to the client gets about the whole stall
  // time from then.
  constexpr Duration kServerTurnCheck = std::chrono::seconds(1);
  const Duration idle = context_.settings.http1_header_timeout;
  const Duration stall = context_.settings.http2_stall_timeout;
  asio::steady_timer timer(executor_);
  for (;;) {
    const TimePoint now = std::chrono::steady_clock::now();
    // Once a user, always one: the limits below are then left behind.
    const bool user = context_.info.user();
    const TimePoint due = user ? TimePoint::max() : keyless_reply_due();
    if (now >= due) break;
    TimePoint next;
    if (!busy()) {
      if (now >= idle_since_ + idle) {
        start_graceful();
        co_await forever();
      }
      // A stream may open meanwhile: its stall time cannot end before this.
      next = std::min(idle_since_ + idle, now + stall);
    } else if (user) {
      next = now + std::min(idle, stall);  // to see the streams end
    } else if (!client_holds_up()) {
      progress_at_ = std::max(progress_at_, now);
      next = now + std::min(kServerTurnCheck, stall);
    } else {
      if (now >= progress_at_ + stall) break;
      next = progress_at_ + stall;
    }
    // A request that comes meanwhile has at least the reply time.
    if (!user) next = std::min({next, due, now + context_.settings.keyless_reply_time});
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Stalled or out of time: a GOAWAY if the socket still takes it, then
  // the end.
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  write_waker_->ring();
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
}

template <class Stream>
void Http2Connection<Stream>::start_graceful() {
  if (going_away_ || closed_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  write_waker_->ring();
}

template <class Stream>
void Http2Connection<Stream>::end_all_streams() {
  closed_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->request.client->set();
    s->body_waker->ring();
    s->out_waker->ring();
  }
  streams_.clear();
}

template <class Stream>
asio::awaitable<void> Http2Connection<Stream>::run() {
  executor_ = co_await asio::this_coro::executor;
  write_waker_ = std::make_shared<Waker>(executor_);
  handlers_waker_ = std::make_shared<Waker>(executor_);
  idle_since_ = std::chrono::steady_clock::now();
  progress_at_ = idle_since_;
  if (!start_session()) co_return;
  {
    HookScope hooks(
        control_, [this] { start_graceful(); },
        [this] {
          end_all_streams();
          tcp_.close();
        });
    auto serving = reader() || writer() || pinger() || idler();
    co_await std::move(serving);
    end_all_streams();
    boost::system::error_code ignored;
    tcp_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp_.close();
  }
  // The stream coroutines use this object: they end first.
  while (handlers_ > 0) co_await handlers_waker_->wait();
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, beast::flat_buffer& buffer, const ServeContext& context,
                                  ConnectionControl& control) {
  Http2Connection<Stream> connection(stream, buffer, context, control);
  co_await connection.run();
}

template asio::awaitable<void> serve_http2<PlainStream>(PlainStream&, beast::flat_buffer&, const ServeContext&,
                                                       ConnectionControl&);
template asio::awaitable<void> serve_http2<TlsStream>(TlsStream&, beast::flat_buffer&, const ServeContext&,
                                                     ConnectionControl&);

}  // namespace tarnwick::serve::detail
