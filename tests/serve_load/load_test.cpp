// The real `serve` under load: h2load with 64 concurrent clients against
// GET /healthz of the loopback listener, over HTTP/1.1 and HTTP/2 (prior
// knowledge), about ten seconds each. No request may fail, the server's
// resident memory stays flat after a warm-up, and every connection is closed
// once the clients have gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/serve_fixture.hpp"

namespace tarnwick::testing {

namespace {

namespace fs = std::filesystem;

constexpr int kClients = 64;
// Growth of the resident set allowed between the end of the warm-up and the
// end of the load: a few hundred thousand requests run in between, so a
// leak of a few dozen bytes per request or of a buffer per connection
// exceeds it, while the allocator's own settling stays well below.
constexpr std::int64_t kRssGrowthLimitKib = 16 * 1024;

bool have_h2load() { return run_program("h2load", {"--version"}).code == 0; }

std::optional<std::int64_t> vm_rss_kib(pid_t pid) {
  const std::string status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return std::nullopt;
  return std::stoll(m[1]);
}

// h2load's summary of one run.
struct LoadSummary {
  std::int64_t total = -1, succeeded = -1, failed = -1, errored = -1, timeout = -1, status_2xx = -1;
  double requests_per_second = 0;
};

std::optional<LoadSummary> parse_summary(const std::string& out) {
  LoadSummary s;
  std::smatch m;
  if (!std::regex_search(out, m,
                         std::regex(R"(requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, )"
                                    R"((\d+) errored, (\d+) timeout)")))
    return std::nullopt;
  s.total = std::stoll(m[1]);
  s.succeeded = std::stoll(m[2]);
  s.failed = std::stoll(m[3]);
  s.errored = std::stoll(m[4]);
  s.timeout = std::stoll(m[5]);
  if (!std::regex_search(out, m, std::regex(R"(status codes: (\d+) 2xx)"))) return std::nullopt;
  s.status_2xx = std::stoll(m[1]);
  if (std::regex_search(out, m, std::regex(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)")))
    s.requests_per_second = std::stod(m[1]);
  return s;
}

// One h2load run of `kClients` clients on two threads; `how` is the protocol
// and the bound (a duration or a request count). Fails the test on any
// failed, errored or timed-out request or a status other than 2xx.
LoadSummary load(const std::string& url, std::vector<std::string> how, const std::string& label) {
  std::vector<std::string> args{"-c", std::to_string(kClients), "-t", "2", "-N", "20"};
  args.insert(args.end(), how.begin(), how.end());
  args.push_back(url);
  Outcome r = run_program("h2load", args);
  EXPECT_EQ(r.code, 0) << label << "\n" << r.out << r.err;
  auto s = parse_summary(r.out);
  if (!s) {
    ADD_FAILURE() << label << ": no summary in h2load's output\n" << r.out << r.err;
    return {};
  }
  EXPECT_GT(s->succeeded, 0) << label;
  EXPECT_EQ(s->failed, 0) << label << "\n" << r.out;
  EXPECT_EQ(s->errored, 0) << label << "\n" << r.out;
  EXPECT_EQ(s->timeout, 0) << label << "\n" << r.out;
  EXPECT_EQ(s->status_2xx, s->succeeded) << label << "\n" << r.out;
  std::printf("%s: %lld requests, %.0f req/s\n", label.c_str(), static_cast<long long>(s->succeeded),
              s->requests_per_second);
  return *s;
}

TEST(ServeLoad, SixtyFourClientsOverBothProtocolsFailNothingAndLeakNothing) {
  if (!have_h2load()) GTEST_SKIP() << "h2load missing (scripts/setup.sh installs nghttp2-client)";
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  const pid_t pid = server.pid();
  const std::string url = server.local_url("/healthz");
  const std::size_t idle_fds = open_descriptors(pid);

  // Warm-up over both protocols, so that threads, buffers and the
  // allocator's arenas exist before the first measure.
  load(url, {"--h1", "-n", "20000"}, "warm-up HTTP/1.1");
  load(url, {"-m", "10", "-n", "20000"}, "warm-up HTTP/2");
  EXPECT_EQ(wait_for_descriptors(pid, idle_fds), idle_fds) << "connections left open after the warm-up";
  const auto rss_warm = vm_rss_kib(pid);
  ASSERT_TRUE(rss_warm);

  const LoadSummary h1 = load(url, {"--h1", "-D", "10"}, "HTTP/1.1 keep-alive");
  const auto rss_h1 = vm_rss_kib(pid);
  const LoadSummary h2 = load(url, {"-m", "10", "-D", "10"}, "HTTP/2 prior knowledge, 10 streams");
  const auto rss_end = vm_rss_kib(pid);
  ASSERT_TRUE(rss_h1 && rss_end);
  std::printf("VmRSS: %lld KiB after the warm-up, %lld KiB after HTTP/1.1, %lld KiB at the end\n",
              static_cast<long long>(*rss_warm), static_cast<long long>(*rss_h1), static_cast<long long>(*rss_end));
  ::testing::Test::RecordProperty("requests", std::to_string(h1.succeeded + h2.succeeded));
  ::testing::Test::RecordProperty("rss_growth_kib", std::to_string(*rss_end - *rss_warm));
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer keeps freed memory in quarantine: no flat line.)
  EXPECT_LT(*rss_end - *rss_warm, kRssGrowthLimitKib)
      << "resident memory grew over " << h1.succeeded + h2.succeeded << " requests";
#endif

  EXPECT_EQ(wait_for_descriptors(pid, idle_fds), idle_fds) << "connections left open after the load";
  // And the server still answers and stops cleanly.
  EXPECT_EQ(status_of(curl({"-i", url}).out), 200);
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
