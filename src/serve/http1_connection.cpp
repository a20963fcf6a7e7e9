// The HTTP/1.1 front end (Beast's parser): one request at a time per
// connection, keep-alive and pipelining, bodies pulled by the service,
// replies written with their length or chunked. A reply is written into
// the connection's write buffer, which keeps its capacity from request to
// request; the replies to pipelined requests that have all arrived go out
// together, in one write, once the last of them is answered.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "serve/ascii.hpp"
#include "serve/connection.hpp"
#include "serve/http1_reply.hpp"
#include "serve/short_read.hpp"

namespace tarnwick::serve::detail {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kHttp1BodyPiece = 64 * 1024;
// A read takes what has arrived, into room for at least the first and at
// most the second.
constexpr std::size_t kLeastRead = 4096;
constexpr std::size_t kMostRead = 64 * 1024;
// While a reply is under way the connection reads ahead only this much of
// what follows (pipelined requests); beyond that it stops listening.
constexpr std::size_t kMostReadAhead = 64 * 1024;
constexpr std::size_t kHttp1MostWrittenAtOnce = 64 * 1024;
// Closing with unread input resets the connection, which can destroy the
// reply before the client reads it: the sending side is shut first and the
// rest of the input read and dropped, up to these limits. A client that
// keeps sending at loopback speed passes a small byte limit within a
// millisecond, before it has had the time to read the reply; the time limit
// is the one that matters, the byte limit only caps the work.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A body this small is copied into the write buffer behind its head (one
// contiguous write); a larger one is written from where it is.
constexpr std::size_t kMostCopiedBody = 16 * 1024;

// The whole reply to a request that is not HTTP.
std::string_view malformed_reply(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit)
    return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

// The whole reply to a request whose framing the server will not guess at,
// by its status: the connection ends after it.
std::string_view framing_reply(unsigned status) {
  if (status == 501) return "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

// Whether the fields of a parsed header frame one request beyond doubt:
// 0 when they do, else the status to refuse it with. A Transfer-Encoding
// that does not end in one "chunked" leaves the body's end unknown, and
// whatever the parser then took for its end would run as the next request;
// so does one beside a Content-Length, or on HTTP/1.0, which has no
// transfer codings. Any other coding is one this server does not implement.
// Two Host fields are refused too: the guards decide on the first. Where
// `host_required`, an HTTP/1.1 request without one is refused as well (RFC
// 9112 §3.2); the loopback listener leaves that to its guard, which answers
// it with a reply of its own.
unsigned framing_refusal(const RequestHeaders& fields, unsigned version, bool host_required) {
  const std::size_t hosts = fields.count("host");
  if (hosts > 1 || (hosts == 0 && host_required && version == 11)) return 400;
  std::vector<std::string_view> codings;
  bool coded = false;
  for (const RequestHeader& field : fields.fields()) {
    if (field.name != "transfer-encoding") continue;
    coded = true;
    std::string_view rest = field.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim_ows(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!coded) return 0;
  if (version != 11 || fields.count("content-length") > 0) return 400;
  if (codings.empty() || !equals_ignoring_ascii_case(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view coding : codings) {
    if (equals_ignoring_ascii_case(coding, "chunked")) return 400;  // chunked only once, and last
  }
  return codings.empty() ? 0 : 501;
}

// The connection's read buffer. A request's text is parsed in place here and
// stays where it is until the request is over (`pin` to `release`): a read
// made meanwhile never moves it. The unparsed rest moves down to just after
// the pinned text when the room past the end runs out, or to a new block
// when that leaves too little; a block that holds pinned text is kept until
// the release. A header straddles a few blocks at most, and once it is
// whole its body moves through the block it ends in, or the next one.
class ReadBuffer {
 public:
  // The bytes read and not yet parsed.
  const char* data() const { return block_.get() + in_; }
  std::size_t size() const { return out_ - in_; }
  asio::const_buffer readable() const { return {data(), size()}; }
  void consume(std::size_t n) { in_ += std::min(n, size()); }
  // Room for at least `least` and at most `most` bytes after the data.
  asio::mutable_buffer prepare(std::size_t least, std::size_t most) {
    if (capacity_ - out_ < least) make_room(least);
    return {block_.get() + out_, std::min(capacity_ - out_, most)};
  }
  void commit(std::size_t n) { out_ += n; }
  // What is parsed from here on stays in place until `release`...
  void pin() {
    pin_ = in_;
    pin_end_ = kNone;
  }
  // ... up to here (the end of the header): what follows may move.
  void pin_to_here() {
    if (pin_ != kNone) pin_end_ = in_;
  }
  void release() {
    pin_ = pin_end_ = kNone;
    retired_.clear();
  }
  // Whether `text` lies in the bytes read.
  bool holds(std::string_view text) const {
    return block_ && text.data() >= block_.get() && text.data() + text.size() <= block_.get() + out_;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kFirstBlock = 16 * 1024;

  void make_room(std::size_t least) {
    const std::size_t rest = size();
    // Where the pinned text of this block ends: nothing moves below it.
    const std::size_t pinned_end = pin_ == kNone ? 0 : pin_end_ != kNone ? pin_end_ : in_;
    const bool pinned_here = pin_ != kNone && pinned_end > pin_;
    const std::size_t floor = pinned_here ? pinned_end : 0;
    if (block_ && floor + rest + least <= capacity_) {
      if (rest > 0 && floor != in_) std::memmove(block_.get() + floor, data(), rest);
      in_ = floor;
      out_ = floor + rest;
      if (!pinned_here) follow_rest();
      return;
    }
    const std::size_t capacity = std::max({kFirstBlock, rest + least, pinned_here ? capacity_ : 2 * capacity_});
    auto block = std::make_unique_for_overwrite<char[]>(capacity);
    if (rest > 0) std::memcpy(block.get(), data(), rest);
    if (pinned_here) retired_.push_back(std::move(block_));
    block_ = std::move(block);
    capacity_ = capacity;
    in_ = 0;
    out_ = rest;
    follow_rest();
  }
  // The rest now starts the block: a header still being parsed goes on
  // from there, and a whole one has nothing here.
  void follow_rest() {
    if (pin_ == kNone) return;
    pin_ = 0;
    if (pin_end_ != kNone) pin_end_ = 0;
  }

  std::unique_ptr<char[]> block_;
  std::size_t capacity_ = 0;
  std::size_t in_ = 0;
  std::size_t out_ = 0;
  std::size_t pin_ = kNone;
  std::size_t pin_end_ = kNone;
  std::vector<std::unique_ptr<char[]>> retired_;
};

// Beast's tokenizer, with its limits and refusals, delivering the request
// line and fields as views of the read buffer (no fields container of its
// own between), and the body into the piece the reader gives it.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(const ReadBuffer& input) : input_(input) {}
  std::string_view method;
  std::string_view target;
  unsigned version = 11;
  RequestHeaders fields;  // names in lower case, in order received
  // Where the next body bytes go, and how many fit; null: none are wanted.
  char* body_data = nullptr;
  std::size_t body_size = 0;

 private:
  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text, int version_number,
                       boost::system::error_code& ec) override {
    method = std::string_view(method_text.data(), method_text.size());
    target = std::string_view(target_text.data(), target_text.size());
    version = static_cast<unsigned>(version_number);
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = http::error::bad_version;  // never called on a request parser
  }
  void on_field_impl(http::field, beast::string_view name_text, beast::string_view value_text,
                     boost::system::error_code& ec) override {
    ec = {};
    if (is_header_done()) return;  // a chunked body's trailer fields are not kept
    const std::string_view name(name_text.data(), name_text.size());
    const std::string_view value(value_text.data(), value_text.size());
    if (!input_.holds(name) || !input_.holds(value)) {
      // A folded value is unfolded in a buffer of the tokenizer's own.
      fields.add(ascii_lower(name), value);
      return;
    }
    // The buffer is the connection's: its names are lowered where they are.
    char* const text = const_cast<char*>(name.data());
    for (std::size_t i = 0; i < name.size(); ++i) text[i] = ascii_lower(text[i]);
    fields.add_borrowed(name, value);
  }
  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) override { ec = {}; }
  // As Beast's buffer body takes it: what fits, and need_buffer for the rest.
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    if (!body_data) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), body_size);
    std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n == body.size()) {
      ec = {};
    } else {
      ec = http::error::need_buffer;
    }
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  const ReadBuffer& input_;
};

