#include "service_manager/service_manager.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service_manager/command_line.hpp"

namespace tarnwick::service_manager {

namespace fs = std::filesystem;
namespace right = platform::service_right;
namespace code = platform::service_code;
namespace state = platform::service_state;
namespace start_type = platform::service_start;

namespace {

constexpr std::size_t kRequestLimit = 1 << 16;
constexpr std::size_t kConnectionLimit = 128;
constexpr std::int64_t kConnectionTimeoutMs = 5000;
constexpr std::int64_t kShutdownGraceMs = 10000;
constexpr std::size_t kChannelLimit = 1 << 12;

std::int64_t steady_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

using platform::ServiceMessage;
using platform::encode_service_message;
using platform::service_message_number;

std::string error_reply(int value) { return encode_service_message({{"code", std::to_string(value)}}); }
std::string ok_reply() { return encode_service_message({{"ok", "1"}}); }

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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What a child needs, made before the fork: after it, only calls that are
// safe in a child of a threaded process run.
struct SpawnPlan {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<SpawnPlan> plan_spawn(const platform::ServiceConfigRecord& config,
                                    const std::vector<std::string>& environment) {
  SpawnPlan plan;
  plan.args = split_command_line(config.command_line);
  if (plan.args.empty() || !fs::path(plan.args.front()).is_absolute()) return std::nullopt;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(config.account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  plan.uid = found->pw_uid;
  plan.gid = found->pw_gid;
  int count = 64;
  plan.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count) < 0) {
    plan.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count) < 0) return std::nullopt;
  }
  plan.groups.resize(static_cast<std::size_t>(count));
  plan.env = {"TARNWICK_SERVICE_CHANNEL=3", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"};
  plan.env.insert(plan.env.end(), environment.begin(), environment.end());
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

[[noreturn]] void run_child(const SpawnPlan& plan, int channel) {
  ::setsid();
  sigset_t all;
  ::sigemptyset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(127);
  if (channel == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (::dup2(channel, 3) < 0) {
    ::_exit(127);
  }
  if (null != 0) ::dup2(null, 0);
  ::dup2(null == 0 ? 0 : null, 1);
  ::dup2(null == 0 ? 0 : null, 2);
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 1024; ++fd) ::close(fd);
  }
  if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) ::_exit(127);
  if (::setresgid(plan.gid, plan.gid, plan.gid) != 0) ::_exit(127);
  if (::setresuid(plan.uid, plan.uid, plan.uid) != 0) ::_exit(127);
  if (::chdir("/") != 0) ::_exit(127);
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  ::_exit(127);
}

std::uint32_t message_u32(const ServiceMessage& message, const char* key, bool& ok) {
  auto value = service_message_number(message, key);
  if (!value) ok = false;
  return value.value_or(0);
}

