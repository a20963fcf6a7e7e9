// The client of the machine's service manager (tarnwick-service-manager, a
// root daemon): a database of services, each a command line run as its own
// system account, started and stopped on request of the accounts its access
// list names. Every call is one request over the manager's Unix socket,
// which checks the caller's credentials itself; the rights and codes keep
// the values callers compare against.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

namespace service_right {
inline constexpr std::uint32_t kQueryConfig = 0x1;
inline constexpr std::uint32_t kChangeConfig = 0x2;
inline constexpr std::uint32_t kQueryStatus = 0x4;
inline constexpr std::uint32_t kStart = 0x10;
inline constexpr std::uint32_t kStop = 0x20;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kAll = 0xF01FF;
}  // namespace service_right

namespace service_state {
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
}  // namespace service_state

namespace service_start {
inline constexpr std::uint32_t kAutomatic = 2;
inline constexpr std::uint32_t kManual = 3;
inline constexpr std::uint32_t kDisabled = 4;
}  // namespace service_start

// The one service type: a service in a process of its own.
inline constexpr std::uint32_t kServiceOwnProcess = 0x10;

// What the manager answers besides success.
namespace service_code {
inline constexpr int kAccessDenied = 5;
inline constexpr int kInvalidRequest = 87;
// The manager is running but turned the request away unread: it holds as
// many connections as it takes (from this account, or from all), or the
// request was slow to come. Asking again is safe.
inline constexpr int kBusy = 170;
inline constexpr int kAlreadyRunning = 1056;
inline constexpr int kDisabled = 1058;
inline constexpr int kDoesNotExist = 1060;
inline constexpr int kCannotAcceptControl = 1061;
inline constexpr int kNotActive = 1062;
inline constexpr int kProcessAborted = 1067;
inline constexpr int kServiceSpecificError = 1066;
inline constexpr int kMarkedForDelete = 1072;
inline constexpr int kExists = 1073;
inline constexpr int kStartFailed = 1053;
}  // namespace service_code

// A failed call: the manager's code, or, when no answer came (no manager
// listening, a broken reply), `code` 0 and the errno in `os_error`. A call
// the manager answers busy is made again for up to 5 s before it fails with
// kBusy, as does one whose connection finds no room in the manager's
// backlog for 10 s.
struct ServiceFailure {
  int code = 0;
  int os_error = 0;
};
template <class T>
using ServiceResult = std::expected<T, ServiceFailure>;

// The text of a failure for an error's cause: the manager's words for its
// code, or the system's for the errno.
std::string service_failure_text(const ServiceFailure& failure);

struct ServiceStatusRecord {
  std::uint32_t service_type = kServiceOwnProcess;
  std::uint32_t current_state = service_state::kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t process_id = 0;
  std::uint32_t service_flags = 0;
};

struct ServiceConfigRecord {
  std::uint32_t service_type = kServiceOwnProcess;
  std::uint32_t start_type = service_start::kManual;
  std::string command_line;
  std::string account;
};

// Rights of one account over one service; root holds every right always.
struct ServiceAccessEntry {
  std::uint32_t uid = 0;
  std::uint32_t rights = 0;
};

struct ServiceDefinition {
  std::string name;
  ServiceConfigRecord config;
  std::vector<ServiceAccessEntry> access;
};

// One message between the manager and its clients or services: a line of
// blank-separated `key=value` fields, each value percent-escaped.
using ServiceMessage = std::map<std::string, std::string>;
std::string encode_service_message(const ServiceMessage& message);
// Nothing for a line that is not such a message.
std::optional<ServiceMessage> decode_service_message(std::string_view line);
// A field that holds a decimal unsigned 32-bit number.
std::optional<std::uint32_t> service_message_number(const ServiceMessage& message, const std::string& key);

// The places below come from their variable when it is set. In a process
// that sudo or pkexec elevated for another account, a variable is honoured
// only when only root can change the place it names (check_root_controlled);
// EACCES otherwise.

