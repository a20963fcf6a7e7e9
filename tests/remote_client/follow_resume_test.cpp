// A remote follow whose tail stream breaks off before the server ended it
// asks again from the next message it needs: through a relay that cuts the
// connections between follower and server when the test says, every message
// comes once and in order, a loss while it was away is a drop notice, and a
// stream cut again at once ends the run with what happened and where to go
// on. Over HTTPS, a reader that pauses for longer than the server's stall
// limit still gets every message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/remote_errors.hpp"
#include "api/remote_exchange.hpp"
#include "api/remote_tail.hpp"
#include "core/pool.hpp"
#include "stream_commands/stream_run.hpp"
#include "support/json_lines.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::PoolTarget;

using api::LocalClient;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A TCP relay on a loopback port of its own to the server's loopback
// listener, run on one thread. The test cuts the connections it relays:
// after a number of bytes from the server, or all at once; and it can hold
// new connections unanswered (they wait in the listen queue) until it lets
// them through.
class Relay {
 public:
  explicit Relay(const std::string& server) {
    const auto colon = server.rfind(':');
    server_port_ = static_cast<std::uint16_t>(std::stoul(server.substr(colon + 1)));
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at = loopback(0);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      throw std::runtime_error("the relay could not listen");
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (Pair& pair : pairs_) close_pair(pair);
    ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Each of the next `times` connections is cut once `bytes` have come
  // from the server on it (the bytes up to there are passed on).
  void cut_after(std::size_t bytes, int times) {
    std::lock_guard lock(mutex_);
    cut_at_ = bytes;
    cuts_left_ = times;
  }
  // Cuts every connection it relays now.
  void cut_all() {
    std::lock_guard lock(mutex_);
    for (Pair& pair : pairs_) cut(pair);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Waits, within a bound, until `done` holds for the number of
  // connections accepted and the bytes the server sent on the newest.
  bool wait_for(const std::function<bool(int accepted, std::size_t newest_bytes)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(accepted_, newest_bytes_); });
  }
  int cuts_made() {
    std::lock_guard lock(mutex_);
    return cuts_made_;
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string to_client;
    std::string to_server;
    std::size_t from_server = 0;
    std::optional<std::size_t> cut_at;
    bool cutting = false;  // closes once to_client is written
    bool dead = false;
    bool newest = false;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
  }
  static void close_pair(Pair& pair) {
    for (int* fd : {&pair.client, &pair.server}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  // Both ends see their peer close.
  static void end(Pair& pair) {
    ::shutdown(pair.client, SHUT_RDWR);
    ::shutdown(pair.server, SHUT_RDWR);
    pair.dead = true;
  }
  void cut(Pair& pair) {
    if (pair.dead) return;
    end(pair);
    ++cuts_made_;
  }

  void accept_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(server_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    for (Pair& pair : pairs_) pair.newest = false;
    Pair pair;
    pair.client = client;
    pair.server = server;
    pair.newest = true;
    if (cuts_left_ > 0) {
      pair.cut_at = cut_at_;
      --cuts_left_;
    }
    pairs_.push_back(std::move(pair));
    ++accepted_;
    newest_bytes_ = 0;
  }

  // Moves what `from` has to `out`; false once it has closed or failed.
  static bool take(int from, std::string& out, std::size_t most) {
    char buffer[16384];
    const ssize_t n = ::recv(from, buffer, std::min(sizeof buffer, most), 0);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
  static bool give(int to, std::string& out) {
    if (out.empty()) return true;
    const ssize_t n = ::send(to, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) out.erase(0, static_cast<std::size_t>(n));
    return n >= 0 || errno == EAGAIN || errno == EINTR;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mutex_);
        fds.push_back({listener_, static_cast<short>(held_ ? 0 : POLLIN), 0});
        for (const Pair& pair : pairs_) {
          const bool live = !pair.dead && !pair.cutting;
          fds.push_back({pair.client, static_cast<short>((live ? POLLIN : 0) | (pair.to_client.empty() ? 0 : POLLOUT)), 0});
          fds.push_back({pair.server, static_cast<short>((live ? POLLIN : 0) | (pair.to_server.empty() ? 0 : POLLOUT)), 0});
        }
      }
      ::poll(fds.data(), fds.size(), 20);
      std::lock_guard lock(mutex_);
      const std::size_t known = (fds.size() - 1) / 2;
      for (std::size_t i = 0; i < known && i < pairs_.size(); ++i) {
        Pair& pair = pairs_[i];
        if (pair.dead) continue;
        const short client_events = fds[1 + 2 * i].revents;
        const short server_events = fds[2 + 2 * i].revents;
        bool open = true;
        if (!pair.cutting && (client_events & (POLLIN | POLLHUP | POLLERR))) {
          open = take(pair.client, pair.to_server, 16384);
        }
        if (open && !pair.cutting && (server_events & (POLLIN | POLLHUP | POLLERR))) {
          std::size_t most = 16384;
          if (pair.cut_at) most = std::min(most, *pair.cut_at - pair.from_server);
          const std::size_t before = pair.to_client.size();
          open = take(pair.server, pair.to_client, most);
          pair.from_server += pair.to_client.size() - before;
          if (pair.newest) newest_bytes_ = pair.from_server;
          if (pair.cut_at && pair.from_server >= *pair.cut_at) pair.cutting = true;
        }
        if (open) open = give(pair.server, pair.to_server) && give(pair.client, pair.to_client);
        if (pair.cutting && pair.to_client.empty()) {
          cut(pair);
        } else if (!open) {
          end(pair);
        }
      }
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        if (it->dead) {
          close_pair(*it);
          it = pairs_.erase(it);
        } else {
          ++it;
        }
      }
      if (!held_ && (fds[0].revents & POLLIN)) accept_one();
      changed_.notify_all();
    }
  }

  std::uint16_t server_port_ = 0;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pair> pairs_;
  bool held_ = false;
  std::size_t cut_at_ = 0;
  int cuts_left_ = 0;
  int cuts_made_ = 0;
  int accepted_ = 0;
  std::size_t newest_bytes_ = 0;
  std::thread thread_;
};