// "uid:rights" entries separated by commas.
std::optional<std::vector<platform::ServiceAccessEntry>> parse_access(const std::string& text) {
  std::vector<platform::ServiceAccessEntry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const auto colon = item.find(':');
    if (colon == std::string::npos) return std::nullopt;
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
  std::unique_ptr<ServiceManager> manager(new ServiceManager(std::move(config), clock));
  ServiceManager& m = *manager;
  std::error_code ec;
  fs::create_directories(m.config_.state_dir, ec);
  if (ec) return std::unexpected("cannot create " + m.config_.state_dir.string() + ": " + ec.message());
  ::chmod(m.config_.state_dir.c_str(), 0700);
  m.lock_fd_ = ::open((m.config_.state_dir / "manager.lock").c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m.lock_fd_ < 0) return std::unexpected(std::string("cannot open the manager lock: ") + std::strerror(errno));
  if (::flock(m.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(std::string("another service manager uses ") + m.config_.state_dir.string());
  }
  auto records = load_service_database(m.config_.state_dir);
  if (!records) return std::unexpected(records.error());
  for (auto& record : *records) {
    std::string name = record.definition.name;
    m.services_[name] = Service{std::move(record), Runtime{}};
  }

  const std::string socket_text = m.config_.socket_path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + socket_text);
  std::memcpy(address.sun_path, socket_text.c_str(), socket_text.size() + 1);
  fs::create_directories(m.config_.socket_path.parent_path(), ec);
  if (ec) return std::unexpected("cannot create the socket directory: " + ec.message());
  // The database lock is held, so a socket left at the path is a dead
  // manager's.
  struct stat existing {};
  if (::lstat(socket_text.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return std::unexpected(socket_text + " exists and is not a socket");
    ::unlink(socket_text.c_str());
  }
  m.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m.listen_fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (::bind(m.listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected("cannot bind " + socket_text + ": " + std::strerror(errno));
  }
  // Everyone may ask; the rights of the asking account decide what happens.
  if (::chmod(socket_text.c_str(), 0666) != 0 || ::listen(m.listen_fd_, 64) != 0) {
    return std::unexpected("cannot listen on " + socket_text + ": " + std::strerror(errno));
  }
  m.wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake_fd_ < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  return manager;
}

ServiceManager::~ServiceManager() {
  for (auto& c : connections_) close_fd(c.fd);
  for (auto& [name, service] : services_) {
    close_fd(service.run.pidfd);
    close_fd(service.run.channel);
  }
  if (listen_fd_ >= 0) ::unlink(config_.socket_path.c_str());
  close_fd(listen_fd_);
  close_fd(wake_fd_);
  close_fd(lock_fd_);
}

void ServiceManager::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof(one));
}

void ServiceManager::request_shutdown() {
  shutdown_.store(true);
  wake();
}

int ServiceManager::save() {
  std::vector<ServiceRecord> records;
  for (const auto& [name, service] : services_) {
    if (!service.run.marked_for_delete) records.push_back(service.record);
  }
  return save_service_database(config_.state_dir, records);
}

std::uint32_t ServiceManager::rights_of(const Service& service, std::uint32_t uid) const {
  if (uid == 0) return right::kAll;
  std::uint32_t rights = 0;
  for (const auto& entry : service.record.definition.access) {
    if (entry.uid == uid) rights |= entry.rights;
  }
  return rights;
}

int ServiceManager::start(Service& service) {
  Runtime& run = service.run;
  if (run.marked_for_delete) return code::kMarkedForDelete;
  if (run.state != state::kStopped || run.pid != 0) return code::kAlreadyRunning;
  if (service.record.definition.config.start_type == start_type::kDisabled) return code::kDisabled;
  auto plan = plan_spawn(service.record.definition.config, config_.service_environment);
  if (!plan) return code::kStartFailed;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return code::kStartFailed;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return code::kStartFailed;
  }
  if (pid == 0) run_child(*plan, pair[1]);
  ::close(pair[1]);
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  run.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (run.pidfd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pair[0]);
    return code::kStartFailed;
  }
  run.pid = pid;
  run.channel = pair[0];
  run.channel_buffer.clear();
  run.state = state::kStartPending;
  run.win32_exit_code = 0;
  run.service_exit_code = 0;
  run.reported_stopped = false;
  run.stop_sent = false;
  run.restart_due_ms.reset();
  return 0;
}

void ServiceManager::read_channel(Service& service) {
  Runtime& run = service.run;
  char buffer[512];
  for (;;) {
    ssize_t n = ::recv(run.channel, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The service let go of its channel; its exit tells the rest.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(run.channel);
      break;
    }
    run.channel_buffer.append(buffer, static_cast<std::size_t>(n));
    if (run.channel_buffer.size() > kChannelLimit) {
      close_fd(run.channel);
      break;
    }
  }
  for (auto end = run.channel_buffer.find('\n'); end != std::string::npos; end = run.channel_buffer.find('\n')) {
    auto report = platform::decode_service_message(std::string_view(run.channel_buffer).substr(0, end));
    run.channel_buffer.erase(0, end + 1);
    if (!report) continue;
    bool ok = true;
    std::uint32_t reported = message_u32(*report, "state", ok);
    std::uint32_t win32 = message_u32(*report, "win32_exit_code", ok);
    std::uint32_t specific = message_u32(*report, "service_exit_code", ok);
    if (!ok || reported < state::kStopped || reported > state::kRunning) continue;
    run.state = reported;
    if (reported == state::kStopped) {
      run.reported_stopped = true;
      run.win32_exit_code = win32;
      run.service_exit_code = specific;
    }
  }
}

