// The real `serve` for tests: the built program started on loopback ports
// of its own in a temporary directory, driven with the real curl and
// stopped with SIGINT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/engine_support.hpp"
#include "support/run_program.hpp"

namespace tarnwick::testing {

std::string read_text(const std::filesystem::path& path);

// curl -q -sS --max-time 20 with `args`.
Outcome curl(std::vector<std::string> args);
// The status line's code of `curl -i` output, and the body after its head.
int status_of(const std::string& out);
std::string body_of(const std::string& out);

// One test's directory, registry home and ready file (the environment of
// this process is set for the servers it starts).
class ServeEnv {
 public:
  ServeEnv();
  std::filesystem::path pools() const { return dir_ / "pools"; }
  std::filesystem::path ready_file() const { return dir_ / "ready"; }
  std::filesystem::path state_dir() const { return pools() / ".tarnwick-serve"; }
  std::filesystem::path registry_dir() const { return dir_ / "home" / ".tarnwick" / "servers"; }

  std::vector<std::string> serve_args(std::vector<std::string> extra = {}) const;
  std::size_t registry_entries() const;

  // A new access key of the server's key store, written while no server
  // runs on this directory; it needs the identity a first run created (see
  // start_with_key). The full key text.
  std::string issue_access_key(const std::string& name) const;

 private:
  TempDir dir_;
};

// A loopback port of `socket_type` (SOCK_STREAM or SOCK_DGRAM) free now:
// bound once to be given one, then closed.
std::uint16_t free_loopback_port(int socket_type);

// Both listeners on free loopback ports, then `extra`: the options of a
// Server that takes more than the default binds.
std::vector<std::string> loopback_serve_options(std::vector<std::string> extra = {});

// A started server, killed if a test leaves it running.
class Server {
 public:
  explicit Server(const ServeEnv& env, std::vector<std::string> extra = {});

  // Waits for the ready file (or the end of the program) within a bound.
  bool ready();
  Outcome stop();
  // The port of the UDP input as the banner names it (bind it to port 0 so
  // that no other test can take the port first); 0 without a UDP line.
  std::uint16_t udp_port();

  const std::string& local() const { return local_; }
  const std::string& https() const { return https_; }
  std::string local_url(const std::string& path) const { return "http://" + local_ + path; }
  std::string https_url(const std::string& path) const { return "https://" + https_ + path; }
  // The certificate the HTTPS listener serves, as identity.json names it.
  std::string cacert() const;
  pid_t pid() const { return proc_.pid(); }

 private:
  const ServeEnv& env_;
  Proc proc_;
  std::string local_;
  std::string https_;
};

// The secret of a key text: what a client sends after "Bearer ".
std::string access_secret_of(const std::string& key);

// Runs a server once so that it creates its identity, stops it, and issues
// one key; the key text.
std::string prepare_server_with_key(const ServeEnv& env, const std::string& name = "tests");

// The number of descriptors `pid` holds open (its /proc fd entries),
// directories left out.
std::size_t open_descriptors(pid_t pid);
// Waits, within a bound, until `pid` holds at most `idle` descriptors (the
// server closes a connection once it has read its client's end); the count
// last seen.
std::size_t wait_for_descriptors(pid_t pid, std::size_t idle);

// Of a fresh pool whose seqs 1, 2, ... were written at `times_ns`, the seqs
// a start at `since_ns` selects: every message written then or later. Times
// are stored to 100 ns, so a message fed in the same 100 ns before the one
// whose time is taken has that time too and is selected with it.
std::vector<std::uint64_t> seqs_written_since(std::span<const std::uint64_t> times_ns, std::uint64_t since_ns);

}  // namespace tarnwick::testing