Error transport_error(std::string_view message, const boost::system::error_code& ec) {
  return Error(ErrorKind::Io).with_message(message).with_transport_source(ec.message());
}

// One time limit of a connection on a single timer: the header read
// timeout, and a keyless request's time to its reply's end. Each start only
// moves the deadline; the timer is re-armed when it fires early, so a busy
// keep-alive connection arms it about once per limit rather than on every
// request. On expiry while started `expire` runs (it closes the socket,
// which ends the connection with no reply).
class DeadlineClock : public std::enable_shared_from_this<DeadlineClock> {
 public:
  DeadlineClock(const asio::any_io_executor& executor, std::function<void()> expire)
      : timer_(executor), expire_(std::move(expire)) {}

  void start(TimePoint deadline) {
    deadline_ = deadline;
    running_ = true;
    if (!armed_) arm();
  }
  void end() { running_ = false; }
  // The connection is over: nothing runs any more.
  void stop() {
    expire_ = nullptr;
    timer_.cancel();
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->fired(); });
  }
  void fired() {
    armed_ = false;
    if (!expire_ || !running_) return;  // the next start arms it again
    if (std::chrono::steady_clock::now() < deadline_) {
      arm();
      return;
    }
    running_ = false;
    expire_();
  }

  asio::steady_timer timer_;
  std::function<void()> expire_;
  TimePoint deadline_{};
  bool running_ = false;
  bool armed_ = false;
};