void ServiceManager::note_failure(Service& service) {
  Runtime& run = service.run;
  if (!service.record.failure_actions || run.marked_for_delete) return;
  const std::int64_t now = clock_.now_ms();
  if (run.failures > 0 && now - run.last_failure_ms >= kFailureResetMs) run.failures = 0;
  ++run.failures;
  run.last_failure_ms = now;
  const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(run.failures), std::size(kRestartDelaysMs));
  run.restart_due_ms = now + kRestartDelaysMs[step - 1];
}

void ServiceManager::on_exit(const std::string& name) {
  auto it = services_.find(name);
  if (it == services_.end()) return;
  Service& service = it->second;
  Runtime& run = service.run;
  if (run.channel >= 0) read_channel(service);
  ::waitpid(run.pid, nullptr, 0);
  close_fd(run.pidfd);
  close_fd(run.channel);
  run.pid = 0;
  const bool crashed = !run.reported_stopped;
  run.state = state::kStopped;
  if (crashed) {
    run.win32_exit_code = code::kProcessAborted;
    run.service_exit_code = 0;
  }
  if (run.marked_for_delete) {
    services_.erase(it);
    save();
    return;
  }
  if (crashed || (run.win32_exit_code != 0 && service.record.failure_on_error_exit)) note_failure(service);
}

void ServiceManager::stop_all() {
  for (auto& [name, service] : services_) {
    service.run.restart_due_ms.reset();
    if (service.run.pid == 0) continue;
    if (service.run.channel >= 0 && ::send(service.run.channel, "stop\n", 5, MSG_NOSIGNAL | MSG_DONTWAIT) == 5) {
      continue;
    }
    ::kill(service.run.pid, SIGTERM);
  }
  const std::int64_t deadline = steady_ms() + kShutdownGraceMs;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::string> names;
    for (auto& [name, service] : services_) {
      if (service.run.pidfd < 0) continue;
      fds.push_back({service.run.pidfd, POLLIN, 0});
      names.push_back(name);
    }
    if (fds.empty()) return;
    const std::int64_t left = deadline - steady_ms();
    if (left <= 0) break;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) on_exit(names[i]);
    }
  }
  for (auto& [name, service] : services_) {
    if (service.run.pid == 0) continue;
    ::kill(service.run.pid, SIGKILL);
    ::waitpid(service.run.pid, nullptr, 0);
    close_fd(service.run.pidfd);
    close_fd(service.run.channel);
    service.run.pid = 0;
  }
}

