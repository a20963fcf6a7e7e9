// Who is at the other end of a loopback TCP connection: the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag) name the owner of the client's
// socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "platform/file.hpp"

namespace tarnwick::platform {

// The uid owning the TCP socket whose own end is `peer` and whose remote end
// is `local`, that is the client socket of a connection this process
// accepted on `local` from `peer`. Both of one family, AF_INET or AF_INET6.
// ENOENT when there is no such socket (the client has closed already),
// EAFNOSUPPORT for other families.
SysResult<uid_t> tcp_peer_owner(const sockaddr_storage& peer, const sockaddr_storage& local);

uid_t effective_uid();
// One more account whose loopback connections count as the local user's:
// the owner of the pools an installed server, running as its own account,
// serves. Set once at start; nothing by default.
void serve_local_account(uid_t account);
bool is_served_local_account(uid_t account);

}  // namespace tarnwick::platform