struct Answer;

template <class Stream>
class Http1Connection {
 public:
  Http1Connection(Stream& stream, beast::flat_buffer& buffer, const ServeContext& context, ConnectionControl& control)
      : stream_(stream), tcp_(beast::get_lowest_layer(stream)), context_(context), control_(control) {
    // What came before the protocol was known is the first request's start.
    if (buffer.size() > 0) {
      const auto room = buffer_.prepare(buffer.size(), buffer.size());
      std::memcpy(room.data(), buffer.data().data(), buffer.size());
      buffer_.commit(buffer.size());
      buffer.consume(buffer.size());
    }
  }

  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  asio::awaitable<void> run(TimePoint first_deadline);

 private:
  class Source;
  asio::awaitable<bool> serve_one();
  // Writes the service's answer to the request; whether the connection
  // goes on.
  asio::awaitable<bool> respond(Response& response, bool head, const std::shared_ptr<BodyState>& body,
                                bool keep_alive_wanted, const std::shared_ptr<ClientGone>& gone);
  asio::awaitable<void> watch(std::shared_ptr<ClientGone> gone);
  asio::awaitable<Result<std::string>> read_body();
  std::optional<Result<std::string>> read_buffered_body();
  std::string body_piece() const;
  asio::awaitable<bool> write(const std::vector<asio::const_buffer>& buffers);
  // Writes the held replies, then `buffers`; the failure, if any.
  asio::awaitable<boost::system::error_code> send(const std::vector<asio::const_buffer>& buffers);
  // Writes the held replies, then `more` when it is not empty.
  asio::awaitable<boost::system::error_code> send_held(asio::const_buffer more = {});
  // What send_held does, done now for as much as the socket takes: true
  // when nothing is left (or the write failed, in `ec`); else what is left
  // is in the write buffer and `more`.
  bool write_now(asio::const_buffer& more, boost::system::error_code& ec);
  // Whether the next request's header has arrived already: a reply can then
  // wait to go out with the next one's.
  bool next_request_waiting() const;
  asio::awaitable<bool> write_reply(Response& response, bool head, bool keep_alive, const std::shared_ptr<ClientGone>& gone);
  asio::awaitable<void> close(bool linger);
  asio::awaitable<boost::system::error_code> read_header(TimePoint deadline);
  // Gives the parser what the buffer holds; what it did not take stays.
  std::size_t parse(boost::system::error_code& ec);
  // Reads more into the buffer; the end of the input is told as Beast's
  // reads tell it (the parser's end, or end_of_stream before any byte).
  asio::awaitable<boost::system::error_code> read_more();
  // Parses what the buffer holds, reading more while the parser needs it.
  asio::awaitable<boost::system::error_code> read_some_parsed();
  // One read into the buffer's room: a plain connection reads from its
  // socket itself, with no composed operation of the stream's between, and
  // after a read that emptied the socket waits before it tries again.
  auto read_into_buffer() {
    const auto room = buffer_.prepare(kLeastRead, kMostRead);
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      return async_read_short(tcp_.socket(), room, asio::as_tuple(asio::use_awaitable));
    } else {
      return stream_.async_read_some(room, asio::as_tuple(asio::use_awaitable));
    }
  }
  // What a read brought: see read_more.
  boost::system::error_code arrived(boost::system::error_code ec, std::size_t n);
  // The request has been read whole.
  void request_arrived() { body_done_->ring(); }
  // A keyless request's time is over: the connection ends, unless it has
  // shown a credential meanwhile.
  void reply_time_over() {
    if (context_.info.user()) return;
    dead_ = true;
    if (gone_) gone_->set();
    boost::system::error_code ignored;
    tcp_.socket().close(ignored);
  }

  Stream& stream_;
  beast::tcp_stream& tcp_;
  ReadBuffer buffer_;
  const ServeContext& context_;
  ConnectionControl& control_;

  std::optional<RequestParser> parser_;
  unsigned version_ = 11;
  bool idle_ = false;  // waiting for a request that has not begun
  bool dead_ = false;  // the connection failed or the client left
  bool expects_continue_ = false;
  // The write buffer: the reply being written, after the whole replies
  // held back while pipelined requests are answered; every write sends it
  // first.
  std::string held_;
  // Raised when the client goes; one for the connection, which serves no
  // request after it.
  std::shared_ptr<ClientGone> gone_ = std::make_shared<ClientGone>();
  std::shared_ptr<Answer> answer_;
  std::uint64_t served_ = 0;  // requests served so far
  asio::any_io_executor executor_;  // the connection's
  std::shared_ptr<Waker> body_done_;
  std::shared_ptr<DeadlineClock> clock_;        // the header's
  std::shared_ptr<DeadlineClock> reply_clock_;  // a keyless request's
};