std::string ServiceManager::handle_request(const std::string& line, std::uint32_t uid) {
  auto parsed = platform::decode_service_message(line);
  if (!parsed || !parsed->contains("op")) return error_reply(code::kInvalidRequest);
  const ServiceMessage& request = *parsed;
  const std::string op = request.at("op");
  if (op == "connect") return ok_reply();
  auto name_field = request.find("name");
  if (name_field == request.end()) return error_reply(code::kInvalidRequest);
  const std::string name = name_field->second;
  auto text = [&](const char* key, bool& ok) -> std::string {
    auto it = request.find(key);
    if (it == request.end()) {
      ok = false;
      return {};
    }
    return it->second;
  };

  if (op == "create") {
    if (uid != 0) return error_reply(code::kAccessDenied);
    if (!valid_name(name)) return error_reply(code::kInvalidRequest);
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
  auto need = [&](std::uint32_t wanted) { return (rights & wanted) == wanted; };
  Runtime& run = service.run;
  auto number = [](std::uint32_t value) { return std::to_string(value); };

  if (op == "open") {
    if (run.marked_for_delete) return error_reply(code::kMarkedForDelete);
    bool ok = true;
    std::uint32_t wanted = message_u32(request, "access", ok);
    if (!ok) return error_reply(code::kInvalidRequest);
    if (!need(wanted)) return error_reply(code::kAccessDenied);
    return ok_reply();
  }
  if (op == "query") {
    if (!need(right::kQueryStatus)) return error_reply(code::kAccessDenied);
    const bool live = run.state != state::kStopped;
    return encode_service_message({{"service_type", number(service.record.definition.config.service_type)},
                                   {"current_state", number(run.state)},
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
      run.restart_due_ms.reset();
      return error_reply(code::kNotActive);
    }
    if (run.state != state::kRunning) return error_reply(code::kCannotAcceptControl);
    if (!run.stop_sent) {
      if (run.channel < 0 || ::send(run.channel, "stop\n", 5, MSG_NOSIGNAL | MSG_DONTWAIT) != 5) {
        ::kill(run.pid, SIGTERM);
      }
      run.stop_sent = true;
    }
    return encode_service_message(
        {{"current_state", number(run.state)}, {"process_id", number(static_cast<std::uint32_t>(run.pid))}});
  }
  if (op == "delete") {
    if (!need(right::kDelete)) return error_reply(code::kAccessDenied);
    if (run.marked_for_delete) return error_reply(code::kMarkedForDelete);
    if (run.pid != 0) {
      run.marked_for_delete = true;
      run.restart_due_ms.reset();
      save();
      return ok_reply();
    }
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
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    std::vector<std::pair<std::string, bool>> service_fds;  // name, is the pidfd
    for (auto& [name, service] : services_) {
      if (service.run.channel >= 0) {
        fds.push_back({service.run.channel, POLLIN, 0});
        service_fds.emplace_back(name, false);
      }
      if (service.run.pidfd >= 0) {
        fds.push_back({service.run.pidfd, POLLIN, 0});
        service_fds.emplace_back(name, true);
      }
    }
    const std::size_t first_connection = fds.size();
    for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});

    int timeout = 1000;
    const std::int64_t now = clock_.now_ms();
    for (const auto& [name, service] : services_) {
      if (service.run.restart_due_ms) {
        timeout = static_cast<int>(std::clamp<std::int64_t>(*service.run.restart_due_ms - now, 0, timeout));
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof(count));
    }
    // Reports before exits, so that a stop reported just before the end
    // counts as one.
    for (std::size_t i = 0; i < service_fds.size(); ++i) {
      if (fds[2 + i].revents == 0 || service_fds[i].second) continue;
      if (auto it = services_.find(service_fds[i].first); it != services_.end() && it->second.run.channel >= 0) {
        read_channel(it->second);
      }
    }
    for (std::size_t i = 0; i < service_fds.size(); ++i) {
      if (fds[2 + i].revents != 0 && service_fds[i].second) on_exit(service_fds[i].first);
    }
    const std::int64_t later = clock_.now_ms();
    for (auto& [name, service] : services_) {
      if (service.run.restart_due_ms && *service.run.restart_due_ms <= later) {
        service.run.restart_due_ms.reset();
        if (start(service) != 0) service.run.win32_exit_code = code::kStartFailed;
      }
    }

    std::vector<Connection> kept;
    const std::int64_t real_now = steady_ms();
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      bool done = false;
      if (fds[first_connection + i].revents != 0) {
        char buffer[4096];
        ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
          c.buffer.append(buffer, static_cast<std::size_t>(n));
          auto end = c.buffer.find('\n');
          if (end != std::string::npos) {
            std::string reply = handle_request(c.buffer.substr(0, end), c.uid);
            [[maybe_unused]] auto sent = ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            done = true;
          } else if (c.buffer.size() > kRequestLimit) {
            done = true;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          done = true;
        }
      }
      if (!done && real_now - c.opened_ms > kConnectionTimeoutMs) done = true;
      if (done) {
        close_fd(c.fd);
      } else {
        kept.push_back(std::move(c));
      }
    }
    connections_ = std::move(kept);

    if (fds[1].revents != 0) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (connections_.size() >= kConnectionLimit ||
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
          ::close(fd);
          continue;
        }
        connections_.push_back(Connection{fd, static_cast<std::uint32_t>(peer.uid), {}, steady_ms()});
      }
    }
  }
  stop_all();
}

}  // namespace tarnwick::service_manager
