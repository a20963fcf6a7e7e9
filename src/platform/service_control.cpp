/*
 * Turns each service operation into a key=value message, sends it to the manager over a Unix
 * socket and maps the reply to a record, an empty success or a ServiceFailure. Requests go through
 * call_manager, which finds the socket, encodes the line once and repeats it while the answer is
 * busy; call_manager_once makes a single try on a connection of its own, so no state is carried
 * between calls. Separate from that path are a pidfd watch for the end of a process and
 * ServiceStatusChannel, the service's own end of an inherited socket, which reuses the same
 * encoding and send loop.
 */
#include "platform/service_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/env.hpp"
#include "platform/private_files.hpp"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// The largest reply the manager sends; more is a broken reply.
constexpr std::size_t kReplyLimit = 1 << 16;
// The longest wait for the manager's answer: it answers from one loop that
// never blocks on a service. A connection waits as long for room in the
// manager's backlog.
constexpr int kReplyTimeoutMs = 10000;
// A request turned away busy was not carried out: it is made again, after
// 20 ms, 40 ms, … up to 500 ms between tries, for 5 s in all. The manager
// turns away a connection that has sent nothing for 1 s, so a caller that
// was only slow, or whose account briefly held its share, gets in.
constexpr auto kBusyRetryFor = std::chrono::seconds(5);
constexpr auto kFirstBusyPause = std::chrono::milliseconds(20);
constexpr auto kLongestBusyPause = std::chrono::milliseconds(500);

// Closes the connection on each of the many returns of call_manager_once. A failed socket() leaves
// -1, which the destructor skips. Copying is deleted because two owners would close the same
// number twice, the second time perhaps after it was reused for another file.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Code 0 is what marks a failure as the system's rather than the manager's; service_failure_text
// then reads the errno instead of the code.
ServiceFailure os_failure(int error) { return ServiceFailure{0, error}; }

// Loops because send may take only part of the bytes. On false, errno still holds the reason, and
// both callers read it straight afterwards, so nothing that may change errno belongs between the
// failing send and the return.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE; without it SIGPIPE could end the whole
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes that may stand unescaped in a value. Blank separates fields, newline ends the line, '='
// ends a key and '%' starts an escape, so none of these qualifies. The encoder and the decoder
// share this test: what one escapes, the other refuses to see raw.
bool plain_byte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '%' && c != '='; }

// Returns -1 for a character that is no hex digit. Lower case is accepted too, although
// encode_service_message writes upper case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One request over one connection, one reply line.
ServiceResult<ServiceMessage> call_manager_once(const sockaddr_un& address, const std::string& request) {
  // Close-on-exec keeps the connection out of programs that another thread may start meanwhile.
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_failure(errno));
  // Must be set before connect, whose wait for backlog room it limits to 10 s; when that runs out,
  // connect fails with EAGAIN. The same limit then holds for each blocking send.
  const timeval backlog_wait{kReplyTimeoutMs / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &backlog_wait, sizeof(backlog_wait));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // A full backlog: the manager runs but has not taken the connection.
    if (errno == EAGAIN) return std::unexpected(ServiceFailure{service_code::kBusy, 0});
    return std::unexpected(os_failure(errno));
  }
  // A manager that turned the connection away may have closed it before the
  // request went out; its answer still waits to be read.
  const bool sent = send_all(fd.get(), request);
  // Saved at once because poll and recv below overwrite errno. It means something only when `sent`
  // is false.
  const int send_error = errno;
  // When no reply can be read either, a failed send is the earlier cause and is the one reported:
  // send failing with EPIPE followed by an end of stream gives EPIPE, not ECONNRESET.
  auto lost = [&](int error) { return std::unexpected(os_failure(sent ? error : send_error)); };

  std::string reply;
  char buffer[4096];
  // The reply is complete at its first newline and may arrive in several pieces; anything after
  // that newline is ignored.
  while (reply.find('\n') == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, kReplyTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return lost(ready == 0 ? ETIMEDOUT : errno);
    ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lost(errno);
    // The manager closed the connection before finishing a line, so even a partial reply counts as
    // lost.
    if (n == 0) return lost(ECONNRESET);
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > kReplyLimit) return std::unexpected(os_failure(EPROTO));
  }
  auto message = decode_service_message(std::string_view(reply).substr(0, reply.find('\n')));
  if (!message) return std::unexpected(os_failure(EPROTO));
  // A "code" field is what tells a refusal from a success, so no successful reply may carry one.
  if (message->contains("code")) {
    auto code = service_message_number(*message, "code");
    // Zero is refused because ServiceFailure uses code 0 for "no answer came"; passed on, it would
    // read as a system failure with errno 0.
    if (!code || *code == 0) return std::unexpected(os_failure(EPROTO));
    return std::unexpected(ServiceFailure{static_cast<int>(*code), 0});
  }
  return std::move(*message);
}

