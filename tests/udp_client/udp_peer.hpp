// A stand-in for a server's UDP port on 127.0.0.1, driven by the test: it
// receives what a client sends and answers with datagrams of the wire format.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/message.hpp"
#include "platform/udp_client_socket.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::udptest {
using api::encode_message_payload;

struct Datagram {
  std::vector<std::uint8_t> bytes;
  platform::IpAddress from;
};

class UdpPeer {
 public:
  UdpPeer() {
    auto socket = platform::UdpSocket::open_bound(platform::ipv4_address(127, 0, 0, 1, 0));
    EXPECT_TRUE(socket.has_value());
    socket_ = std::move(*socket);
    port_ = socket_.local_address()->port;
  }

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "udp://127.0.0.1:" + std::to_string(port_); }
  std::string ref(const std::string& pool) const { return endpoint() + "/" + pool; }

  // The next datagram within `wait`, or nothing.
  std::optional<Datagram> receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    socket_.set_receive_timeout(static_cast<std::uint64_t>(wait.count()) * 1'000'000);
    Datagram d;
    d.bytes.resize(65536);
    auto n = socket_.receive_from(d.bytes, d.from);
    if (!n) return std::nullopt;
    d.bytes.resize(*n);
    return d;
  }

  // The next control datagram of `kind` within `wait`, others passed over.
  std::optional<Datagram> receive_kind(api::UdpKind kind, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = receive(left);
      if (!d) return std::nullopt;
      auto header = api::decode_udp_header(d->bytes);
      if (header && header->kind == kind) return d;
    }
  }

  void send(const std::vector<std::uint8_t>& bytes, const platform::IpAddress& to) {
    auto sent = socket_.send_to(bytes, to);
    EXPECT_TRUE(sent.has_value());
  }

 private:
  platform::UdpSocket socket_;
  std::uint16_t port_ = 0;
};

// What a server does with a follow: answers the first request with a
// challenge, accepts the request with the cookie, and then sends what the
// test asks for to the follower.
class FakeFollowServer {
 public:
  explicit FakeFollowServer(UdpPeer& peer) : peer_(peer) {}

  // Runs the handshake; the selection the client asked for.
  std::optional<api::UdpSelection> accept(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto first = peer_.receive_kind(api::UdpKind::Subscribe, wait);
    if (!first) return std::nullopt;
    EXPECT_GE(first->bytes.size(), 256u);
    id_ = api::decode_udp_header(first->bytes)->id;
    follower_ = first->from;
    auto sub = api::decode_udp_subscribe(std::span(first->bytes).subspan(api::kUdpHeaderSize));
    EXPECT_TRUE(sub && sub->selection && !sub->cookie);
    const api::UdpCookie cookie{123456, "mac-of-the-test"};
    peer_.send(*api::encode_udp_challenge(id_, api::UdpChallenge{cookie}), follower_);
    auto second = peer_.receive_kind(api::UdpKind::Subscribe, wait);
    if (!second) return std::nullopt;
    auto with_cookie = api::decode_udp_subscribe(std::span(second->bytes).subspan(api::kUdpHeaderSize));
    EXPECT_TRUE(with_cookie && with_cookie->cookie == cookie && with_cookie->selection == sub->selection);
    return sub->selection;
  }

  void progress(const api::UdpProgress& p) { peer_.send(*api::encode_udp_progress(id_, p), follower_); }
  void skip(const api::UdpSkip& s) { peer_.send(*api::encode_udp_skip(id_, s), follower_); }
  void failure(const api::UdpFailure& f) { peer_.send(*api::encode_udp_failure(id_, f), follower_); }
  void data(std::uint64_t seq, std::uint64_t time_ns, const std::vector<std::uint8_t>& message) {
    peer_.send(*api::encode_udp_data(id_, seq, time_ns, message), follower_);
  }
  const api::UdpFollowId& id() const { return id_; }
  const platform::IpAddress& follower() const { return follower_; }

 private:
  UdpPeer& peer_;
  api::UdpFollowId id_{};
  platform::IpAddress follower_;
};

// Stands between a follower and a server on loopback and mangles the
// server's Data datagrams as `fate` says for each sequence number: passed,
// dropped, sent twice, or held back until the next Data has gone out.
class LossyRelay {
 public:
  enum class Fate { Pass, Drop, Twice, Late };

  LossyRelay(std::uint16_t server_port, std::function<Fate(std::uint64_t)> fate) : fate_(std::move(fate)) {
    front_ = std::move(*platform::UdpSocket::open_bound(platform::ipv4_address(127, 0, 0, 1, 0)));
    back_ = std::move(*platform::UdpSocket::open_connected(platform::ipv4_address(127, 0, 0, 1, server_port), 1 << 20));
    port_ = front_.local_address()->port;
    front_.set_receive_timeout(5'000'000);
    back_.set_receive_timeout(5'000'000);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }
  std::string ref(const std::string& pool) const { return "udp://127.0.0.1:" + std::to_string(port_) + "/" + pool; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::optional<platform::IpAddress> follower;
    std::optional<std::vector<std::uint8_t>> held;
    while (!stop_) {
      platform::IpAddress from;
      if (auto n = front_.receive_from(buf, from)) {
        follower = from;
        (void)back_.send(std::span(buf.data(), *n));
      }
      auto n = back_.receive(buf);
      if (!n || !follower) continue;
      std::vector<std::uint8_t> datagram(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      auto data = api::decode_udp_data(datagram);
      Fate fate = data ? fate_(data->seq) : Fate::Pass;
      if (fate == Fate::Drop) continue;
      if (fate == Fate::Late && !held) {
        held = std::move(datagram);
        continue;
      }
      (void)front_.send_to(datagram, *follower);
      if (fate == Fate::Twice) (void)front_.send_to(datagram, *follower);
      if (data && held) {
        (void)front_.send_to(*held, *follower);
        held.reset();
      }
    }
  }

  std::function<Fate(std::uint64_t)> fate_;
  platform::UdpSocket front_;
  platform::UdpSocket back_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The sequence numbers of the JSON lines a follow printed.
inline std::vector<std::uint64_t> seqs_of(const std::string& out) {
  std::vector<std::uint64_t> seqs;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) seqs.push_back(nlohmann::json::parse(out.substr(at, end - at))["seq"].get<std::uint64_t>());
    at = end + 1;
  }
  return seqs;
}

// A stored-message payload of data {"n": n}.
inline std::vector<std::uint8_t> message_of(int n) {
  auto doc = encode_message_payload({}, nlohmann::json{{"n", n}});
  auto bytes = doc->bytes();
  return {bytes.begin(), bytes.end()};
}

inline api::UdpProgress live_progress(std::uint64_t start, std::uint64_t next) {
  return api::UdpProgress{start, next, std::nullopt, 30000, false, false};
}

}  // namespace tarnwick::udptest