// The body of the current request, read through the connection's parser.
// The connection detaches it when the request is over: later reads fail.
template <class Stream>
class Http1Connection<Stream>::Source final : public BodySource {
 public:
  explicit Source(Http1Connection* connection) : connection_(connection) {
    declared_ = connection->parser_->content_length();
  }
  asio::awaitable<Result<std::string>> read() override {
    if (!connection_) co_return fail(ErrorKind::Io, "the request is over");
    auto piece = co_await connection_->read_body();
    co_return piece;
  }
  std::optional<Result<std::string>> try_read() override {
    if (!connection_) return fail(ErrorKind::Io, "the request is over");
    return connection_->read_buffered_body();
  }
  std::optional<std::uint64_t> declared_length() const override {
    if (declared_) return static_cast<std::uint64_t>(*declared_);
    return std::nullopt;
  }
  bool finished() const override { return finished_ || (connection_ && connection_->parser_->is_done()); }
  void detach() {
    finished_ = finished();
    connection_ = nullptr;
  }

 private:
  Http1Connection* connection_;
  boost::optional<std::uint64_t> declared_;
  bool finished_ = false;
};

// A buffer for the next piece of body: as much as is left of a declared
// length, up to one piece.
template <class Stream>
std::string Http1Connection<Stream>::body_piece() const {
  std::size_t size = kHttp1BodyPiece;
  if (auto remaining = parser_->content_length_remaining()) size = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, size));
  return std::string(size == 0 ? 1 : size, '\0');
}

// The body bytes that came with the header (or an earlier read), parsed as
// read_body would parse them; nothing when a read is needed first.
template <class Stream>
std::optional<Result<std::string>> Http1Connection<Stream>::read_buffered_body() {
  auto& parser = *parser_;
  if (parser.is_done()) return std::string();
  if (expects_continue_ || buffer_.size() == 0) return std::nullopt;
  std::string piece = body_piece();
  parser.body_data = piece.data();
  parser.body_size = piece.size();
  boost::system::error_code ec;
  parse(ec);
  if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
  if (ec) {
    dead_ = true;
    return std::unexpected(transport_error("failed to read the request body", ec));
  }
  const std::size_t got = piece.size() - parser.body_size;
  parser.body_data = nullptr;
  if (parser.is_done()) request_arrived();
  if (got > 0) {
    piece.resize(got);
    return piece;
  }
  if (parser.is_done()) return std::string();
  return std::nullopt;
}

