// The process of an installed service, as the service manager starts it:
// a session of its own as the service's account, in "/", its standard
// streams on /dev/null, every signal at its default, no descriptor kept
// but descriptor 3, its end of a status channel to the manager.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/file.hpp"

namespace tarnwick::platform {

// The descriptor the status channel has in the service's process.
inline constexpr int kServiceChannelFd = 3;

struct ServiceProcess {
  pid_t pid = 0;
  File exit_watch;  // readable once the process has ended (a pidfd)
  File channel;     // the manager's end of the status channel, non-blocking
};

// Runs `args` (args[0] an absolute path) with exactly `environment` as the
// account `account` with its groups. errno when the account cannot be
// found (ENOENT) or the process cannot be started or watched; a process
// started but not watched is killed and reaped first.
SysResult<ServiceProcess> start_service_process(const std::vector<std::string>& args,
                                                const std::vector<std::string>& environment,
                                                const std::string& account);

// Asks the process to end (SIGTERM).
void ask_process_to_end(pid_t pid);
// Kills the process (SIGKILL) and waits for its end.
void kill_and_reap_process(pid_t pid);
// Waits for the end of a child process and takes its status.
void reap_process(pid_t pid);

}  // namespace tarnwick::platform