// The socket, from TARNWICK_SERVICE_MANAGER_SOCKET, else
// /run/tarnwick/service-manager.sock.
std::expected<std::filesystem::path, int> service_manager_socket_path();
// The socket's path as the variable or the default names it, trusted or
// not: what a message about it shows.
std::filesystem::path service_manager_socket_named();
// The manager's database directory, from TARNWICK_SERVICE_MANAGER_STATE,
// else /var/lib/tarnwick/service-manager.
std::expected<std::filesystem::path, int> service_manager_state_dir();

// The folder installed programs live in, from TARNWICK_PROGRAM_FILES,
// else /opt/tarnwick.
std::expected<std::filesystem::path, int> program_files_dir();
// The three variables above as "NAME=value", those that are set: what every
// process started on their behalf must see as well.
std::vector<std::string> service_location_environment();

// Whether the manager answers at all: ENOENT or ECONNREFUSED when none
// runs, kBusy when it runs without room for this caller.
ServiceResult<void> connect_service_manager();
// Registers a service (root only); kExists when the name is taken.
ServiceResult<void> create_service(const ServiceDefinition& definition);
// Checks that the service exists and that the caller holds `access` on it:
// kDoesNotExist, kMarkedForDelete, kAccessDenied.
ServiceResult<void> open_service(const std::string& name, std::uint32_t access);
// Replaces the access list of a service (root only).
ServiceResult<void> set_service_access(const std::string& name, const std::vector<ServiceAccessEntry>& access);
ServiceResult<ServiceStatusRecord> query_service(const std::string& name);
ServiceResult<ServiceConfigRecord> query_service_config(const std::string& name);
ServiceResult<void> change_service_start_type(const std::string& name, std::uint32_t start_type);
// Restarts after 2, 5 and 10 s, the count reset after 60 s without failure;
// `on_error_exit` applies them also to a stop reported with an error.
ServiceResult<void> set_service_failure_actions(const std::string& name, bool enabled);
ServiceResult<void> set_service_failure_on_error_exit(const std::string& name, bool on_error_exit);
// kAlreadyRunning, kDisabled, kMarkedForDelete.
ServiceResult<void> start_service(const std::string& name);
// Asks the service to stop: kNotActive when it is stopped, and
// kCannotAcceptControl while it starts or stops.
ServiceResult<ServiceStatusRecord> stop_service(const std::string& name);
// Removes a stopped service at once, a running one once it stops.
ServiceResult<void> delete_service(const std::string& name);

// A descriptor that becomes readable when process `pid` ends (a pidfd), or
// errno; for any process, whoever owns it.
std::expected<int, int> open_process_exit_watch(pid_t pid);
// Waits up to `timeout_ms` for the process behind the watch to end: 1 it
// ended, 0 not yet, -errno on failure.
int wait_process_exit(int watch, int timeout_ms);

// The status channel a service process inherits from the manager: the
// states it reports, and the stop request it receives.
class ServiceStatusChannel {
 public:
  // The channel named by TARNWICK_SERVICE_CHANNEL; EBADF when the process
  // was not started by the manager.
  static std::expected<ServiceStatusChannel, int> connect();
  ServiceStatusChannel(ServiceStatusChannel&& other) noexcept;
  ServiceStatusChannel& operator=(ServiceStatusChannel&&) = delete;
  ServiceStatusChannel(const ServiceStatusChannel&) = delete;
  ServiceStatusChannel& operator=(const ServiceStatusChannel&) = delete;
  ~ServiceStatusChannel();

  // 0 or errno.
  int report(std::uint32_t state, std::uint32_t win32_exit_code = 0, std::uint32_t service_exit_code = 0);
  // Blocks until the manager asks for a stop (true) or goes away (false).
  bool wait_for_stop();
  int fd() const { return fd_; }

 private:
  explicit ServiceStatusChannel(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnwick::platform
