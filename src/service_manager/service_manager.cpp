/*
 * Runs the installed services as child processes and answers requests about them on a Unix socket,
 * all from one poll loop. open() takes the lock, loads the database and listens; run() starts the
 * automatic services, then in each round reads their reports, handles exits, starts due restarts,
 * serves connections and admits new ones. A request is one line, judged by the caller's uid. It
 * changes a service's record, which is saved to disk, or its Runtime, which lives in memory only.
 * A signal handler reaches the loop through the shutdown flag and the wake event.
 */
#include "service_manager/service_manager.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/service_control.hpp"
#include "platform/service_process.hpp"
#include "platform/unix_socket.hpp"
#include "service_manager/command_line.hpp"

namespace tarnwick::service_manager {

namespace fs = std::filesystem;
namespace right = platform::service_right;
namespace code = platform::service_code;
namespace state = platform::service_state;
namespace start_type = platform::service_start;

namespace {

// A connection that has sent more than this without a newline is closed without a reply.
constexpr std::size_t kRequestLimit = 1 << 16;
// The socket is open to every account, so its connections are shared out
// by the caller's uid. The manager holds at most 128 at once (one poll set,
// one loop); one account at most 8, since a client sends one request per
// connection and closes it; and 32 of them only root and the owners of
// services may take, so that accounts owning no service, together, cannot
// keep an owner out. At the limit, root or an owner closes another
// account's connection to make room: one of an account owning nothing
// first, of the account holding most, the longest quiet.
constexpr std::size_t kConnectionLimit = 128;
constexpr std::size_t kAccountConnectionLimit = 8;
constexpr std::size_t kReservedConnections = 32;
// A client writes its request as soon as it is connected: a connection that
// has sent nothing for 1 s is closed, one sending its request has 5 s. Both
// are answered busy, so that a client that was only slow asks again.
constexpr std::int64_t kIdleTimeoutMs = 1000;
constexpr std::int64_t kRequestTimeoutMs = 5000;
// New connections taken per round, so that a stream of them cannot keep the
// loop from the requests it already holds.
constexpr int kAcceptsPerRound = 64;
// Shared by all services when the manager shuts down; those still running after it are killed.
constexpr std::int64_t kShutdownGraceMs = 10000;
// Bounds what read_channel gathers for one service, whole lines included, since lines are taken
// out only after its read loop.
constexpr std::size_t kChannelLimit = 1 << 12;

// stop_all waits for real processes and measures by this, not by the Clock given to the manager.
std::int64_t steady_ms() { return static_cast<std::int64_t>(platform::monotonic_now_ns() / 1000000); }

using platform::ServiceMessage;
using platform::encode_service_message;
using platform::service_message_number;

std::string error_reply(int value) { return encode_service_message({{"code", std::to_string(value)}}); }
std::string ok_reply() { return encode_service_message({{"ok", "1"}}); }

// Closes a connection whose request was not read (or not whole), telling
// the client to ask again.
void turn_away(platform::File& socket) {
  // The result does not matter, as the connection closes either way.
  [[maybe_unused]] auto sent = platform::send_now(socket.fd(), error_reply(code::kBusy));
  socket.close();
}

// Whether the service's channel took the whole stop request at once.
bool sent_stop(int channel) {
  auto sent = platform::send_now(channel, "stop\n");
  // A part of the five bytes is no request; the callers then turn to ask_process_to_end.
  return sent && *sent == 5;
}

// Takes 1 to 200 characters. The ranges are spelled out so that the locale has no say in what a
// letter is.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

bool valid_start_type(std::uint32_t value) {
  return value == start_type::kAutomatic || value == start_type::kManual || value == start_type::kDisabled;
}

// The arguments and environment of a service's process: its channel, a
// fixed search path, home and locale, and the manager's locations. Nothing
// for a command line that names no absolute program.
struct LaunchPlan {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

std::optional<LaunchPlan> plan_launch(const platform::ServiceConfigRecord& config,
                                      const std::vector<std::string>& environment) {
  LaunchPlan plan;
  plan.args = split_command_line(config.command_line);
  // start() reports an empty plan as kStartFailed.
  if (plan.args.empty() || !fs::path(plan.args.front()).is_absolute()) return std::nullopt;
  plan.env = {"TARNWICK_SERVICE_CHANNEL=" + std::to_string(platform::kServiceChannelFd),
              "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"};
  plan.env.insert(plan.env.end(), environment.begin(), environment.end());
  return plan;
}

// Clears ok on a missing or malformed number and never sets it, so that several fields can be read
// in a row and the flag tested once. The 0 returned then must not be used.
std::uint32_t message_u32(const ServiceMessage& message, const char* key, bool& ok) {
  auto value = service_message_number(message, key);
  if (!value) ok = false;
  return value.value_or(0);
}

// "uid:rights" entries separated by commas.
std::optional<std::vector<platform::ServiceAccessEntry>> parse_access(const std::string& text) {
  std::vector<platform::ServiceAccessEntry> out;
  std::size_t at = 0;
  // "1000:3,1001:1" gives two entries. An empty text gives an empty list, and a comma at the very
  // end is accepted, as the next position is then the end of the text; an empty item between two
  // commas has no colon and refuses the whole text.
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const auto colon = item.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Put into a message of its own so that both halves go through the same number parser as the
    // request fields.
    ServiceMessage parts{{"uid", item.substr(0, colon)}, {"rights", item.substr(colon + 1)}};
    auto uid = service_message_number(parts, "uid");
    auto rights = service_message_number(parts, "rights");
    if (!uid || !rights) return std::nullopt;
    out.push_back({*uid, *rights});
    at = end + 1;
  }
  return out;
}

}  // namespace

std::int64_t MonotonicClock::now_ms() { return steady_ms(); }

std::expected<std::unique_ptr<ServiceManager>, std::string> ServiceManager::open(ManagerConfig config,
                                                                                 Clock& clock) {
  // Made first, so that its destructor cleans up after each early return below. The destructor
  // removes the socket path only when listen_ is valid, so a failed open leaves the socket of a
  // running manager alone.
  std::unique_ptr<ServiceManager> manager(new ServiceManager(std::move(config), clock));
  ServiceManager& m = *manager;
  std::error_code ec;
  fs::create_directories(m.config_.state_dir, ec);
  if (ec) return std::unexpected("cannot create " + m.config_.state_dir.string() + ": " + ec.message());
  // Set on each start, because create_directories leaves the mode of an existing directory as it
  // was.
  platform::change_mode(m.config_.state_dir, 0700);
  auto lock = platform::open_file(m.config_.state_dir / "manager.lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock) return std::unexpected(std::string("cannot open the manager lock: ") + std::strerror(lock.error()));
  m.lock_ = std::move(*lock);
  // Taken before the database is read: two managers would each save their own list over the
  // other's.
  if (platform::try_lock_exclusive(m.lock_.fd()) != 0) {
    return std::unexpected(std::string("another service manager uses ") + m.config_.state_dir.string());
  }
  auto records = load_service_database(m.config_.state_dir);
  if (!records) return std::unexpected(records.error());
  for (auto& record : *records) {
    // The right side of an assignment is evaluated first, so the name must be copied out before
    // the record is moved.
    std::string name = record.definition.name;
    m.services_[name] = Service{std::move(record), Runtime{}};
  }

  const std::string socket_text = m.config_.socket_path.string();
  if (!platform::unix_socket_path_fits(m.config_.socket_path)) {
    return std::unexpected("socket path too long: " + socket_text);
  }
  fs::create_directories(m.config_.socket_path.parent_path(), ec);
  if (ec) return std::unexpected("cannot create the socket directory: " + ec.message());
  // The database lock is held, so a socket left at the path is a dead
  // manager's.
  if (auto existing = platform::path_entry(m.config_.socket_path); existing && *existing) {
    // Only a socket is removed; a file or directory at the path stops the start and stays as it
    // is.
    if (!(*existing)->socket) return std::unexpected(socket_text + " exists and is not a socket");
    platform::remove_file(m.config_.socket_path);
  }
  // Everyone may ask; the rights of the asking account decide what happens.
  auto listening = platform::listen_unix_socket(m.config_.socket_path, 0666, 64);
  if (!listening) {
    using Step = platform::ListenFailure::Step;
    const std::string reason = std::strerror(listening.error().code);
    switch (listening.error().step) {
      case Step::Socket: return std::unexpected("socket: " + reason);
      case Step::Bind: return std::unexpected("cannot bind " + socket_text + ": " + reason);
      case Step::Listen: return std::unexpected("cannot listen on " + socket_text + ": " + reason);
    }
  }
  m.listen_ = std::move(*listening);
  auto wake = platform::WakeEvent::create();
  if (!wake) return std::unexpected(std::string("eventfd: ") + std::strerror(wake.error()));
  m.wake_ = std::move(*wake);
  return manager;
}

// Lets go of descriptors only. Ending the processes is the work of stop_all, which run() calls
// when its loop ends.
ServiceManager::~ServiceManager() {
  for (auto& c : connections_) c.socket.close();
  for (auto& [name, service] : services_) {
    service.run.pidfd.close();
    service.run.channel.close();
  }
  // The lock, released last, keeps another manager off the path until then.
  if (listen_.valid()) platform::remove_file(config_.socket_path);
  listen_.close();
}

void ServiceManager::wake() { wake_.signal(); }

void ServiceManager::request_shutdown() {
  // The flag goes before the wake: in the other order the loop could drain the wake, find the flag
  // unset and wait again, for up to a second.
  shutdown_.store(true);
  wake();
}

// Writes the whole list each time and returns 0 or errno. A service marked for deletion is left
// out, so that a manager started anew no longer knows it, even if this one ends before the
// service's process does.
int ServiceManager::save() {
  std::vector<ServiceRecord> records;
  for (const auto& [name, service] : services_) {
    if (!service.run.marked_for_delete) records.push_back(service.record);
  }
  return save_service_database(config_.state_dir, records);
}

bool ServiceManager::owns_a_service(std::uint32_t uid) const {
  // The owner's entry holds control rights; the service's own account
  // only queries.
  constexpr std::uint32_t kQueryRights = right::kQueryConfig | right::kQueryStatus;
  for (const auto& [name, service] : services_) {
    for (const auto& entry : service.record.definition.access) {
      // An entry with only the two query rights leaves no bits here and does not count; one that
      // also holds kStop does.
      if (entry.uid == uid && (entry.rights & ~kQueryRights) != 0) return true;
    }
  }
  return false;
}

void ServiceManager::admit(platform::File socket, std::uint32_t uid) {
  // Settled once, on admission, and kept with the connection; a service created or deleted later
  // does not change it.
  const bool privileged = uid == 0 || owns_a_service(uid);
  std::size_t own = 0;
  std::size_t unprivileged = 0;
  std::map<std::uint32_t, std::size_t> held;
  for (const auto& c : connections_) {
    own += c.uid == uid;
    unprivileged += !c.privileged;
    ++held[c.uid];
  }
  const bool full = connections_.size() >= kConnectionLimit;
  // 128 less the 32 reserved leaves 96: with 96 connections of accounts owning no service open,
  // the next such one is turned away although places are free. Root has no limit per account,
  // while an owner is still held to 8.
  if ((uid != 0 && own >= kAccountConnectionLimit) ||
      (!privileged && (full || unprivileged >= kConnectionLimit - kReservedConnections))) {
    turn_away(socket);
    return;
  }
  if (full) {
    // Tuples compare from left to right and the greatest is closed: accounts without a service
    // first, then the account holding most, then a connection that has sent nothing, then the
    // oldest. The time is negated so that the older ranks higher: -1000 is greater than -5000.
    auto rank = [&](const Connection& c) {
      return std::tuple(!c.privileged, held[c.uid], c.buffer.empty(), -c.opened_ms);
    };
    auto victim = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->uid != 0 && (victim == connections_.end() || rank(*it) > rank(*victim))) victim = it;
    }
    // Reached only when root holds all the places, since root's connections are never chosen.
    if (victim == connections_.end()) {
      turn_away(socket);
      return;
    }
    turn_away(victim->socket);
    connections_.erase(victim);
  }
  connections_.push_back(Connection{std::move(socket), uid, {}, clock_.now_ms(), privileged});
}

