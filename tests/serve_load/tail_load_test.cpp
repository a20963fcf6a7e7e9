// Many tails on one pool of the real server, on the loopback listener, while
// writers append over HTTP: followers that keep up each get every message
// once and in order while the server's memory stays flat; followers that
// never read hold back nothing but their own streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "support/load_probe.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::PoolTarget;

using api::LocalClient;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 4;
// Paced 2 ms apart: at least 5 seconds. Under the address sanitizer the run
// checks delivery only (memory is not flat there), with a fifth of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kPerWriter = 500;
#else
constexpr int kPerWriter = 2500;
#endif
constexpr std::uint64_t kTotal = kWriters * kPerWriter;
constexpr int kPerWriterUnpaced = 1000;
constexpr int kFollowers = 100;

// Samples a process's memory every 100 ms until stopped.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~MemoryWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The largest sample taken in the part [from, to) of the run (fractions).
  std::uint64_t peak(double from, double to) {
    std::lock_guard lock(mutex_);
    std::uint64_t most = 0;
    const auto n = static_cast<double>(samples_.size());
    for (std::size_t i = static_cast<std::size_t>(from * n); i < static_cast<std::size_t>(to * n); ++i) {
      most = std::max(most, samples_[i]);
    }
    return most;
  }

 private:
  void run() {
    while (!done_) {
      const std::uint64_t kib = rss_anon_kib(pid_);
      {
        std::lock_guard lock(mutex_);
        samples_.push_back(kib);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::uint64_t> samples_;
  std::thread thread_;
};

// Appends over one kept-alive connection: POST /v0/pools/<pool>/append.
class HttpAppender {
 public:
  HttpAppender(const std::string& address, std::string pool)
      : address_(address), pool_(std::move(pool)), fd_(connect_loopback(address)) {}
  ~HttpAppender() { ::close(fd_); }
  // The reply's status.
  int append(const nlohmann::json& data) {
    const std::string body = nlohmann::json{{"data", data}}.dump();
    send_all(fd_, "POST /v0/pools/" + pool_ + "/append HTTP/1.1\r\nHost: " + address_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buf_.substr(0, head_end);
    const auto at = head.find("content-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buf_.size() < head_end + 4 + length) fill();
    buf_.erase(0, head_end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

 private:
  void fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error("the server closed the connection");
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  std::string address_;
  std::string pool_;
  int fd_;
  std::string buf_;
};

// One plain HTTP/1.1 GET on its own socket.
class RawTail {
 public:
  // `receive_buffer`, when given, bounds what the kernel takes in for a
  // reader that never reads.
  RawTail(const std::string& address, const std::string& path, int receive_buffer = 0)
      : fd_(connect_loopback(address, receive_buffer)) {
    send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n");
  }
  ~RawTail() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads the whole response: its status, and for a 200 the seq of every
  // line of its chunked body in order; `clean` when the last chunk came.
  struct Result {
    int status = 0;
    std::vector<std::uint64_t> seqs;
    bool clean = false;
    std::string other;  // the first line that is not a message
  };
  Result read_all() {
    Result r;
    std::string buf;
    char tmp[65536];
    auto fill = [&]() {
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.status = std::stoi(buf.substr(9, 3));
    if (r.status != 200) return r;  // a refusal: its body is not a stream
    std::size_t pos = head_end + 4;
    std::string line;
    for (;;) {
      std::size_t size_end;
      while ((size_end = buf.find("\r\n", pos)) == std::string::npos) {
        if (!fill()) return r;
      }
      const std::size_t size = std::stoul(buf.substr(pos, size_end - pos), nullptr, 16);
      while (buf.size() < size_end + 2 + size + 2) {
        if (!fill()) return r;
      }
      if (size == 0) {
        r.clean = true;
        return r;
      }
      for (std::size_t i = size_end + 2; i < size_end + 2 + size; ++i) {
        if (buf[i] != '\n') {
          line.push_back(buf[i]);
          continue;
        }
        const auto at = line.rfind(",\"seq\":");
        std::uint64_t seq = 0;
        if (at == std::string::npos ||
            std::from_chars(line.data() + at + 7, line.data() + line.size(), seq).ec != std::errc()) {
          if (r.other.empty()) r.other = line;
        } else {
          r.seqs.push_back(seq);
        }
        line.clear();
      }
      buf.erase(0, size_end + 2 + size + 2);
      pos = 0;
    }
  }

 private:
  int fd_ = -1;
};

// Appends `per_writer` messages from each of kWriters threads over HTTP, one
// kept-alive connection each; `pace` apart, or as fast as they go, with
// `filler` bytes of text each. The time the slowest writer took; every
// append must be answered 200.
Clock::duration run_writers(const std::string& address, int per_writer, Clock::duration pace,
                            std::size_t filler = 0) {
  std::vector<std::thread> writers;
  std::atomic<std::int64_t> slowest{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      HttpAppender appender(address, "load");
      const auto start = Clock::now();
      auto next = start;
      for (int i = 0; i < per_writer; ++i) {
        nlohmann::json data{{"w", w}, {"i", i}};
        if (filler > 0) data["f"] = std::string(filler, 'f');
        const int status = appender.append(data);
        ASSERT_EQ(status, 200) << "append " << i << " of writer " << w;
        if (pace > Clock::duration::zero()) {
          next += pace;
          std::this_thread::sleep_until(next);
        }
      }
      const auto took = (Clock::now() - start).count();
      std::int64_t seen = slowest.load();
      while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
      }
    });
  }
  for (auto& t : writers) t.join();
  return Clock::duration(slowest.load());
}

TEST(TailLoad, HundredFollowersGetEverySeqOnceInOrderAndStalledOnesHoldBackNothing) {
  ServeEnv env;
  // The tails' deadline is far beyond the run: on a slow machine the
  // writers alone can take longer than the default 30 seconds.
  Server server(env, {"--bind", "127.0.0.1:0", "--remote-bind", "127.0.0.1:0", "--max-tail-concurrency",
                      std::to_string(kFollowers), "--max-tail-timeout-ms", "600000"});
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(LocalClient(env.pools()).create_pool(PoolTarget::name("load"), CreateOptions{128 << 20, {}}));
  const std::uint64_t idle_kib = rss_anon_kib(server.pid());

  // Phase 1: every follower from the first message to the last one written.
  const std::string path = "/v0/pools/load/tail?since_seq=1&max=" + std::to_string(kTotal);
  std::vector<std::unique_ptr<RawTail>> tails;
  for (int i = 0; i < kFollowers; ++i) tails.push_back(std::make_unique<RawTail>(server.local(), path));
  std::vector<RawTail::Result> results(kFollowers);
  std::vector<std::thread> readers;
  for (int i = 0; i < kFollowers; ++i) readers.emplace_back([&, i] { results[i] = tails[i]->read_all(); });
  MemoryWatch watch(server.pid());
  run_writers(server.local(), kPerWriter, 2ms);
  for (auto& t : readers) t.join();
  watch.stop();
  // Once the streams run, the server's memory must not grow with the
  // messages delivered: the last half of the run against its first quarter.
  const std::uint64_t warm_kib = watch.peak(0.0, 0.25);
  const std::uint64_t peak_kib = watch.peak(0.5, 1.0);

  for (int i = 0; i < kFollowers; ++i) {
    SCOPED_TRACE("follower " + std::to_string(i));
    const RawTail::Result& r = results[i];
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.clean);
    EXPECT_EQ(r.other, "");
    ASSERT_EQ(r.seqs.size(), kTotal);
    for (std::uint64_t k = 0; k < kTotal; ++k) {
      if (r.seqs[k] != k + 1) {
        ADD_FAILURE() << "position " << k << " holds seq " << r.seqs[k];
        break;
      }
    }
  }
  std::cout << "server anonymous memory: idle " << idle_kib << " KiB, warm " << warm_kib << " KiB, peak "
            << peak_kib << " KiB\n";
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer keeps freed memory in quarantine: no flat line.)
  EXPECT_LT(peak_kib, warm_kib + 16 * 1024) << "memory grew with the messages delivered";
#endif
  tails.clear();

  // Phase 2: as many followers that never read, from the start of a pool
  // whose backlog is far more than the kernel buffers of a connection take
  // in, so that every one of them stalls.
  const auto unhindered = run_writers(server.local(), kPerWriterUnpaced, Clock::duration::zero(), 1024);
  std::vector<std::unique_ptr<RawTail>> stalled;
  for (int i = 0; i < kFollowers; ++i) {
    stalled.push_back(std::make_unique<RawTail>(server.local(), "/v0/pools/load/tail?since_seq=1", 4096));
  }
  MemoryWatch stalled_watch(server.pid());
  ASSERT_TRUE(quiet_within(server.pid(), 30s)) << "the stalled streams never came to rest";
  const auto hindered = run_writers(server.local(), kPerWriterUnpaced, Clock::duration::zero(), 1024);
  stalled_watch.stop();
  const std::uint64_t stalled_peak_kib = stalled_watch.peak(0.0, 1.0);
  std::cout << "writers alone " << std::chrono::duration_cast<std::chrono::milliseconds>(unhindered).count()
            << " ms, beside " << kFollowers << " stalled tails "
            << std::chrono::duration_cast<std::chrono::milliseconds>(hindered).count() << " ms; memory peak "
            << stalled_peak_kib << " KiB\n";
  // Generous, for a shared machine: a writer held back by readers takes far longer.
  EXPECT_LT(hindered, unhindered * 3 + 1s);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(stalled_peak_kib, warm_kib + 64 * 1024) << "stalled streams buffered without bound";
#endif

  // Their readers leave: every permit comes back.
  stalled.clear();
  const auto until = Clock::now() + 10s;
  int admitted = 0;
  while (admitted < kFollowers && Clock::now() < until) {
    admitted = 0;
    std::vector<std::unique_ptr<RawTail>> probes;
    for (int i = 0; i < kFollowers; ++i) {
      probes.push_back(std::make_unique<RawTail>(server.local(), "/v0/pools/load/tail?max=1"));
    }
    for (auto& p : probes) admitted += p->read_all().status == 200 ? 1 : 0;
    if (admitted < kFollowers) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(admitted, kFollowers);
  std::cout << "stalled tails freed their permits within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - (until - 10s)).count() << " ms\n";
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
