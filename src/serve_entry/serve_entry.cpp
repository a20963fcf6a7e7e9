#include "serve_entry/serve_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "api/local_server.hpp"
#include "api/socket_address.hpp"
#include "api/state_policy.hpp"
#include "oauth/oauth_server.hpp"
#include "secure_serve/server_identity.hpp"
#include "secure_serve/tls_config.hpp"
#include "serve/blocking_pool.hpp"
#include "serve/listener_config.hpp"
#include "serve_entry/serve_main.hpp"
#include "serve_registry/registry.hpp"
#include "platform/socket_owner.hpp"
#include "platform/thread.hpp"
#include "udp_input/udp_input.hpp"

namespace tarnwick::serve_entry {
using core::Error;
using core::ErrorKind;
using core::Status;
using core::fail;

using api::LocalClient;

namespace asio = boost::asio;

namespace {

// What `ps -L` and /proc show for the threads that run the connections.
constexpr const char* kWorkerThreadName = "tarnwick-worker";

// The runtime: one io_context per core, each run by a thread of its own,
// and the pool for blocking work beside them. The run loop and the
// listeners run on the first; connections are spread over all of them.
class Runtime {
 public:
  Runtime() : blocking_(std::make_shared<serve::BlockingPool>()) {
    for (std::size_t i = 0; i < worker_count(); ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
  }
  ~Runtime() { stop(); }

  // Starts the worker threads; false when not even one could start. A
  // context whose thread could not start takes no connections.
  bool start() {
    std::vector<asio::any_io_executor> running;
    for (auto& io : ios_) {
      // Its reactor (the epoll, wake-up and timer descriptors) made now
      // rather than at its first connection: the server holds the same
      // descriptors from the start, and a count of them stays a leak check.
      { asio::steady_timer made(*io); }
      guards_.emplace_back(io->get_executor());
      try {
        workers_.emplace_back([context = io.get()] { context->run(); });
        platform::name_thread(workers_.back(), kWorkerThreadName);
      } catch (const std::system_error&) {
        guards_.pop_back();
        break;
      }
      running.push_back(io->get_executor());
    }
    contexts_ = std::make_shared<const serve::ConnectionContexts>(std::move(running));
    return !workers_.empty();
  }

  asio::io_context& io() { return *ios_.front(); }
  const std::shared_ptr<serve::BlockingPool>& blocking() const { return blocking_; }
  const std::shared_ptr<const serve::ConnectionContexts>& contexts() const { return contexts_; }

  // Lets the blocking jobs end, then the asynchronous work, and joins.
  void stop() {
    blocking_->shutdown();
    guards_.clear();
    for (auto& io : ios_) io->stop();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  // The CPUs the process may run on, not the machine's: a process confined
  // to a few cores gains nothing from more threads than it has cores.
  static std::size_t worker_count() { return std::max(1u, platform::usable_cpu_count()); }

  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> workers_;
  std::shared_ptr<serve::BlockingPool> blocking_;
  std::shared_ptr<const serve::ConnectionContexts> contexts_;
};

// What a start creates before it serves: the directories of the pool
// directory that did not exist, and the server state directory. A start
// that fails removes them again, so that a refused start leaves nothing.
class CreatedDirs {
 public:
  explicit CreatedDirs(const std::filesystem::path& pool_dir) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(pool_dir, ec);
    if (ec) return;
    for (std::filesystem::path p = absolute; !p.empty(); p = p.parent_path()) {
      // Anything but a clear "not there" (an error included) ends the walk.
      if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) break;
      made_.push_back(p);
      if (p == p.parent_path()) break;
    }
    state_made_ = !made_.empty() || std::filesystem::symlink_status(pool_dir / api::kStateDirName, ec).type() ==
                                        std::filesystem::file_type::not_found;
  }

  // With the server lock held: the state directory, unless the server got
  // as far as recording its listener; then each created directory that is
  // empty, innermost first (one that holds anything stays).
  void remove_state(const std::filesystem::path& state_dir) const {
    std::error_code ec;
    if (state_made_ && !std::filesystem::exists(state_dir / "local.json", ec) && !ec) {
      std::filesystem::remove_all(state_dir, ec);
    }
    remove_empty();
  }
  void remove_empty() const {
    std::error_code ec;
    for (const auto& p : made_) {
      if (!std::filesystem::remove(p, ec)) break;
    }
  }