// Both limits count from the opening, so sending slowly gains no new time: a connection opened at
// 10000 must send something before 11000 and its whole line before 15000.
std::int64_t ServiceManager::connection_deadline(const Connection& connection) {
  return connection.opened_ms + (connection.buffer.empty() ? kIdleTimeoutMs : kRequestTimeoutMs);
}

std::uint32_t ServiceManager::rights_of(const Service& service, std::uint32_t uid) const {
  if (uid == 0) return right::kAll;
  std::uint32_t rights = 0;
  for (const auto& entry : service.record.definition.access) {
    // Several entries for one uid add up, as parse_access lets a uid appear more than once.
    if (entry.uid == uid) rights |= entry.rights;
  }
  return rights;
}

// Returns 0 or a service code. Nothing in run changes until the process exists, so a refused start
// leaves the state, the exit codes and a planned restart as they were.
int ServiceManager::start(Service& service) {
  Runtime& run = service.run;
  if (run.marked_for_delete) return code::kMarkedForDelete;
  // The state alone is not enough: a process that reported stopped but has not exited still has
  // its pid here, and a second start would overwrite it.
  if (run.state != state::kStopped || run.pid != 0) return code::kAlreadyRunning;
  if (service.record.definition.config.start_type == start_type::kDisabled) return code::kDisabled;
  auto plan = plan_launch(service.record.definition.config, config_.service_environment);
  if (!plan) return code::kStartFailed;
  auto process = platform::start_service_process(plan->args, plan->env, service.record.definition.config.account);
  if (!process) return code::kStartFailed;
  run.pid = process->pid;
  run.pidfd = std::move(process->exit_watch);
  run.channel = std::move(process->channel);
  // Half a line from an earlier process must not be joined to the first report of the new one.
  run.channel_buffer.clear();
  run.state = state::kStartPending;
  run.win32_exit_code = 0;
  run.service_exit_code = 0;
  run.reported_stopped = false;
  run.stop_sent = false;
  // A start by request thus replaces a planned restart. The failure count is not reset, so restart
  // delays go on from one run to the next.
  run.restart_due_ms.reset();
  return 0;
}

