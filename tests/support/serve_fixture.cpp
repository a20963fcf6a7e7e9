/*
 * Runs the built server as a child process for a test and reads what it leaves behind. A ServeEnv
 * points this process's environment at its scratch directory, so it must exist before a Server is
 * built from it and must outlive that Server, which keeps a reference. Server::ready() fills in
 * the two addresses from files in that directory, so the URLs mean something only after it
 * returned true. Keys are issued between runs: one run makes the identity, it stops, and the key
 * store is then written for the next run.
 */
#include "support/serve_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "access_store/key_file.hpp"
#include "access_store/key_store.hpp"
#include "api/local_server.hpp"

namespace tarnwick::testing {


namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Outcome curl(std::vector<std::string> args) {
  // curl honours -q only as its first argument, so it leads the list and keeps a user's own curl
  // configuration out of the test. The caller's arguments come last, so a second --max-time among
  // them wins over the 20 seconds.
  std::vector<std::string> all{"-q", "-sS", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("curl", all);
}

// Reads the first two words: "HTTP/1.1 404 Not Found" gives 404. Empty output, as after a failed
// connection, gives 0.
int status_of(const std::string& out) {
  std::istringstream in(out);
  std::string version;
  int status = 0;
  in >> version >> status;
  return status;
}

std::string body_of(const std::string& out) {
  const std::size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : out.substr(end + 4);
}

ServeEnv::ServeEnv() {
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("TARNWICK_SERVE_READY_FILE", ready_file().c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
}

std::vector<std::string> ServeEnv::serve_args(std::vector<std::string> extra) const {
  std::vector<std::string> args{"--dir", pools().string(), "serve"};
  // The loopback binds are filled in only when `extra` is empty. A caller with options of its own
  // passes them through loopback_serve_options(), or the command line has no binds at all.
  if (extra.empty()) extra = loopback_serve_options();
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::size_t ServeEnv::registry_entries() const {
  std::error_code ec;
  std::size_t n = 0;
  // A registry directory that does not exist yet sets `ec`, and the count is then 0 instead of an
  // exception.
  for (auto it = fs::directory_iterator(registry_dir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

std::string ServeEnv::issue_access_key(const std::string& name) const {
  // The store is opened for this fingerprint, which a server has to have created first; a
  // directory without one ends here with an exception.
  auto fingerprint = api::read_pinned_fingerprint(pools());
  if (!fingerprint) throw std::runtime_error("no server identity yet: " + fingerprint.error().display());
  auto records = access_store::load_access_keys(state_dir());
  if (!records) throw std::runtime_error(records.error().display());
  auto store = access_store::AccessKeyStore::open(*fingerprint, std::move(*records),
                                                  access_store::state_access_key_file(state_dir()));
  if (!store) throw std::runtime_error(store.error().display());
  auto key = (*store)->create_access_key(name);
  if (!key) throw std::runtime_error(key.error().display());
  return *key;
}

std::uint16_t free_loopback_port(int socket_type) {
  const int fd = ::socket(AF_INET, socket_type, 0);
  // The zeroed address asks for port 0, so the kernel picks a port and getsockname() reads it
  // back. If a call fails the test is marked as failed but runs on, with port 0 as the result.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ADD_FAILURE() << "no free loopback port";
  }
  if (fd >= 0) ::close(fd);
  return ntohs(at.sin_port);
}

std::vector<std::string> loopback_serve_options(std::vector<std::string> extra) {
  std::vector<std::string> args{"--bind", "127.0.0.1:0", "--remote-bind", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Server::Server(const ServeEnv& env, std::vector<std::string> extra)
    : env_(env), proc_(env.serve_args(std::move(extra)), Io{}) {}

bool Server::ready() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The ready file is the signal that the addresses can be read, so local.json is opened only
    // after it exists. The file's whole text becomes the HTTPS address; local.json holds a single
    // JSON string.
    if (fs::exists(env_.ready_file())) {
      https_ = read_text(env_.ready_file());
      local_ = nlohmann::json::parse(read_text(env_.state_dir() / "local.json")).get<std::string>();
      return true;
    }
    // Without this a server that failed at once would cost the test the full 30 seconds.
    if (proc_.exited()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::uint16_t Server::udp_port() {
  constexpr std::string_view kLine = "UDP input: ";
  std::size_t at = std::string::npos;
  // Output arrives in pieces, so the prefix alone is not enough: the line's newline must be there
  // too, or the port could be cut short.
  proc_.read_stderr_until([&](const std::string& out) {
    at = out.find(kLine);
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  });
  const std::string& out = proc_.stderr_so_far();
  if (at == std::string::npos) return 0;
  const std::string address = out.substr(at + kLine.size(), out.find(' ', at + kLine.size()) - at - kLine.size());
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

Outcome Server::stop() {
  ::kill(proc_.pid(), SIGINT);
  Outcome out = proc_.wait();
  // The next server of this directory waits for its own ready file.
  std::error_code ec;
  fs::remove(env_.ready_file(), ec);
  return out;
}

std::string Server::cacert() const {
  auto identity = nlohmann::json::parse(read_text(env_.state_dir() / "identity.json"));
  // The name in identity.json is relative to the state directory; an absolute one would replace
  // that directory in the join.
  return (env_.state_dir() / identity.at("cert_file").get<std::string>()).string();
}

// The part after the last dot: "a.b.c" gives "c". Without a dot, npos + 1 wraps to 0 and the whole
// text comes back.
std::string access_secret_of(const std::string& key) { return key.substr(key.rfind('.') + 1); }

std::string prepare_server_with_key(const ServeEnv& env, const std::string& name) {
  Server first(env);
  if (!first.ready()) throw std::runtime_error("the first server did not start");
  if (first.stop().code != 0) throw std::runtime_error("the first server did not stop cleanly");
  return env.issue_access_key(name);
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  // increment(ec) ends the loop when the process goes away during the listing, where a plain ++
  // would throw. A process that is already gone counts as 0.
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A directory is open only for a moment (to flush a rename that has
    // already happened), so it would make the idle count one too high.
    // One closed between the listing and this look is not open either.
    std::error_code type_ec;
    const fs::file_status status = fs::status(it->path(), type_ec);
    if (!type_ec && !fs::is_directory(status)) ++n;
  }
  return n;
}

std::size_t wait_for_descriptors(pid_t pid, std::size_t idle) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t n = open_descriptors(pid);
  while (n > idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    n = open_descriptors(pid);
  }
  // The count may still be above `idle` when the 10 seconds are over, so the caller has to compare
  // it.
  return n;
}

std::vector<std::uint64_t> seqs_written_since(std::span<const std::uint64_t> times_ns, std::uint64_t since_ns) {
  std::vector<std::uint64_t> seqs;
  for (std::size_t i = 0; i < times_ns.size(); ++i) {
    // Seqs start at 1 and indexes at 0: times {100, 200, 200, 300} with `since_ns` 200 give {2, 3,
    // 4}.
    if (times_ns[i] >= since_ns) seqs.push_back(i + 1);
  }
  return seqs;
}

}  // namespace tarnwick::testing
