/*
 * Finds the owner of a TCP client on this machine by sending the kernel one netlink request for
 * one exact socket and reading replies until a uid, an error or the end marker arrives. Apart from
 * that, it keeps a single process-wide account number in an atomic, which can be set and compared
 * from different threads.
 */
#include "platform/socket_owner.hpp"

#include <atomic>
#include <cstdint>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {

namespace {

// Fills one end of the socket identity: the port as it is on the wire, the
// address in the first words.
void set_end(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  // The caller has already refused other families, so the else branch is IPv6. An IPv4 address
  // fills only the first of the four words; the rest stay zero from the message's initialisation.
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    port = in->sin_port;
    std::memcpy(words, &in->sin_addr, sizeof in->sin_addr);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    port = in6->sin6_port;
    std::memcpy(words, &in6->sin6_addr, sizeof in6->sin6_addr);
  }
}

}  // namespace

SysResult<uid_t> tcp_peer_owner(const sockaddr_storage& peer, const sockaddr_storage& local) {
  if (peer.ss_family != local.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return std::unexpected(EAFNOSUPPORT);
  File netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) return std::unexpected(errno);
  // The kernel answers at once; the limit only guards against a reply that
  // never comes.
  const timeval limit{1, 0};
  ::setsockopt(netlink.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The request follows the header without padding, so the struct's size is the message length: 16
  // + 56 = 72 bytes.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  inet_diag_sockid& id = message.request.id;
  // The socket sought is the client's, so its own end is the source. For a client on port 50000
  // connected to port 8080, the source port is 50000; swapped, the request would describe the
  // accepted socket on this side.
  set_end(peer, id.idiag_sport, id.idiag_src);
  set_end(local, id.idiag_dport, id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // A port id of zero addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(errno);

  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    // Once the one-second limit passes, this fails with EAGAIN, which is returned to the caller.
    ssize_t n = ::recv(netlink.fd(), reply, sizeof reply, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends negated errno values, so -2 becomes 2 (ENOENT). A zero would be a bare
        // acknowledgement without a uid, hence EIO.
        return std::unexpected(failure->error < 0 ? -failure->error : EIO);
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::unexpected(ENOENT);
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
  }
}

uid_t effective_uid() { return ::geteuid(); }

namespace {
// Wider than uid_t so that -1 matches no account: even the largest 32-bit uid is stored as
// 4294967295.
std::atomic<std::int64_t> served_local_account{-1};
}  // namespace

// Holds one account; a later call replaces the earlier one.
void serve_local_account(uid_t account) { served_local_account.store(static_cast<std::int64_t>(account)); }

bool is_served_local_account(uid_t account) { return served_local_account.load() == static_cast<std::int64_t>(account); }

}  // namespace tarnwick::platform