void ServiceManager::read_channel(Service& service) {
  Runtime& run = service.run;
  char buffer[512];
  for (;;) {
    // Reads until nothing is waiting; a count of 0 is the end of the stream.
    auto n = platform::receive_now(run.channel.fd(), buffer);
    if (!n || *n == 0) {
      // The service let go of its channel; its exit tells the rest.
      if (n || (n.error() != EAGAIN && n.error() != EWOULDBLOCK)) run.channel.close();
      break;
    }
    run.channel_buffer.append(buffer, *n);
    if (run.channel_buffer.size() > kChannelLimit) {
      run.channel.close();
      break;
    }
  }
  // Takes out the whole lines and leaves a partial one for the next read. This runs also when the
  // channel was closed just above, so the last reports still count.
  for (auto end = run.channel_buffer.find('\n'); end != std::string::npos; end = run.channel_buffer.find('\n')) {
    auto report = platform::decode_service_message(std::string_view(run.channel_buffer).substr(0, end));
    run.channel_buffer.erase(0, end + 1);
    if (!report) continue;
    bool ok = true;
    std::uint32_t reported = message_u32(*report, "state", ok);
    std::uint32_t win32 = message_u32(*report, "win32_exit_code", ok);
    std::uint32_t specific = message_u32(*report, "service_exit_code", ok);
    // A report counts only with all three numbers present and a state from kStopped to kRunning;
    // otherwise the line is skipped and the state stays.
    if (!ok || reported < state::kStopped || reported > state::kRunning) continue;
    run.state = reported;
    if (reported == state::kStopped) {
      // on_exit reads this to tell a reported stop from a crash.
      run.reported_stopped = true;
      run.win32_exit_code = win32;
      run.service_exit_code = specific;
    }
  }
}