 private:
  std::vector<std::filesystem::path> made_;  // innermost first
  bool state_made_ = false;
};

// Where a running server of `pool_dir` answers, for the hint of a second
// start; empty when its record cannot be read.
std::string running_server_address(const std::filesystem::path& pool_dir) {
  auto address = api::load_local_listener(pool_dir);
  return address ? "http://" + api::socket_address_text(*address) : std::string();
}

// The options besides the listeners' that a restart must give again to run
// the server as now: the TLS files given, and each limit that is not its
// default.
std::vector<std::string> restart_options(const serve_config::ServeConfig& config) {
  std::vector<std::string> words;
  auto add = [&](std::string_view option, std::string value) {
    words.emplace_back(option);
    words.push_back(std::move(value));
  };
  if (config.tls_cert) add("--tls-cert", config.tls_cert->string());
  if (config.tls_key) add("--tls-key", config.tls_key->string());
  if (config.front_cert) add("--front-cert", config.front_cert->string());
  if (config.max_body_bytes != serve_config::kDefaultMaxBodyBytes)
    add("--max-body-bytes", std::to_string(config.max_body_bytes));
  if (config.max_tail_timeout_ms != serve_config::kDefaultMaxTailTimeoutMs)
    add("--max-tail-timeout-ms", std::to_string(config.max_tail_timeout_ms));
  if (config.max_tail_concurrency != serve_config::kDefaultMaxTailConcurrency)
    add("--max-tail-concurrency", std::to_string(config.max_tail_concurrency));
  return words;
}

}  // namespace

Status run_secure_serve(const std::filesystem::path& pool_dir, const serve_config::ServeRunArgs& options) {
  auto config = serve_config::build_serve_config(options, secure_serve::check_tls_material);
  if (!config) return std::unexpected(std::move(config.error()));

  // Validation made sure both addresses parse.
  const auto local_bind = api::parse_socket_address(config->bind);
  const auto remote_bind = api::parse_socket_address(config->remote_bind);
  if (!local_bind || !remote_bind) return fail(ErrorKind::Internal, "validated bind address did not parse");
  std::optional<boost::asio::ip::udp::endpoint> udp_bind;
  if (config->udp) {
    auto parsed = api::parse_socket_address(*config->udp);
    if (!parsed) return fail(ErrorKind::Internal, "validated UDP address did not parse");
    udp_bind = boost::asio::ip::udp::endpoint(parsed->address(), parsed->port());
  }

  // An installed server runs as its own account; the pools' owner still
  // uses the loopback listener as the local user.
  if (serve_registry::service_host_registry_dir()) {
    if (auto owner = platform::path_owner(pool_dir)) platform::serve_local_account(*owner);
  }

  const CreatedDirs created(pool_dir);
  std::error_code ec;
  std::filesystem::create_directories(pool_dir, ec);
  if (!ec && !std::filesystem::is_directory(pool_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    created.remove_empty();
    return std::unexpected(
        Error(ErrorKind::Io).with_message("failed to create pool directory").with_path(pool_dir).with_io_source(ec.value()));
  }

  std::optional<secure_serve::TlsPair> tls_pair;
  if (config->tls_cert && config->tls_key) tls_pair = secure_serve::TlsPair{*config->tls_cert, *config->tls_key};
  auto opened = secure_serve::open_server_state(pool_dir, config->server, tls_pair, config->front_cert);
  if (!opened) {
    Error error = std::move(opened.error());
    if (error.kind() == ErrorKind::Busy && !error.hint()) {
      const std::string address = running_server_address(pool_dir);
      error.set_hint("A server already runs for this pool directory" + (address.empty() ? "" : " at " + address) +
                     "; stop it first, or pass --dir for another directory.");
    } else {
      created.remove_empty();
    }
    return std::unexpected(std::move(error));
  }
  auto secure = std::make_shared<secure_serve::SecureServerState>(std::move(*opened));

  serve::ListenerConfig local{
      .pool_dir = pool_dir,
      .tls_cert = std::nullopt,
      .tls_key = std::nullopt,
      .bind = *local_bind,
      .max_body_bytes = static_cast<std::size_t>(config->max_body_bytes),
      .max_tail_timeout_ms = config->max_tail_timeout_ms,
      .max_tail_concurrency = config->max_tail_concurrency,
      .open_oauth = nullptr,
      .running = std::make_shared<serve::RunningOptions>(serve::RunningOptions{restart_options(*config), {}}),
  };
  serve::ListenerConfig remote = local;
  remote.tls_cert = secure->cert_path;
  remote.tls_key = secure->key_path;
  remote.bind = *remote_bind;
  remote.open_oauth = oauth::open_oauth_server;

  auto runtime = std::make_unique<Runtime>();
  if (!runtime->start()) {
    runtime.reset();
    created.remove_state(secure->state_dir);
    secure.reset();
    return std::unexpected(Error(ErrorKind::Internal).with_message("failed to start server runtime").with_io_source(EAGAIN));
  }

  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  asio::co_spawn(runtime->io(),
                 serve_main(std::move(local), std::move(remote), udp_bind, secure, config->udp_followers(),
                                   runtime->blocking(),
                                   [blocking = runtime->blocking()](boost::asio::ip::udp::socket socket,
                                                                    LocalClient client,
                                                                    serve::ShutdownReceiver shutdown,
                                                                    std::size_t capacity, bool follow) {
                                     return udp_input::run_udp_input(std::move(socket), std::move(client),
                                                                     std::move(shutdown), capacity, follow,
                                                                     blocking);
                                   },
                                   runtime->contexts()),
                 [&done](std::exception_ptr failure, Status outcome) {
                   if (failure) {
                     done.set_value(fail(ErrorKind::Internal, "server run loop failed"));
                   } else {
                     done.set_value(std::move(outcome));
                   }
                 });
  Status outcome = result.get();
  runtime->stop();
  if (!outcome) created.remove_state(secure->state_dir);
  return outcome;
}

}  // namespace tarnwick::serve_entry
