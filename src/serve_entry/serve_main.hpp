// The server's run loop: checks the two listeners' settings, builds both
// routers, binds both listeners, records the local address and the
// registry entry, prints the banner, serves and publishes the ready file,
// then waits until a stop request or the end of any listener ends the whole
// server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "core/error.hpp"
#include "secure_serve/server_identity.hpp"
#include "serve/blocking_pool.hpp"
#include "serve/connection_contexts.hpp"
#include "serve/listener_config.hpp"
#include "serve/shutdown.hpp"

namespace tarnwick::serve_entry {

// Starts the UDP input task on a bound socket: the served pool directory's
// client, a shutdown receiver, the follower capacity and whether UDP
// followers are allowed. Given by the entry, so that the run loop itself
// knows nothing of the UDP module.
using UdpInputTask = std::function<boost::asio::awaitable<core::Status>(
    boost::asio::ip::udp::socket socket, api::LocalClient client, serve::ShutdownReceiver shutdown, std::size_t capacity,
    bool udp_follow)>;

// The banner's lines, from the bound addresses: the pool directory's text,
// the loopback and HTTPS listeners, the shared address when configured, and
// the UDP input's address when it is bound.
std::vector<std::string> banner_lines(const std::string& pool_dir_text, const boost::asio::ip::tcp::endpoint& local_address,
                                      const boost::asio::ip::tcp::endpoint& https_address,
                                      const std::optional<std::string>& shared_address,
                                      const std::optional<boost::asio::ip::udp::endpoint>& udp_address, bool udp_follow);

// The process-wide stop request of a service host: the flag stays raised,
// and a run loop that waits for it after the request still sees it.
void request_service_stop();

// Runs the server until it stops; nothing on a clean end, else the first
// error. `blocking` is the runtime's pool for blocking work; `udp_input`
// runs the UDP input when `udp` is given; connections run over `contexts`
// (on this coroutine's executor without). The stop
// signal is SIGINT or SIGTERM (or the service stop request when this
// process is a service host).
boost::asio::awaitable<core::Status> serve_main(serve::ListenerConfig local, serve::ListenerConfig remote,
                                          std::optional<boost::asio::ip::udp::endpoint> udp,
                                          std::shared_ptr<secure_serve::SecureServerState> secure, bool udp_follow,
                                          std::shared_ptr<serve::BlockingPool> blocking, UdpInputTask udp_input = {},
                                          std::shared_ptr<const serve::ConnectionContexts> contexts = nullptr);

}  // namespace tarnwick::serve_entry
