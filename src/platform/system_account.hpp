// The system accounts installed servers run as: made with the system's
// account tools, without a login shell or a home of their own, and removed
// with the service.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace tarnwick::platform {

// The uid of an account: ENOENT when there is none, or the errno of the
// account database's lookup.
SysResult<uid_t> account_uid(const std::string& name);
// The primary group and the other groups of account `uid`, or errno
// (ENOENT when there is no such account).
SysResult<std::vector<gid_t>> account_groups(uid_t uid);
// The account's uid, made first when it does not exist yet; errno, or EIO
// when the account tool failed.
SysResult<uid_t> ensure_system_account(const std::string& name);
// Removes the account (and the group of its name); an absent account is
// not a failure. 0, errno, or EIO when the account tool failed.
int remove_system_account(const std::string& name);

}  // namespace tarnwick::platform