// Appends `count` messages {"n": from, ...} with `pad` bytes of padding to
// the local pool `name`, through feed.
void feed_local(const ServeEnv& env, const std::string& name, int from, int count, std::size_t pad) {
  const std::string file = (env.pools().parent_path() / (name + ".jsonl")).string();
  {
    std::ofstream out(file);
    const std::string padding(pad, 'p');
    for (int n = from; n < from + count; ++n) out << R"({"data":{"n":)" << n << R"(,"pad":")" << padding << "\"}}\n";
  }
  Io io;
  io.stdin_file = file;
  const Outcome fed = run_tarnwick({"--dir", env.pools().string(), "feed", name}, io);
  ASSERT_EQ(fed.code, 0) << fed.err;
}

void create_pool(const ServeEnv& env, const std::string& name, std::uint64_t size) {
  auto created = LocalClient(env.pools()).create_pool(PoolTarget::name(name), CreateOptions{size, {}});
  ASSERT_TRUE(created) << created.error().display();
}

// A started server of the pool `name`, created with `size` bytes and
// `seeded` messages (n = 1, 2, ...).
std::unique_ptr<Server> serve_seeded_pool(const ServeEnv& env, const std::string& name, std::uint64_t size, int seeded,
                                          std::size_t pad) {
  create_pool(env, name, size);
  feed_local(env, name, 1, seeded, pad);
  auto server = std::make_unique<Server>(env);
  if (!server->ready()) throw std::runtime_error("the server did not start");
  return server;
}

std::size_t lines_in(const std::string& out) { return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')); }

// The seqs of JSON lines, or of Lite3 frames (after the stream prefix, a
// 20-byte header of seq, time and length, big-endian, then the payload).
std::vector<std::uint64_t> seqs_of(const std::string& out, bool lite3) {
  std::vector<std::uint64_t> seqs;
  if (!lite3) {
    for (const json& line : json_lines(out)) seqs.push_back(line["seq"].get<std::uint64_t>());
    return seqs;
  }
  auto be = [&](std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(out[at + i]);
    return v;
  };
  if (!out.starts_with("TWK1")) return seqs;
  for (std::size_t at = 4; at + 20 <= out.size();) {
    seqs.push_back(be(at, 8));
    at += 20 + be(at + 16, 4);
  }
  return seqs;
}

std::vector<std::uint64_t> one_to(std::uint64_t last) {
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t s = 1; s <= last; ++s) seqs.push_back(s);
  return seqs;
}