// Only plans the restart, by setting its time; the loop in run() starts the service once that time
// has come.
void ServiceManager::note_failure(Service& service) {
  Runtime& run = service.run;
  if (!service.record.failure_actions || run.marked_for_delete) return;
  const std::int64_t now = clock_.now_ms();
  // Enough time since the last failure starts the count over, and with it the delays.
  if (run.failures > 0 && now - run.last_failure_ms >= kFailureResetMs) run.failures = 0;
  ++run.failures;
  run.last_failure_ms = now;
  // Failures past the end of the table use its last delay: in a table of three, failures 1, 2, 3
  // and 4 take entries 0, 1, 2 and 2.
  const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(run.failures), std::size(kRestartDelaysMs));
  run.restart_due_ms = now + kRestartDelaysMs[step - 1];
}

void ServiceManager::on_exit(const std::string& name) {
  auto it = services_.find(name);
  if (it == services_.end()) return;
  Service& service = it->second;
  Runtime& run = service.run;
  // A stop reported just before the exit may still wait in the channel and would otherwise be
  // taken for a crash. stop_all comes here without having read the channels.
  if (run.channel.valid()) read_channel(service);
  platform::reap_process(run.pid);
  run.pidfd.close();
  run.channel.close();
  // Once reaped, the number may go to another process, so it must not be signalled again.
  run.pid = 0;
  // Judged by the report alone: a process that ends without reporting stopped has crashed,
  // whatever its exit status.
  const bool crashed = !run.reported_stopped;
  run.state = state::kStopped;
  if (crashed) {
    run.win32_exit_code = code::kProcessAborted;
    run.service_exit_code = 0;
  }
  if (run.marked_for_delete) {
    // service and run refer into the erased entry and must not be used from here on.
    services_.erase(it);
    save();
    return;
  }
  // A crash counts as a failure in any case; a reported stop only with a nonzero code and the flag
  // set. note_failure then checks whether failure actions are on at all.
  if (crashed || (run.win32_exit_code != 0 && service.record.failure_on_error_exit)) note_failure(service);
}

