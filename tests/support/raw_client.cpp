/*
 * Talks to a server over a plain or TLS socket with bytes the test chooses, and builds and takes
 * apart HTTP/2 frames by hand. H2Peer sits on one of the two clients: what it reads is appended to
 * a buffer, and whole frames are cut off the front of it. Reads wait in poll for no longer than
 * the time left. Failures are not thrown; they show as connected() being false, a closed flag or a
 * result without the awaited data.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarnwick::testing {

RawClient::RawClient(const std::string& host, std::uint16_t port) {
  // A colon marks IPv6. That text is not parsed, and the connection goes to ::1 whatever it says;
  // an IPv4 text is parsed and used.
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Closing sets the descriptor to -1, which is how connected() reports the failure.
  if (rc != 0) close();
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets close() be called again, as the destructor does after an explicit close.
  fd_ = -1;
}

void RawClient::send(const std::string& bytes) {
  std::size_t at = 0;
  while (fd_ >= 0 && at < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

RawClient::Read RawClient::read_until_closed(std::chrono::milliseconds limit) {
  Read read;
  // Begins with the bytes an earlier read_until left in the buffer, so they are not lost.
  read.data = std::move(pending_);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return read;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupting signal goes back to the deadline check, which decides whether
    // to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      read.closed = true;
      return read;
    }
    read.data.append(buf, static_cast<std::size_t>(n));
  }
  return read;
}

// Searches the whole buffer after each read, so a needle split over two reads is found. The buffer
// is returned as a copy and kept, so a later call sees the same bytes again. After a timeout or a
// close the result may lack the needle, and the caller has to check.
std::string RawClient::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && pending_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return pending_;
}

RawClient::Read RawClient::read_some(std::chrono::milliseconds limit) {
  Read read;
  read.data = std::move(pending_);
  pending_.clear();
  // Bytes already held are returned without touching the socket, so the call does not wait when
  // there is something to give.
  if (!read.data.empty() || fd_ < 0) return read;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return read;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    read.closed = true;
  } else {
    read.data.assign(buf, static_cast<std::size_t>(n));
  }
  return read;
}

namespace {

// A server that has already closed the connection makes a TLS write fail
// with EPIPE; the signal it also raises would end the test. A read writes
// too: an end without close_notify makes it send a fatal alert. The signal
// is held back while the guard lives and taken away after.
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // Changes the mask of the calling thread only, and keeps the old one for the destructor.
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~NoPipeSignal() {
    const timespec now{0, 0};
    // Takes a pending SIGPIPE without waiting. This has to come before the mask is restored, or
    // the signal would be delivered at that moment.
    while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;

 private:
  sigset_t pipe_, before_;
};

}  // namespace

// The socket is the first member, so it is connected before the handshake and closed only after
// the SSL object, which uses its descriptor, has been freed.
TlsClient::TlsClient(const std::string& host, std::uint16_t port, const char* alpn) : tcp_(host, port) {
  context_.reset(SSL_CTX_new(TLS_client_method()));
  ssl_.reset(SSL_new(context_.get()));
  // ALPN wants each name preceded by its length in one byte: "h2" becomes 02 68 32.
  const std::string protocols = std::string(1, static_cast<char>(std::strlen(alpn))) + alpn;
  SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(protocols.data()),
                      static_cast<unsigned>(protocols.size()));
  SSL_set_fd(ssl_.get(), tcp_.fd());
  NoPipeSignal quiet;
  connected_ = SSL_connect(ssl_.get()) == 1;
}

void TlsClient::send(const std::string& bytes) {
  NoPipeSignal quiet;
  SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
}

bool TlsClient::read_until_closed(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling while
    // some are left could wait in vain.
    if (SSL_pending(ssl_.get()) == 0) {
      pollfd p{tcp_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    }
    char buf[4096];
    NoPipeSignal quiet;
    const int n = SSL_read(ssl_.get(), buf, sizeof buf);
    // A clean shutdown, a reset and an end without close_notify all count as ended.
    if (n <= 0) return true;
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tarnwick::testing

namespace tarnwick::testing {

RawClient::Read TlsClient::read_some(std::chrono::milliseconds limit) {
  RawClient::Read read;
  // A failed handshake is reported as a closed connection, which stops H2Peer from reading on.
  if (!connected_) {
    read.closed = true;
    return read;
  }
  if (SSL_pending(ssl_.get()) == 0) {
    pollfd p{tcp_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return read;
  }
  char buf[16384];
  NoPipeSignal quiet;
  // What is readable may be no application data at all (a session ticket
  // after the handshake): the read must not wait for more then.
  const int flags = ::fcntl(tcp_.fd(), F_GETFL);
  ::fcntl(tcp_.fd(), F_SETFL, flags | O_NONBLOCK);
  const int n = SSL_read(ssl_.get(), buf, sizeof buf);
  const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
  ::fcntl(tcp_.fd(), F_SETFL, flags);
  if (n > 0) {
    read.data.assign(buf, static_cast<std::size_t>(n));
  } else if (error != SSL_ERROR_WANT_READ) {
    // WANT_READ only means that no application data was there yet; any other error is taken as the
    // end.
    read.closed = true;
  }
  return read;
}

// The header is 9 bytes, big-endian: 3 of length, type, flags, 4 of stream. The answer to a PING
// with 8 bytes of payload starts 00 00 08 06 01 00 00 00 00.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((stream >> shift) & 0xff));
  return frame + payload;
}

std::string h2_literal(std::uint8_t index, const std::string& value) {
  std::string field;
  // The name index has 4 bits. From 15 on they are all set and the rest follows in a byte: 28 is
  // sent as 0f 0d.
  if (index < 15) {
    field.push_back(static_cast<char>(index));
  } else {
    field.push_back(0x0f);
    field.push_back(static_cast<char>(index - 15));
  }
  // One length byte without Huffman coding holds at most 126; a longer value would need
  // continuation bytes, which are not written.
  field.push_back(static_cast<char>(value.size()));
  return field + value;
}

std::string h2_preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    // Each setting takes 6 bytes: identifier 4 with value 65535 is 00 04 00 00 ff ff.
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(kH2Settings, 0, 0, payload);
}

std::string h2_request(std::uint32_t stream, const std::string& method, const std::string& path,
                       const std::string& authority, bool ends, const std::string& more_fields) {
  // Single-byte references to the static table; a method other than "POST" is sent as GET.
  std::string block = method == "POST" ? "\x83" : "\x82";  // :method
  block += "\x86";                                          // :scheme http (the server takes any)
  // Pseudo-header fields must precede ordinary ones, so the further fields go last.
  block += h2_literal(4, path) + h2_literal(1, authority) + more_fields;
  return h2_frame(kH2Headers, static_cast<std::uint8_t>(kH2EndHeaders | (ends ? kH2EndStream : 0)), stream, block);
}

std::optional<H2Frame> take_h2_frame(std::string& bytes) {
  if (bytes.size() < 9) return std::nullopt;
  // Goes through unsigned char, since a byte such as 0xff could otherwise be sign-extended and
  // spoil the shifts.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  const std::uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
  // Nothing has been removed yet, so the caller can append more bytes and try again.
  if (bytes.size() < 9 + length) return std::nullopt;
  H2Frame frame;
  frame.type = static_cast<std::uint8_t>(byte(3));
  frame.flags = static_cast<std::uint8_t>(byte(4));
  // The top bit of the stream field is reserved and is masked off.
  frame.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffffu;
  frame.payload = bytes.substr(9, length);
  bytes.erase(0, 9 + length);
  return frame;
}

std::uint32_t h2_error_code(const H2Frame& frame) {
  // A GOAWAY payload begins with the last stream's number, so its code starts at byte 4. A payload
  // too short for a code gives 0xffffffff.
  const std::size_t at = frame.type == kH2GoAway ? 4 : 0;
  if (frame.payload.size() < at + 4) return 0xffffffffu;
  std::uint32_t code = 0;
  for (std::size_t i = at; i < at + 4; ++i) code = code << 8 | static_cast<unsigned char>(frame.payload[i]);
  return code;
}

// Creates just one of the two clients, and the other methods choose by whether tls_ is set.
// Nothing HTTP/2 is sent here: the test has to send h2_preface itself before any request.
H2Peer::H2Peer(const std::string& host, std::uint16_t port, bool tls) {
  if (tls) {
    tls_ = std::make_unique<TlsClient>(host, port, "h2");
  } else {
    tcp_ = std::make_unique<RawClient>(host, port);
  }
}

bool H2Peer::connected() const { return tls_ ? tls_->connected() : tcp_->connected(); }

void H2Peer::send(const std::string& bytes) {
  if (tls_) {
    tls_->send(bytes);
  } else {
    tcp_->send(bytes);
  }
}

std::optional<H2Frame> H2Peer::next(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered frames are handed out before the closed flag is looked at, so those that arrived
    // together with the end are still delivered.
    if (auto frame = take_h2_frame(pending_)) {
      // An acknowledgement is not answered in turn. The PING is returned to the caller as well.
      if (answer_pings && frame->type == kH2Ping && (frame->flags & kH2Ack) == 0)
        send(h2_frame(kH2Ping, kH2Ack, 0, frame->payload));
      return frame;
    }
    if (closed_) return std::nullopt;
    // A limit that has passed still takes what has already arrived.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 end - std::chrono::steady_clock::now()));
    RawClient::Read read = tls_ ? tls_->read_some(left) : tcp_->read_some(left);
    pending_ += read.data;
    if (read.closed) closed_ = true;
    if (read.data.empty() && left.count() == 0) return std::nullopt;
  }
}

std::optional<H2Frame> H2Peer::next_of(std::uint8_t type, std::uint32_t stream, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    // Frames that do not match are dropped, so waiting for a later frame loses the earlier ones.
    // Connection-wide frames are on stream 0.
    if (frame->type == type && frame->stream == stream) return frame;
  }
}

bool H2Peer::until_closed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Called for its effect on closed_; the frames it returns are discarded.
    next(left);
  }
  return true;
}

}  // namespace tarnwick::testing