template <class Stream>
asio::awaitable<Result<std::string>> Http1Connection<Stream>::read_body() {
  auto& parser = *parser_;
  if (parser.is_done()) co_return std::string();
  if (expects_continue_) {
    // The client waits for this before it sends the body; it is sent only
    // once the body is wanted.
    expects_continue_ = false;
    const std::vector<asio::const_buffer> buffers{asio::buffer(kContinue.data(), kContinue.size())};
    const boost::system::error_code ec = co_await send(buffers);
    if (ec) co_return std::unexpected(transport_error("failed to read the request body", ec));
  } else if (!held_.empty()) {
    // The rest may come only once the client has its replies.
    const boost::system::error_code ec = co_await send_held();
    if (ec) co_return std::unexpected(transport_error("failed to read the request body", ec));
  }
  std::string piece = body_piece();
  for (;;) {
    parser.body_data = piece.data();
    parser.body_size = piece.size();
    boost::system::error_code ec = co_await read_some_parsed();
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - parser.body_size;
    parser.body_data = nullptr;
    if (ec) {
      // A read cut short by a time limit leaves the client able to take
      // the reply (the body is refused, so the connection ends after it).
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) dead_ = true;
      co_return std::unexpected(transport_error("failed to read the request body", ec));
    }
    if (parser.is_done()) request_arrived();
    if (got > 0) {
      piece.resize(got);
      co_return piece;
    }
    if (parser.is_done()) co_return std::string();
  }
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::watch(std::shared_ptr<ClientGone> gone) {
  // Only a connection whose request has been read whole can be listened
  // to: until then the bytes are the body's.
  for (;;) {
    if (!parser_->is_done()) {
      co_await body_done_->wait();
      continue;
    }
    if (buffer_.size() >= kMostReadAhead) co_await forever();
    // The reply may be done while a read brought the next request: starting
    // another read then would only throw the cancellation at this coroutine.
    const auto before = co_await asio::this_coro::cancellation_state;
    if (before.cancelled() != asio::cancellation_type::none) co_return;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096, 4096), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelled because the reply is done: nothing happened to the client,
      // unless the read had already taken the client's end: a later read
      // may wait for it in vain (until the header timeout), so end here.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        if (ec != asio::error::operation_aborted) dead_ = true;
        co_return;
      }
      dead_ = true;
      gone->set();
      co_await forever();
    }
    buffer_.commit(n);
  }
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::write(const std::vector<asio::const_buffer>& buffers) {
  const boost::system::error_code ec = co_await send(buffers);
  co_return !ec;
}

template <class Stream>
asio::awaitable<boost::system::error_code> Http1Connection<Stream>::send(const std::vector<asio::const_buffer>& buffers) {
  boost::system::error_code ec;
  if (held_.empty()) {
    ec = co_await write_all(stream_, buffers);
  } else {
    std::vector<asio::const_buffer> all{asio::buffer(held_)};
    all.insert(all.end(), buffers.begin(), buffers.end());
    ec = co_await write_all(stream_, all);
    held_.clear();
  }
  if (ec) dead_ = true;
  co_return ec;
}

template <class Stream>
asio::awaitable<boost::system::error_code> Http1Connection<Stream>::send_held(asio::const_buffer more) {
  boost::system::error_code ec;
  if (more.size() == 0) {
    if (!held_.empty()) ec = co_await write_all(stream_, asio::buffer(held_));
  } else {
    const std::array<asio::const_buffer, 2> both{asio::buffer(held_), more};
    ec = co_await write_all(stream_, both);
  }
  held_.clear();
  if (ec) dead_ = true;
  co_return ec;
}

template <class Stream>
bool Http1Connection<Stream>::write_now(asio::const_buffer& more, boost::system::error_code& ec) {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    const std::array<asio::const_buffer, 2> both{asio::buffer(held_), more};
    const std::size_t n = tcp_.socket().write_some(both, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return false;
    }
    if (ec) {
      held_.clear();
      dead_ = true;
      return true;
    }
    if (n < held_.size()) {
      held_.erase(0, n);
      return false;
    }
    more += n - held_.size();
    held_.clear();
    return more.size() == 0;
  } else {
    return false;
  }
}