void ServiceManager::stop_all() {
  for (auto& [name, service] : services_) {
    // on_exit may plan a restart again during the wait below, but only the loop in run() starts
    // one, and it has ended.
    service.run.restart_due_ms.reset();
    if (service.run.pid == 0) continue;
    // The channel is tried first; a service without one, or whose channel did not take the
    // request, is asked through its pid.
    if (service.run.channel.valid() && sent_stop(service.run.channel.fd())) continue;
    platform::ask_process_to_end(service.run.pid);
  }
  const std::int64_t deadline = steady_ms() + kShutdownGraceMs;
  for (;;) {
    // Built anew each round, because on_exit closes the watch of a service that has ended. No
    // watch left means that the wait is over.
    std::vector<platform::InputWait> fds;
    std::vector<std::string> names;
    for (auto& [name, service] : services_) {
      if (!service.run.pidfd.valid()) continue;
      fds.push_back({service.run.pidfd.fd(), false});
      names.push_back(name);
    }
    if (fds.empty()) return;
    const std::int64_t left = deadline - steady_ms();
    if (left <= 0) break;
    if (int rc = platform::wait_for_input(fds, static_cast<int>(left)); rc != 0 && rc != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].ready) on_exit(names[i]);
    }
  }
  // What still runs after the grace time, or after a failed wait, is killed and reaped here.
  for (auto& [name, service] : services_) {
    if (service.run.pid == 0) continue;
    platform::kill_and_reap_process(service.run.pid);
    service.run.pidfd.close();
    service.run.channel.close();
    service.run.pid = 0;
  }
}

