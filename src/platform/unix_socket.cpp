/*
 * Opens, accepts and pairs Unix stream sockets, and moves bytes over them without waiting. Each
 * new descriptor goes straight into a File, so error returns close it, and failures carry the
 * errno of the call that failed.
 */
#include "platform/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {

bool unix_socket_path_fits(const std::filesystem::path& path) {
  // Strictly less, to leave room for the closing NUL: with Linux's 108-byte sun_path a path may
  // have 107 bytes.
  return path.native().size() < sizeof(sockaddr_un::sun_path);
}

std::expected<File, ListenFailure> listen_unix_socket(const std::filesystem::path& path, mode_t mode, int backlog) {
  using Step = ListenFailure::Step;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (!unix_socket_path_fits(path)) return std::unexpected(ListenFailure{Step::Bind, ENAMETOOLONG});
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  File socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::unexpected(ListenFailure{Step::Socket, errno});
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(ListenFailure{Step::Bind, errno});
  }
  // The mode is set between bind and listen, since connections are refused until listen: nobody
  // gets in under the mode that bind gave. When this step fails, the name is already on disk.
  if (::chmod(text.c_str(), mode) != 0 || ::listen(socket.fd(), backlog) != 0) {
    return std::unexpected(ListenFailure{Step::Listen, errno});
  }
  return socket;
}

SysResult<UnixPeer> accept_unix_peer(int listen_fd) {
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is asked
  // for again.
  File fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) return std::unexpected(errno);
  UnixPeer peer{std::move(fd), std::nullopt};
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // A failed lookup leaves uid empty and still returns the connection, so the caller has to decide
  // what an unknown peer may do.
  if (::getsockopt(peer.file.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) peer.uid = credentials.uid;
  return peer;
}

SysResult<std::pair<File, File>> unix_socket_pair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  return std::pair<File, File>(File(pair[0]), File(pair[1]));
}

SysResult<std::size_t> receive_now(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// The count may be less than bytes.size(), and the caller sends the rest later. Unlike
// receive_now, this hands EINTR back.
SysResult<std::size_t> send_now(int fd, std::string_view bytes) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

}  // namespace tarnwick::platform