// Makes one request and repeats it only on kBusy; other failures and successes return from the
// first try that yields them.
ServiceResult<ServiceMessage> call_manager(const ServiceMessage& request) {
  auto socket_path = service_manager_socket_path();
  if (!socket_path) return std::unexpected(os_failure(socket_path.error()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket_path->string();
  // Equal length is refused too, since the terminating NUL copied below needs a byte: with Linux's
  // 108-byte sun_path, the longest path is 107 bytes.
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected(os_failure(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const std::string line = encode_service_message(request);
  const auto give_up = std::chrono::steady_clock::now() + kBusyRetryFor;
  auto pause = std::chrono::milliseconds(kFirstBusyPause);
  for (;;) {
    auto reply = call_manager_once(address, line);
    // Gives up before sleeping if the pause would end past the deadline. With immediate busy
    // answers the pauses are 20, 40, 80, 160 and 320 ms, then 500 ms each; after 13 of them 4620
    // ms have gone, and another 500 would pass 5000, so the 14th answer is returned. A try that
    // waited 10 s for backlog room is already past the deadline and is not repeated.
    if (reply || reply.error().code != service_code::kBusy || std::chrono::steady_clock::now() + pause > give_up) {
      return reply;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(kLongestBusyPause));
  }
}

// For operations where success carries nothing the caller needs: fields in the reply are dropped.
ServiceResult<void> call_void(const ServiceMessage& request) {
  auto reply = call_manager(request);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// A missing, empty or malformed number reads as 0, so a caller can't tell these from a real zero.
std::uint32_t number_or_zero(const ServiceMessage& message, const char* key) {
  return service_message_number(message, key).value_or(0);
}

std::string text_or_empty(const ServiceMessage& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? std::string() : it->second;
}

// The fields common to requests about one service; callers add further ones by key before sending.
ServiceMessage named(const char* op, const std::string& name) { return {{"op", op}, {"name", name}}; }

constexpr const char* kDefaultSocket = "/run/tarnwick/service-manager.sock";

// A process that sudo or pkexec made root for another account takes a
// place from its environment only when that account could not have
// prepared it: root works there.
SysResult<fs::path> path_from_env(const char* variable, const char* fallback) {
  auto value = env_var(variable);
  // An empty variable counts as unset, here and in the other functions that read these variables.
  if (!value || value->empty()) return fs::path(fallback);
  fs::path path(*value);
  if (elevating_account()) {
    // ENOENT becomes EACCES because callers take ENOENT from connect_service_manager to mean that
    // no manager runs, while here the named place was refused.
    if (int rc = check_root_controlled(path); rc != 0) return std::unexpected(rc == ENOENT ? EACCES : rc);
  }
  return path;
}

}  // namespace

// Fields come out in the map's key order, not in the order they were added: op "start" with name
// "a b" gives "name=a%20b op=start" and a newline. Only values are escaped, so a key must itself
// be free of blanks, '=' and newlines. An empty message is a lone newline.
std::string encode_service_message(const ServiceMessage& message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [key, value] : message) {
    if (!out.empty()) out.push_back(' ');
    out += key;
    out.push_back('=');
    for (char c : value) {
      // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 splits into 12 and 3 and
      // is written "%C3". A negative char would shift to a negative index.
      const auto byte = static_cast<unsigned char>(c);
      if (plain_byte(byte)) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    }
  }
  out.push_back('\n');
  return out;
}

// Expects the line without its newline. One bad field rejects the whole message, so callers never
// see a partly read one; an empty line is a valid message with no fields.
std::optional<ServiceMessage> decode_service_message(std::string_view line) {
  ServiceMessage out;
  while (!line.empty()) {
    const auto blank = line.find(' ');
    std::string_view field = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    const auto equals = field.find('=');
    // Refuses a field with no key or no '='. Two blanks in a row produce an empty field and fail
    // here too, while "key=" passes with an empty value.
    if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
    std::string value;
    for (std::size_t i = equals + 1; i < field.size(); ++i) {
      if (field[i] != '%') {
        if (!plain_byte(static_cast<unsigned char>(field[i]))) return std::nullopt;
        value.push_back(field[i]);
        continue;
      }
      // The bounds checks make an escape cut off by the end of the field, such as "%4", count as a
      // bad digit instead of reading beyond it.
      const int high = i + 1 < field.size() ? hex_value(field[i + 1]) : -1;
      const int low = i + 2 < field.size() ? hex_value(field[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      // For "%2C" the digits are 2 and 12, giving 44, a comma.
      value.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
    // emplace does not overwrite, so a repeated key is detected and the message refused rather
    // than one of the two values silently winning.
    if (!out.emplace(std::string(field.substr(0, equals)), std::move(value)).second) return std::nullopt;
  }
  return out;
}

// The whole value must be the number: "12x" stops short of the end, "-1" has no leading digit and
// "4294967296" overflows, and each gives nothing.
std::optional<std::uint32_t> service_message_number(const ServiceMessage& message, const std::string& key) {
  auto it = message.find(key);
  if (it == message.end() || it->second.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = it->second.data() + it->second.size();
  auto [at, ec] = std::from_chars(it->second.data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// Codes without a case of their own, such as kProcessAborted, fall to the default and show their
// number: "service manager error 1067".
std::string service_failure_text(const ServiceFailure& failure) {
  switch (failure.code) {
    case 0:
      return std::strerror(failure.os_error);
    case service_code::kAccessDenied:
      return "access is denied (5)";
    case service_code::kInvalidRequest:
      return "the request is invalid (87)";
    case service_code::kBusy:
      return "the service manager is busy (170)";
    case service_code::kAlreadyRunning:
      return "an instance of the service is already running (1056)";
    case service_code::kDisabled:
      return "the service cannot be started because it is disabled (1058)";
    case service_code::kDoesNotExist:
      return "the specified service does not exist as an installed service (1060)";
    case service_code::kCannotAcceptControl:
      return "the service cannot accept control messages at this time (1061)";
    case service_code::kNotActive:
      return "the service has not been started (1062)";
    case service_code::kMarkedForDelete:
      return "the specified service has been marked for deletion (1072)";
    case service_code::kExists:
      return "the specified service already exists (1073)";
    case service_code::kStartFailed:
      return "the service could not be started (1053)";
    default:
      return "service manager error " + std::to_string(failure.code);
  }
}

SysResult<fs::path> service_manager_socket_path() {
  return path_from_env("TARNWICK_SERVICE_MANAGER_SOCKET", kDefaultSocket);
}

fs::path service_manager_socket_named() {
  auto value = env_var("TARNWICK_SERVICE_MANAGER_SOCKET");
  return value && !value->empty() ? fs::path(*value) : fs::path(kDefaultSocket);
}

SysResult<fs::path> service_manager_state_dir() {
  return path_from_env("TARNWICK_SERVICE_MANAGER_STATE", "/var/lib/tarnwick/service-manager");
}

SysResult<fs::path> program_files_dir() { return path_from_env("TARNWICK_PROGRAM_FILES", "/opt/tarnwick"); }

// Skips empty values as path_from_env does, so a child falls back to the same defaults. The values
// are passed as they stand, without the check made for an elevated process.
std::vector<std::string> service_location_environment() {
  std::vector<std::string> out;
  for (const char* name :
       {"TARNWICK_SERVICE_MANAGER_SOCKET", "TARNWICK_SERVICE_MANAGER_STATE", "TARNWICK_PROGRAM_FILES"}) {
    if (auto value = env_var(name); value && !value->empty()) out.push_back(std::string(name) + "=" + *value);
  }
  return out;
}

// Makes a full request rather than merely connecting, so success means that the manager read a
// line and answered it.
ServiceResult<void> connect_service_manager() { return call_void({{"op", "connect"}}); }

namespace {

// Writes "uid:rights" pairs in decimal, joined by commas: uid 1000 with kQueryStatus and kStart
// (0x4 + 0x10) becomes "1000:20". No entries give an empty string, which is still sent as an empty
// field.
std::string access_text(const std::vector<ServiceAccessEntry>& entries) {
  std::string access;
  for (const auto& entry : entries) {
    if (!access.empty()) access.push_back(',');
    access += std::to_string(entry.uid) + ":" + std::to_string(entry.rights);
  }
  return access;
}

}  // namespace

ServiceResult<void> create_service(const ServiceDefinition& definition) {
  const std::string access = access_text(definition.access);
  ServiceMessage request = named("create", definition.name);
  request["service_type"] = std::to_string(definition.config.service_type);
  request["start_type"] = std::to_string(definition.config.start_type);
  request["command_line"] = definition.config.command_line;
  request["account"] = definition.config.account;
  request["access"] = access;
  return call_void(request);
}

// Nothing stays open afterwards: the connection is closed on return, so there is no handle to
// release and later calls name the service again.
ServiceResult<void> open_service(const std::string& name, std::uint32_t access) {
  ServiceMessage request = named("open", name);
  request["access"] = std::to_string(access);
  return call_void(request);
}

ServiceResult<void> set_service_access(const std::string& name, const std::vector<ServiceAccessEntry>& access) {
  ServiceMessage request = named("set_access", name);
  request["access"] = access_text(access);
  return call_void(request);
}

ServiceResult<ServiceStatusRecord> query_service(const std::string& name) {
  auto reply = call_manager(named("query", name));
  if (!reply) return std::unexpected(reply.error());
  // The reply's checkpoint, wait_hint and service_flags are not read; those members keep their
  // default of 0.
  ServiceStatusRecord status;
  status.service_type = number_or_zero(*reply, "service_type");
  status.current_state = number_or_zero(*reply, "current_state");
  status.controls_accepted = number_or_zero(*reply, "controls_accepted");
  status.win32_exit_code = number_or_zero(*reply, "win32_exit_code");
  status.service_exit_code = number_or_zero(*reply, "service_exit_code");
  status.process_id = number_or_zero(*reply, "process_id");
  return status;
}

ServiceResult<ServiceConfigRecord> query_service_config(const std::string& name) {
  auto reply = call_manager(named("config", name));
  if (!reply) return std::unexpected(reply.error());
  ServiceConfigRecord config;
  config.service_type = number_or_zero(*reply, "service_type");
  config.start_type = number_or_zero(*reply, "start_type");
  config.command_line = text_or_empty(*reply, "command_line");
  config.account = text_or_empty(*reply, "account");
  return config;
}

ServiceResult<void> change_service_start_type(const std::string& name, std::uint32_t start_type) {
  ServiceMessage request = named("set_start_type", name);
  request["start_type"] = std::to_string(start_type);
  return call_void(request);
}

ServiceResult<void> set_service_failure_actions(const std::string& name, bool enabled) {
  ServiceMessage request = named("set_failure_actions", name);
  request["enabled"] = enabled ? "1" : "0";
  return call_void(request);
}

ServiceResult<void> set_service_failure_on_error_exit(const std::string& name, bool on_error_exit) {
  ServiceMessage request = named("set_failure_flag", name);
  request["enabled"] = on_error_exit ? "1" : "0";
  return call_void(request);
}

ServiceResult<void> start_service(const std::string& name) { return call_void(named("start", name)); }

ServiceResult<ServiceStatusRecord> stop_service(const std::string& name) {
  auto reply = call_manager(named("stop", name));
  if (!reply) return std::unexpected(reply.error());
  // Only the state and the process id are taken from the reply; the other members hold defaults
  // and say nothing about the service.
  ServiceStatusRecord status;
  status.current_state = number_or_zero(*reply, "current_state");
  status.process_id = number_or_zero(*reply, "process_id");
  return status;
}

ServiceResult<void> delete_service(const std::string& name) { return call_void(named("delete", name)); }

// Called through syscall, which returns -1 and sets errno on failure. The caller owns the
// descriptor and must close it; wait_process_exit leaves it open.
std::expected<int, int> open_process_exit_watch(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::unexpected(errno);
  return static_cast<int>(fd);
}

// A timeout of 0 only looks, and a negative one waits without limit. Polling consumes nothing, so
// once the process has ended further calls return 1 again.
int wait_process_exit(int watch, int timeout_ms) {
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -errno;
    return ready > 0 ? 1 : 0;
  }
}

// Takes over the inherited descriptor once its checks pass, then removes the variable and sets
// close-on-exec, so that programs started later neither see nor hold the channel. A second call
// therefore gets EBADF, which keeps a single owner for the descriptor.
std::expected<ServiceStatusChannel, int> ServiceStatusChannel::connect() {
  auto text = env_var("TARNWICK_SERVICE_CHANNEL");
  if (!text || text->empty()) return std::unexpected(EBADF);
  int fd = -1;
  auto [at, ec] = std::from_chars(text->data(), text->data() + text->size(), fd);
  // The variable must be a number and nothing else, and 0 to 2 are refused because they are the
  // standard streams.
  if (ec != std::errc() || at != text->data() + text->size() || fd < 3) return std::unexpected(EBADF);
  int type = 0;
  socklen_t length = sizeof(type);
  // Confirms that the number is an open stream socket in this process, since a variable can
  // outlive the descriptor it names.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return std::unexpected(EBADF);
  }
  ::unsetenv("TARNWICK_SERVICE_CHANNEL");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ServiceStatusChannel(fd);
}

// The source gives up its descriptor, so only the new object closes it.
ServiceStatusChannel::ServiceStatusChannel(ServiceStatusChannel&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

ServiceStatusChannel::~ServiceStatusChannel() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends one line and waits for no answer: report(kRunning) writes "service_exit_code=0 state=4
// win32_exit_code=0" and a newline. A return of 0 means the bytes were handed to the socket, not
// that the manager acted on them.
int ServiceStatusChannel::report(std::uint32_t state, std::uint32_t win32_exit_code,
                                 std::uint32_t service_exit_code) {
  ServiceMessage line = {{"state", std::to_string(state)},
                         {"win32_exit_code", std::to_string(win32_exit_code)},
                         {"service_exit_code", std::to_string(service_exit_code)}};
  return send_all(fd_, encode_service_message(line)) ? 0 : errno;
}

bool ServiceStatusChannel::wait_for_stop() {
  // Kept across reads because a stream may split the request, for instance "st" and then "op\n".
  std::string pending;
  char buffer[256];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream and a failed read both count as the manager having gone away.
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    if (pending.find("stop\n") != std::string::npos) return true;
    // Bounds the memory used by other input. The last 8 bytes stay because up to 4 of them may
    // begin a "stop\n" still arriving; the search comes first, so no complete request is trimmed
    // away.
    if (pending.size() > 4096) pending.erase(0, pending.size() - 8);
  }
}

}  // namespace tarnwick::platform