// Answers one request line with one reply. The checks go from the request's form to the service's
// existence, the caller's rights and the values, so that an account without rights cannot learn
// more from a later error.
std::string ServiceManager::handle_request(const std::string& line, std::uint32_t uid) {
  auto parsed = platform::decode_service_message(line);
  if (!parsed || !parsed->contains("op")) return error_reply(code::kInvalidRequest);
  const ServiceMessage& request = *parsed;
  const std::string op = request.at("op");
  // Needs no name and no rights; it shows only that the manager takes requests.
  if (op == "connect") return ok_reply();
  auto name_field = request.find("name");
  if (name_field == request.end()) return error_reply(code::kInvalidRequest);
  const std::string name = name_field->second;
  // Works like message_u32: a missing field clears ok and gives an empty string, to be tested once
  // after the last field.
  auto text = [&](const char* key, bool& ok) -> std::string {
    auto it = request.find(key);
    if (it == request.end()) {
      ok = false;
      return {};
    }
    return it->second;
  };

  if (op == "create") {
    // No access list exists yet that could grant this right, so it is root's alone.
    if (uid != 0) return error_reply(code::kAccessDenied);
    if (!valid_name(name)) return error_reply(code::kInvalidRequest);
    // A service marked for deletion keeps its name until its process has exited, and the client is
    // told which of the two it met.
    if (auto it = services_.find(name); it != services_.end()) {
      return error_reply(it->second.run.marked_for_delete ? code::kMarkedForDelete : code::kExists);
    }
    ServiceRecord record;
    auto& d = record.definition;
    d.name = name;
    bool ok = true;
    d.config.service_type = message_u32(request, "service_type", ok);
    d.config.start_type = message_u32(request, "start_type", ok);
    d.config.command_line = text("command_line", ok);
    d.config.account = text("account", ok);
    auto access = parse_access(text("access", ok));
    if (!ok || !access || d.config.service_type != platform::kServiceOwnProcess ||
        !valid_start_type(d.config.start_type) || d.config.account.empty()) {
      return error_reply(code::kInvalidRequest);
    }
    d.access = std::move(*access);
    services_[name] = Service{std::move(record), Runtime{}};
    if (save() != 0) {
      // A client told of a failure must not find the service there afterwards.
      services_.erase(name);
      return error_reply(code::kInvalidRequest);
    }
    return ok_reply();
  }

  auto it = services_.find(name);
  if (it == services_.end()) return error_reply(code::kDoesNotExist);
  Service& service = it->second;
  const std::uint32_t rights = rights_of(service, uid);
  // Another account learns nothing of a service it holds no right on.
  if (rights == 0) return error_reply(code::kDoesNotExist);
  // Every wanted bit must be held, not just one of them.
  auto need = [&](std::uint32_t wanted) { return (rights & wanted) == wanted; };
  Runtime& run = service.run;
  auto number = [](std::uint32_t value) { return std::to_string(value); };

  // Opening leaves nothing behind in the manager. It tests the rights at this moment, and later
  // requests test them again.
  if (op == "open") {
    if (run.marked_for_delete) return error_reply(code::kMarkedForDelete);
    bool ok = true;
    std::uint32_t wanted = message_u32(request, "access", ok);
    if (!ok) return error_reply(code::kInvalidRequest);
    // Asking for access 0 passes for an account that holds any right on the service.
    if (!need(wanted)) return error_reply(code::kAccessDenied);
    return ok_reply();
  }
  if (op == "query") {
    if (!need(right::kQueryStatus)) return error_reply(code::kAccessDenied);
    // A process that reported stopped but has not exited yet still holds
    // what it held (its pool directory's lock, its files): until it is gone
    // the service is stopping, and its pid is there to wait on.
    const bool lingering = run.state == state::kStopped && run.pid != 0;
    const bool live = run.state != state::kStopped || lingering;
    const std::uint32_t shown = lingering ? state::kStopPending : run.state;
    // controls_accepted follows the real state and not the shown one: it is 1 only while the
    // service runs, the one state in which a stop is taken.
    return encode_service_message({{"service_type", number(service.record.definition.config.service_type)},
                                   {"current_state", number(shown)},
                                   {"controls_accepted", number(run.state == state::kRunning ? 1 : 0)},
                                   {"win32_exit_code", number(run.win32_exit_code)},
                                   {"service_exit_code", number(run.service_exit_code)},
                                   {"process_id", number(live ? static_cast<std::uint32_t>(run.pid) : 0)}});
  }
  if (op == "config") {
    if (!need(right::kQueryConfig)) return error_reply(code::kAccessDenied);
    const auto& config = service.record.definition.config;
    return encode_service_message({{"service_type", number(config.service_type)},
                                   {"start_type", number(config.start_type)},
                                   {"command_line", config.command_line},
                                   {"account", config.account}});
  }
  if (op == "set_access") {
    if (uid != 0) return error_reply(code::kAccessDenied);
    if (run.marked_for_delete) return error_reply(code::kMarkedForDelete);
    bool ok = true;
    auto access = parse_access(text("access", ok));
    if (!ok || !access) return error_reply(code::kInvalidRequest);
    // Kept to undo the change in memory when it cannot be saved.
    ServiceRecord before = service.record;
    service.record.definition.access = std::move(*access);
    if (save() != 0) {
      service.record = std::move(before);
      return error_reply(code::kInvalidRequest);
    }
    return ok_reply();
  }
  if (op == "set_start_type" || op == "set_failure_actions" || op == "set_failure_flag") {
    if (!need(right::kChangeConfig)) return error_reply(code::kAccessDenied);
    if (run.marked_for_delete) return error_reply(code::kMarkedForDelete);
    // The values are tested before the record is changed, so the returns for bad input need no
    // undoing; the copy is for a failed save.
    ServiceRecord before = service.record;
    bool ok = true;
    if (op == "set_start_type") {
      std::uint32_t value = message_u32(request, "start_type", ok);
      if (!ok || !valid_start_type(value)) return error_reply(code::kInvalidRequest);
      service.record.definition.config.start_type = value;
    } else {
      const std::string enabled = text("enabled", ok);
      if (!ok || (enabled != "0" && enabled != "1")) return error_reply(code::kInvalidRequest);
      (op == "set_failure_actions" ? service.record.failure_actions : service.record.failure_on_error_exit) =
          enabled == "1";
    }
    if (save() != 0) {
      service.record = std::move(before);
      return error_reply(code::kInvalidRequest);
    }
    return ok_reply();
  }
  if (op == "start") {
    if (!need(right::kStart)) return error_reply(code::kAccessDenied);
    if (int rc = start(service); rc != 0) return error_reply(rc);
    return ok_reply();
  }
  if (op == "stop") {
    if (!need(right::kStop)) return error_reply(code::kAccessDenied);
    if (run.state == state::kStopped) {
      // A stopped service may be waiting for its restart. The stop cancels it, though the reply
      // still says that nothing was active.
      run.restart_due_ms.reset();
      return error_reply(code::kNotActive);
    }
    if (run.state != state::kRunning) return error_reply(code::kCannotAcceptControl);
    // A repeated stop gets the same answer, but the service is not asked a second time.
    if (!run.stop_sent) {
      if (!run.channel.valid() || !sent_stop(run.channel.fd())) platform::ask_process_to_end(run.pid);
      run.stop_sent = true;
    }
    // The pid lets the client watch the process to its end, past the moment it reports stopped.
    return encode_service_message(
        {{"current_state", number(run.state)}, {"process_id", number(static_cast<std::uint32_t>(run.pid))}});
  }
  if (op == "delete") {
    if (!need(right::kDelete)) return error_reply(code::kAccessDenied);
    if (run.marked_for_delete) return error_reply(code::kMarkedForDelete);
    // With a process still there, the entry stays until on_exit erases it, so that the process can
    // be watched and reaped. The save already leaves the service out of the database.
    if (run.pid != 0) {
      run.marked_for_delete = true;
      run.restart_due_ms.reset();
      save();
      return ok_reply();
    }
    // it, service and run are dead after this line; only the reply may follow.
    services_.erase(it);
    save();
    return ok_reply();
  }
  return error_reply(code::kInvalidRequest);
}