// History read through a relay that cuts three connections in a row mid-way
// (each after 64 KiB from the server, inside a message), then a live
// follower cut while it waits: every message comes once, in order, and the
// run ends as it would have without the cuts.
TEST(RemoteFollowResume, AStreamCutMidWayIsAskedForAgainAndEveryMessageComesOnceInOrder) {
  constexpr int kHistory = 3000;
  constexpr int kLive = 500;
  ServeEnv env;
  auto server = serve_seeded_pool(env, "cut", 16 << 20, kHistory, 150);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool lite3;
  } const cases[] = {
      {"finite JSON", {"--no-follow", "--tail", std::to_string(kHistory), "--format", "json"}, false},
      {"finite Lite3", {"--no-follow", "--tail", std::to_string(kHistory), "--format", "lite3"}, true},
      {"finite, filtered", {"--no-follow", "--tail", std::to_string(kHistory), "--format", "json", "--where", ".data.n > 0"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(server->local());
    relay.cut_after(64 << 10, 3);
    std::vector<std::string> args{"follow", relay.url("/cut")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome read = run_tarnwick(args);
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(relay.cuts_made(), 3);
    EXPECT_EQ(seqs_of(read.out, c.lite3), one_to(kHistory));
  }

  // Live: cut while reading history and again while it waits for more.
  Relay relay(server->local());
  relay.cut_after(64 << 10, 2);
  Proc follow({"follow", relay.url("/cut"), "--tail", std::to_string(kHistory), "--format", "json"}, Io{});
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return lines_in(out) >= kHistory; }, 60s))
      << follow.stderr_so_far();
  relay.cut_all();
  feed_local(env, "cut", kHistory + 1, kLive, 150);
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return lines_in(out) >= kHistory + kLive; }, 60s))
      << follow.stderr_so_far();
  EXPECT_EQ(relay.cuts_made(), 3);
  ASSERT_EQ(::kill(follow.pid(), SIGINT), 0);
  const Outcome done = follow.wait();
  EXPECT_EQ(done.code, 130) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(seqs_of(done.out, false), one_to(kHistory + kLive));
  EXPECT_EQ(server->stop().code, 0);
}

// Cut off and held away while the ring overwrites what it had not read: once
// it gets through again, the loss is one drop notice, after the messages
// read before it, and the rest follows in order.
TEST(RemoteFollowResume, MessagesOverwrittenWhileItWasAwayAreADropNotice) {
  ServeEnv env;
  auto server = serve_seeded_pool(env, "small", 1 << 20, 10, 1000);
  Relay relay(server->local());
  Io io;
  Proc follow(streamtest::redirected_args({"follow", relay.url("/small"), "--tail", "10", "--format", "json"}, "2>&1", io),
              io);
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return lines_in(out) >= 10; }));
  relay.hold();
  relay.cut_all();
  // Far more than the 1 MiB ring holds: 11 and many after it are gone.
  feed_local(env, "small", 11, 3000, 1000);
  auto bounds = LocalClient(env.pools()).pool_info(PoolTarget::name("small"));
  ASSERT_TRUE(bounds) << bounds.error().display();
  const std::uint64_t oldest = bounds->oldest.value();
  ASSERT_GT(oldest, 11u);
  relay.release();
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return out.find(R"("n":3010)") != std::string::npos; },
                                       60s))
      << follow.stdout_so_far().substr(0, 2000);
  ASSERT_EQ(::kill(follow.pid(), SIGINT), 0);
  const Outcome done = follow.wait();
  EXPECT_EQ(done.code, 130);
  const std::vector<json> notices = drop_notices_in_place(done.out);
  ASSERT_EQ(notices.size(), 1u) << done.out.substr(0, 2000);
  EXPECT_EQ(notices[0]["kind"], "drop");
  EXPECT_EQ(notices[0]["details"]["last_seen_seq"], 10);
  EXPECT_EQ(notices[0]["details"]["next_seen_seq"], oldest);
  EXPECT_EQ(notices[0]["details"]["dropped_count"], oldest - 11);
  std::vector<std::uint64_t> expected = one_to(10);
  for (std::uint64_t s = oldest; s <= 3010; ++s) expected.push_back(s);
  std::vector<std::uint64_t> seqs;
  for (const json& line : json_lines(done.out)) {
    if (line.contains("seq")) seqs.push_back(line["seq"].get<std::uint64_t>());
  }
  EXPECT_EQ(seqs, expected);
  EXPECT_EQ(server->stop().code, 0);
}

