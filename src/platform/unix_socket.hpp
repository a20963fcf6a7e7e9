// Unix stream sockets of a local server: one listening at a path, the
// connections it accepts with the account at their other end, and
// receives and sends that never wait.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/file.hpp"

namespace tarnwick::platform {

// Whether `path` is short enough to be a socket's address.
bool unix_socket_path_fits(const std::filesystem::path& path);

// Which step of listen_unix_socket failed, and its errno.
struct ListenFailure {
  enum class Step : unsigned char { Socket, Bind, Listen };
  Step step = Step::Socket;
  int code = 0;
};

// A non-blocking socket bound at `path` (which must be free and fit), the
// name given `mode`, listening with room for `backlog` connections; a mode
// that cannot be set fails the Listen step.
std::expected<File, ListenFailure> listen_unix_socket(const std::filesystem::path& path, mode_t mode, int backlog);

// A connection taken from a listening socket, non-blocking, and the uid
// of the process at its other end when the kernel can tell.
struct UnixPeer {
  File file;
  std::optional<uid_t> uid;
};
// errno when no connection waits (EAGAIN) or accepting fails.
SysResult<UnixPeer> accept_unix_peer(int listen_fd);

// Two connected sockets, closed on exec: one end for each side.
SysResult<std::pair<File, File>> unix_socket_pair();

// What waits to be read on `fd`, at most out.size() bytes, without waiting
// and retrying EINTR: the count (0 once the other end closed) or errno
// (EAGAIN when nothing waits).
SysResult<std::size_t> receive_now(int fd, std::span<char> out);

// As much of `bytes` as the socket takes without waiting, never raising
// SIGPIPE: the count, or errno.
SysResult<std::size_t> send_now(int fd, std::string_view bytes);

}  // namespace tarnwick::platform