void ServiceManager::run() {
  for (auto& [name, service] : services_) {
    if (service.record.definition.config.start_type == start_type::kAutomatic) start(service);
  }
  while (!shutdown_.load()) {
    // The positions matter below: 0 is the wake event, 1 the listening socket, then the services'
    // descriptors in step with service_fds, and the connections from first_connection on.
    std::vector<platform::InputWait> fds;
    fds.push_back({wake_.fd(), false});
    fds.push_back({listen_.fd(), false});
    // Names and not pointers, because on_exit may erase a service while this list is in use.
    std::vector<std::pair<std::string, bool>> service_fds;  // name, is the pidfd
    for (auto& [name, service] : services_) {
      if (service.run.channel.valid()) {
        fds.push_back({service.run.channel.fd(), false});
        service_fds.emplace_back(name, false);
      }
      if (service.run.pidfd.valid()) {
        fds.push_back({service.run.pidfd.fd(), false});
        service_fds.emplace_back(name, true);
      }
    }
    const std::size_t first_connection = fds.size();
    for (const auto& c : connections_) fds.push_back({c.socket.fd(), false});

    // Waits at most 1 s, and each due time can only shorten that: a restart due in 300 ms gives
    // 300, a connection due in 700 leaves it at 300, and anything overdue gives 0.
    int timeout = 1000;
    const std::int64_t now = clock_.now_ms();
    for (const auto& [name, service] : services_) {
      if (service.run.restart_due_ms) {
        timeout = static_cast<int>(std::clamp<std::int64_t>(*service.run.restart_due_ms - now, 0, timeout));
      }
    }
    for (const auto& c : connections_) {
      timeout = static_cast<int>(std::clamp<std::int64_t>(connection_deadline(c) - now, 0, timeout));
    }
    if (int rc = platform::wait_for_input(fds, timeout); rc != 0 && rc != EINTR) break;
    // Undrained, the event would end each following wait at once.
    if (fds[0].ready) wake_.drain();
    // Reports before exits, so that a stop reported just before the end
    // counts as one.
    for (std::size_t i = 0; i < service_fds.size(); ++i) {
      if (!fds[2 + i].ready || service_fds[i].second) continue;
      if (auto it = services_.find(service_fds[i].first); it != services_.end() && it->second.run.channel.valid()) {
        read_channel(it->second);
      }
    }
    for (std::size_t i = 0; i < service_fds.size(); ++i) {
      if (fds[2 + i].ready && service_fds[i].second) on_exit(service_fds[i].first);
    }
    // Read again, since the wait may have taken up to a second.
    const std::int64_t later = clock_.now_ms();
    for (auto& [name, service] : services_) {
      if (service.run.restart_due_ms && *service.run.restart_due_ms <= later) {
        // Cleared before the try: start() clears it only on success, and a refused start would
        // otherwise be tried again in every round.
        service.run.restart_due_ms.reset();
        if (start(service) != 0) service.run.win32_exit_code = code::kStartFailed;
      }
    }

    std::vector<Connection> kept;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      bool done = false;
      // This index holds because connections_ has not changed since the descriptors were listed.
      if (fds[first_connection + i].ready) {
        char buffer[4096];
        auto n = platform::receive_now(c.socket.fd(), buffer);
        if (n && *n > 0) {
          c.buffer.append(buffer, *n);
          auto end = c.buffer.find('\n');
          if (end != std::string::npos) {
            // One request per connection: what follows the first newline is dropped when the
            // connection closes.
            std::string reply = handle_request(c.buffer.substr(0, end), c.uid);
            [[maybe_unused]] auto sent = platform::send_now(c.socket.fd(), reply);
            done = true;
          } else if (c.buffer.size() > kRequestLimit) {
            done = true;
          }
        } else if (n || (n.error() != EAGAIN && n.error() != EWOULDBLOCK)) {
          done = true;
        }
      }
      // Tested before the deadline, so a request that became whole in this round is answered even
      // if its time has just run out.
      if (done) {
        c.socket.close();
      } else if (later >= connection_deadline(c)) {
        turn_away(c.socket);
      } else {
        kept.push_back(std::move(c));
      }
    }
    connections_ = std::move(kept);

    // New connections come last, because connections_ has to stay in step with fds until the loop
    // above is done.
    if (fds[1].ready) {
      for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
        auto peer = platform::accept_unix_peer(listen_.fd());
        if (!peer) break;
        // Of an unknown account, a connection is closed at once.
        if (!peer->uid) continue;
        admit(std::move(peer->file), static_cast<std::uint32_t>(*peer->uid));
      }
    }
  }
  stop_all();
}

