// The permissions of installed files and directories: root's, written by
// root alone, readable by the pool's owner and the service's account
// through POSIX ACL entries (by everyone while no owner is known yet).
// Always set on an opened object, never by path.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tarnwick::platform {

// Applies the form to the object open at `fd` (opened with O_NOFOLLOW); a
// directory hands nothing down to what is created in it. Refuses
// anything but a directory or a regular file with one link (EPERM). 0 or
// errno.
int apply_installation_acl(int fd, std::optional<uid_t> owner, std::optional<uid_t> service);

}  // namespace tarnwick::platform