template <class Stream>
bool Http1Connection<Stream>::next_request_waiting() const {
  const std::string_view bytes(buffer_.data(), buffer_.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::write_reply(Response& response, bool head, bool keep_alive,
                                                           const std::shared_ptr<ClientGone>& gone) {
  const bool bodiless = status_has_no_body(response.status);
  const bool http10 = version_ == 10;
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    append_http1_head(held_, response, http10, keep_alive, bodiless ? Http1Framing::None : Http1Framing::Length,
                      bytes->size());
    const std::size_t body_size = !head && !bodiless ? bytes->size() : 0;
    if (keep_alive && !dead_ && next_request_waiting() && held_.size() + body_size <= kHttp1MostWrittenAtOnce) {
      held_.append(bytes->data(), body_size);
      co_return true;
    }
    asio::const_buffer more;
    if (body_size <= kMostCopiedBody) {
      held_.append(bytes->data(), body_size);
    } else {
      more = asio::buffer(bytes->data(), body_size);
    }
    // Most replies leave in one write made here, with no coroutine of the
    // writer's own.
    boost::system::error_code ec;
    if (!write_now(more, ec)) ec = co_await send_held(more);
    co_return !ec && keep_alive;
  }

  // A stream: chunked on HTTP/1.1; HTTP/1.0 knows no chunks, so its body
  // runs to the end of the connection.
  const bool chunked = version_ == 11;
  if (!chunked) keep_alive = false;
  std::unique_ptr<BodyStream> body = std::move(std::get<std::unique_ptr<BodyStream>>(response.body));
  append_http1_head(held_, response, !chunked, keep_alive,
                    chunked && !bodiless ? Http1Framing::Chunked : Http1Framing::None);
  if (co_await send_held()) co_return false;
  if (head || bodiless) co_return keep_alive;

  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  gone->watch(waker);
  for (;;) {
    if (gone->gone()) co_return false;
    Pulled pulled = pull_ready(*body, waker, kHttp1MostWrittenAtOnce);
    if (!pulled.ready) {
      co_await waker->wait();
      continue;
    }
    const bool ended = pulled.end == StreamPiece::Kind::End;
    std::string size_line;
    std::vector<asio::const_buffer> buffers;
    if (!pulled.data.empty() && chunked) {
      append_chunk_size(size_line, pulled.data.size());
      buffers = {asio::buffer(size_line), asio::buffer(pulled.data), asio::buffer(kCrLf.data(), kCrLf.size())};
    } else if (!pulled.data.empty()) {
      buffers = {asio::buffer(pulled.data)};
    }
    // A failed body gets no last chunk: the client sees the cut.
    if (ended && chunked) buffers.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
    if (!buffers.empty()) {
      const bool written = co_await write(buffers);
      if (!written) co_return false;
    }
    if (pulled.end) co_return ended && chunked && keep_alive;
  }
}

// Wakes the connection's one waiter on the connection's own executor (the
// answer is made there too): a timer that never expires, cancelled to wake
// it, costs no lock and no allocation when nobody waits.
class LocalSignal {
 public:
  explicit LocalSignal(const asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  void notify() {
    set_ = true;
    timer_.cancel();
  }
  // Unset again, for the next request.
  void reset() {
    set_ = false;
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  bool set() const { return set_; }
  asio::awaitable<void> wait() {
    while (!set_) {
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled: woken
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// The request being served and the service's answer to it. One a
// connection, used again by every request. The service is awaited in the
// connection's own coroutine; a step queued before the call finds out
// whether it had to wait: that step runs only once the thread is free, so
// if the service is still at work then, it starts the watch on the client.
struct Answer {
  explicit Answer(const asio::any_io_executor& executor) : watch_done(executor) {}
  Request request;
  std::optional<Response> response;  // none when even the failure reply failed
  std::uint64_t serving = 0;         // the request whose service runs, 0: none
  bool watching = false;
  bool open = true;  // the connection is there (the queued step may outlive it)
  asio::cancellation_signal stop_watch;
  LocalSignal watch_done;
};

template <class Stream>
Http1Connection<Stream>::~Http1Connection() {
  if (answer_) answer_->open = false;
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::respond(Response& response, bool head,
                                                       const std::shared_ptr<BodyState>& body, bool keep_alive_wanted,
                                                       const std::shared_ptr<ClientGone>& gone) {
  // A request whose body was not read to its end leaves bytes that are
  // not a request: the connection ends with this reply.
  const bool keep_alive = keep_alive_wanted && !control_.graceful() && !dead_ && parser_->is_done() &&
                          !body->refused && !gone->gone();
  if (!response.streamed()) {
    const bool kept = co_await write_reply(response, head, keep_alive, gone);
    co_return kept;
  }
  // A stream may run for as long as the client stays: it is watched.
  auto streaming = write_reply(response, head, keep_alive, gone) || watch(gone);
  auto outcome = co_await std::move(streaming);
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::serve_one() {
  RequestParser& parsed = *parser_;
  version_ = parsed.version == 10 ? 10 : 11;
  // The connection's answer, made afresh unless the last request's is free.
  const auto executor = co_await asio::this_coro::executor;
  if (!answer_) {
    answer_ = std::make_shared<Answer>(executor);
    answer_->request.connection = context_.info;
    answer_->request.client = gone_;
  } else {
    answer_->response.reset();
  }
  Answer& answer = *answer_;
  Request& request = answer.request;
  request.method = parsed.method;
  request.target = parsed.target;
  request.path = {};
  request.query.reset();
  request.authority.reset();
  request.version = version_ == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  request.headers = std::move(parsed.fields);
  request.owned.clear();
  // A request with no body to come needs no source to read one from.
  std::shared_ptr<Source> source;
  if (!parser_->is_done()) source = std::make_shared<Source>(this);
  request.body.renew(source);
  split_target(request);
  // A keyless request's reply goes out whole within its time, or the
  // connection ends: nothing the client does can stretch it.
  if (!context_.info.user())
    reply_clock_->start(std::chrono::steady_clock::now() + context_.settings.keyless_reply_time);
  expects_continue_ = false;
  if (version_ == 11 && !parser_->is_done()) {
    const auto expect = request.headers.find("expect");
    expects_continue_ = expect && equals_ignoring_ascii_case(*expect, "100-continue");
  }
  if (parser_->is_done()) request_arrived();
  auto body = request.body.state();
  const bool keep_alive_wanted = parsed.keep_alive();

  // Held replies wait only for body-less requests, whose answers come at
  // once; a request with a body may wait for a writer or a tool.
  if (!held_.empty() && (parser_->chunked() || parser_->content_length().value_or(0) > 0)) {
    if (co_await send_held()) co_return false;
  }
  const std::shared_ptr<ClientGone>& gone = gone_;
  const bool head = request.is_head();
  // Most answers are made at once, within this step, and are written with
  // no watch on the client, which would only read nothing; an answer that
  // waits (a lock, a job, a body) gets the watch while it waits.
  const std::uint64_t number = ++served_;
  answer.serving = number;
  asio::post(executor, [this, answer = answer_, number] {
    if (!answer->open || answer->serving != number) return;
    answer->watching = true;
    answer->watch_done.reset();
    asio::co_spawn(executor_, watch(gone_),
                   asio::bind_cancellation_slot(answer->stop_watch.slot(),
                                                [answer](const std::exception_ptr&) { answer->watch_done.notify(); }));
  });
  try {
    answer.response = co_await (*context_.service)(request);
  } catch (...) {
    try {
      answer.response = service_failure_reply();
    } catch (...) {
    }
  }
  answer.serving = 0;
  if (answer.watching) {
    answer.stop_watch.emit(asio::cancellation_type::terminal);
    co_await answer.watch_done.wait();
    answer.watching = false;
  }
  bool kept = false;
  if (!answer.response) {
    dead_ = true;
  } else {
    // This races nothing, but a failed write must not throw.
    try {
      kept = co_await respond(*answer.response, head, body, keep_alive_wanted, gone);
    } catch (...) {
      dead_ = true;
    }
  }
  if (source) source->detach();
  // The reply is sent (or given up): it is not kept while the connection waits.
  answer.response.reset();
  kept = kept && !dead_;
  if (!kept) {
    const bool unread = !parser_->is_done() || body->refused;
    co_await close(unread && !dead_);
  }
  // A reply held for the next one's write is still under way.
  if (held_.empty()) reply_clock_->end();
  co_return kept;
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::close(bool linger) {
  if (!held_.empty() && !dead_) co_await send_held();
  boost::system::error_code ignored;
  if (linger) {
    tcp_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    tcp_.expires_after(kLingerTime);
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [ec, n] = co_await tcp_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      dropped += n;
    }
  }
  tcp_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp_.close();
}

template <class Stream>
asio::awaitable<boost::system::error_code> Http1Connection<Stream>::read_header(TimePoint deadline) {
  // A header already in the buffer (a pipelined request) is parsed here, as
  // the read would parse it, without a round through the scheduler.
  boost::system::error_code ec;
  while (buffer_.size() > 0 && !parser_->is_header_done()) {
    parse(ec);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) co_return ec;
  }
  if (parser_->is_header_done()) co_return ec;
  // All that has arrived is answered: the held replies go out before the
  // wait for more.
  if (!held_.empty()) {
    const boost::system::error_code sent = co_await send_held();
    if (sent) co_return sent;
  }
  reply_clock_->end();
  clock_->start(deadline);
  idle_ = buffer_.size() == 0;
  boost::system::error_code failed;
  while (!parser_->is_header_done()) {
    auto [ec, n] = co_await read_into_buffer();
    failed = arrived(ec, n);
    if (failed) break;
    parse(failed);
    if (failed == http::error::need_more) failed = {};
    if (failed) break;
  }
  idle_ = false;
  clock_->end();
  co_return failed;
}

template <class Stream>
std::size_t Http1Connection<Stream>::parse(boost::system::error_code& ec) {
  const std::size_t used = parser_->put(buffer_.readable(), ec);
  buffer_.consume(used);
  return used;
}

template <class Stream>
boost::system::error_code Http1Connection<Stream>::arrived(boost::system::error_code ec, std::size_t n) {
  buffer_.commit(n);
  if (ec == asio::error::eof) {
    if (!parser_->got_some()) return http::error::end_of_stream;
    ec = {};
    parser_->put_eof(ec);
  }
  return ec;
}

template <class Stream>
asio::awaitable<boost::system::error_code> Http1Connection<Stream>::read_more() {
  auto [ec, n] = co_await read_into_buffer();
  co_return arrived(ec, n);
}

template <class Stream>
asio::awaitable<boost::system::error_code> Http1Connection<Stream>::read_some_parsed() {
  boost::system::error_code ec;
  if (buffer_.size() > 0) {
    parse(ec);
    if (ec != http::error::need_more) co_return ec;
  }
  for (;;) {
    ec = co_await read_more();
    if (ec || parser_->is_done()) co_return ec;
    parse(ec);
    if (ec != http::error::need_more) co_return ec;
  }
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::run(TimePoint first_deadline) {
  const auto executor = co_await asio::this_coro::executor;
  executor_ = executor;
  clock_ = std::make_shared<DeadlineClock>(executor, [this] {
    boost::system::error_code ignored;
    tcp_.socket().close(ignored);
  });
  reply_clock_ = std::make_shared<DeadlineClock>(executor, [this] { reply_time_over(); });
  // One for the connection: a ring left from an earlier request only makes
  // the watch look again.
  body_done_ = std::make_shared<Waker>(executor);
  struct StopClocks {
    DeadlineClock& header;
    DeadlineClock& reply;
    ~StopClocks() {
      header.stop();
      reply.stop();
    }
  } stop_clocks{*clock_, *reply_clock_};
  HookScope hooks(
      control_, [this] { if (idle_) tcp_.cancel(); },
      [this] {
        dead_ = true;
        if (gone_) gone_->set();
        tcp_.close();
      });
  TimePoint deadline = first_deadline;
  for (;;) {
    if (control_.graceful() && buffer_.size() == 0) break;
    parser_.emplace(buffer_);
    // The request's text stays where it is read until it is answered.
    buffer_.pin();
    // The last request's field list is filled again, in the room it took:
    // nothing holds that request any more.
    if (answer_) {
      parser_->fields = std::move(answer_->request.headers);
      parser_->fields.clear();
    }
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the layers' limit is the only one
    const boost::system::error_code ec = co_await read_header(deadline);
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // Not HTTP: say so once, then hang up.
        const std::string_view reply = malformed_reply(ec);
        const std::vector<asio::const_buffer> buffers{asio::buffer(reply.data(), reply.size())};
        co_await write(buffers);
        co_await close(!dead_);
      }
      break;
    }
    if (const unsigned refused = framing_refusal(parser_->fields, parser_->version, !context_.info.local_listener)) {
      const std::string_view reply = framing_reply(refused);
      const std::vector<asio::const_buffer> buffers{asio::buffer(reply.data(), reply.size())};
      co_await write(buffers);
      co_await close(!dead_);
      co_return;
    }
    // The header is whole: its body may move in the buffer, it may not.
    buffer_.pin_to_here();
    const bool kept = co_await serve_one();
    if (!kept) co_return;
    buffer_.release();
    deadline = std::chrono::steady_clock::now() + context_.settings.http1_header_timeout;
  }
  co_await close(false);
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, const ServeContext& context,
                                  ConnectionControl& control, TimePoint first_deadline) {
  Http1Connection<Stream> connection(stream, buffer, context, control);
  co_await connection.run(first_deadline);
}

template asio::awaitable<void> serve_http1<PlainStream>(PlainStream&, beast::flat_buffer&, const ServeContext&,
                                                       ConnectionControl&, TimePoint);
template asio::awaitable<void> serve_http1<TlsStream>(TlsStream&, beast::flat_buffer&, const ServeContext&,
                                                     ConnectionControl&, TimePoint);

}  // namespace tarnwick::serve::detail