namespace {
// A signal handler gets no argument of its own, so the manager it should stop is kept here.
ServiceManager* running_manager = nullptr;

void on_stop_signal(int) {
  if (running_manager) running_manager->request_shutdown();
}
}  // namespace

int run_at_environment_places(const char* program, Clock& clock, void (*opened)(ServiceManager&)) {
  auto socket = platform::service_manager_socket_path();
  auto state = platform::service_manager_state_dir();
  if (!socket || !state) {
    // When both places are missing, the socket's variable is the one named.
    std::fprintf(stderr, "%s: %s must name a place only root can change\n", program,
                 socket ? "TARNWICK_SERVICE_MANAGER_STATE" : "TARNWICK_SERVICE_MANAGER_SOCKET");
    return 1;
  }
  auto manager = ServiceManager::open({*socket, *state, platform::service_location_environment()}, clock);
  if (!manager) {
    std::fprintf(stderr, "%s: %s\n", program, manager.error().c_str());
    return 1;
  }
  // Set before the handler is installed, so that an early signal is not lost, and cleared after
  // run(), before the manager is destroyed.
  running_manager = manager->get();
  platform::handle_stop_signals(on_stop_signal);
  // Writing to a client or service that has closed its end would otherwise end the manager by
  // SIGPIPE.
  platform::ignore_broken_pipe_signal();
  if (opened) opened(**manager);
  // The sign that requests are taken from now on.
  std::fputs("ready\n", stdout);
  // Into a pipe or file stdout is buffered, and a program waiting for this line would not see it
  // without the flush.
  std::fflush(stdout);
  (*manager)->run();
  running_manager = nullptr;
  return 0;
}

}  // namespace tarnwick::service_manager