// A stream asked for again after a cut, and cut again before a single
// message each time it is asked for (three more times, after short
// pauses): the run ends with what happened and the seq it would have gone
// on from.
TEST(RemoteFollowResume, AStreamCutAgainAtOnceEndsTheRunWithTheSeqToGoOnFrom) {
  ServeEnv env;
  auto server = serve_seeded_pool(env, "again", 1 << 20, 1, 10);
  Relay relay(server->local());
  Proc follow({"follow", relay.url("/again"), "--tail", "1", "--format", "json"}, Io{});
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return lines_in(out) >= 1; }));
  relay.cut_all();
  // Each ask again is cut once its reply has begun, before any message.
  int asks = 1;
  for (int round = 0; round < 10; ++round) {
    bool ended = false;
    ASSERT_TRUE(relay.wait_for([&](int accepted, std::size_t bytes) {
      ended = follow.exited();
      return ended || (accepted > asks && bytes > 0);
    }));
    if (ended) break;
    ++asks;
    relay.cut_all();
  }
  EXPECT_EQ(relay.cuts_made(), 5);
  const Outcome done = follow.wait();
  EXPECT_EQ(done.code, 8) << done.err;
  EXPECT_EQ(seqs_of(done.out, false), one_to(1));
  const json error = json::parse(done.err)["error"];
  EXPECT_EQ(error["kind"], "Io");
  EXPECT_EQ(error["message"], "server closed the tail stream");
  EXPECT_EQ(error["seq"], 2);
  const std::string origin = relay.url("");
  EXPECT_EQ(error["hint"], "The server at " + origin +
                               " closed the connection before the stream could go on. Check its log, then run the "
                               "command again. Messages from seq 2 on were not read.");
  EXPECT_EQ(server->stop().code, 0);
}

// How a failed request of a follow found its server: a connect that timed
// out or found no route is the network even though it failed to connect;
// nothing listening is a server gone; an answer cut short is the server
// closing; the server's own errors and a certificate that no longer
// matches are no loss of the connection.
TEST(RemoteFollowLoss, AFailedRequestIsNamedForWhatItFound) {
  using api::ServerLoss;
  struct Case {
    std::string transport;
    ServerLoss loss;
  } const cases[] = {
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", ServerLoss::Gone},
      {"Failed to connect to 192.0.2.1 port 443 after 30001 ms: Timeout was reached", ServerLoss::Network},
      {"Failed to connect to 192.0.2.1 port 443 after 2 ms: No route to host", ServerLoss::Network},
      {"Could not resolve host: nowhere.invalid", ServerLoss::Network},
      {"Empty reply from server", ServerLoss::StreamClosed},
      {"Recv failure: Connection reset by peer", ServerLoss::StreamClosed},
      {"SSL: certificate subject name does not match target host name", ServerLoss::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    const core::Error failed =
        core::Error(core::ErrorKind::Io).with_message(api::kNoReplyMessage).with_transport_source(c.transport);
    EXPECT_EQ(api::server_loss_of(failed), c.loss);
  }
  EXPECT_EQ(api::server_loss_of(api::server_stopping_error()), ServerLoss::None);
  EXPECT_EQ(api::server_loss_of(core::Error(core::ErrorKind::Permission).with_message("access key revoked")),
            ServerLoss::None);
}

// The case of a pager or a laptop lid: a follower over HTTPS whose reader
// stops reading for longer than the server lets a stalled HTTP/2 stream
// wait (10 s) while 20,000 messages of about 330 bytes are appended gets
// every one of them, in order, and no error.
TEST(RemoteFollowResume, AReaderThatPausesLongerThanTheStallLimitGetsEveryMessage) {
  constexpr int kMessages = 20'000;
  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  create_pool(env, "paused", 64 << 20);
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string origin = "https://" + server.https();
  {
    const std::string input = (env.pools().parent_path() / "key").string();
    std::ofstream(input) << key << "\n";
    Io io;
    io.stdin_file = input;
    const Outcome connected = run_tarnwick({"access", "connect", origin}, io);
    ASSERT_EQ(connected.code, 0) << connected.err;
  }
  feed_local(env, "paused", 0, 1, 280);
  Proc follow({"follow", origin + "/paused", "--tail", "1", "--format", "json"}, Io{});
  // It follows once the message already there has come.
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return lines_in(out) >= 1; }));
  feed_local(env, "paused", 1, kMessages, 280);
  // The reader's pause: nothing of the follower's output is read meanwhile.
  std::this_thread::sleep_for(15s);
  // Under the sanitizers, on two slow cores shared with other tests, the
  // rest takes well over a minute.
  const bool complete = follow.read_stdout_until(
      [](const std::string& out) { return lines_in(out) >= kMessages + 1; }, 400s);
  EXPECT_TRUE(complete) << lines_in(follow.stdout_so_far()) << " lines; " << follow.stderr_so_far();
  ASSERT_EQ(::kill(follow.pid(), SIGINT), 0);
  const Outcome done = follow.wait();
  EXPECT_EQ(done.code, 130) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(seqs_of(done.out, false), one_to(kMessages + 1));
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
