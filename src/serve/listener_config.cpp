#include "serve/listener_config.hpp"

namespace tarnwick::serve {

Status check_serve_limits(const ListenerConfig& config) {
  if (config.tls_cert.has_value() != config.tls_key.has_value()) {
    return fail(ErrorKind::Usage, "TLS requires both --tls-cert and --tls-key");
  }
  if (config.max_body_bytes == 0) {
    return fail(ErrorKind::Usage, "--max-body-bytes must fit in memory and be greater than zero");
  }
  if (config.max_tail_timeout_ms == 0) {
    return fail(ErrorKind::Usage, "--max-tail-timeout-ms must be greater than zero");
  }
  if (config.max_tail_concurrency == 0) {
    return fail(ErrorKind::Usage, "--max-tail-concurrency must be greater than zero");
  }
  return {};
}

}  // namespace tarnwick::serve
