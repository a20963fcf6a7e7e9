/*
 * Tests a listener's limits before it runs. The overload that takes a configuration only unpacks
 * it into plain values, so both entry points keep the same rules in the same order, and the first
 * broken rule picks the message.
 */
#include "serve/listener_config.hpp"

namespace tarnwick::serve {
using core::ErrorKind;
using core::Status;
using core::fail;

Status check_serve_limits(bool has_tls_cert, bool has_tls_key, std::uint64_t max_body_bytes,
                          std::uint64_t max_tail_timeout_ms, std::size_t max_tail_concurrency) {
  // The flags differ only when half of the pair is given: true and false fail, while both or
  // neither pass.
  if (has_tls_cert != has_tls_key) return fail(ErrorKind::Usage, "TLS requires both --tls-cert and --tls-key");
  if (max_body_bytes == 0) {
    return fail(ErrorKind::Usage, "--max-body-bytes must fit in memory and be greater than zero");
  }
  if (max_tail_timeout_ms == 0) return fail(ErrorKind::Usage, "--max-tail-timeout-ms must be greater than zero");
  if (max_tail_concurrency == 0) return fail(ErrorKind::Usage, "--max-tail-concurrency must be greater than zero");
  return {};
}

Status check_serve_limits(const ListenerConfig& config) {
  return check_serve_limits(config.tls_cert.has_value(), config.tls_key.has_value(), config.max_body_bytes,
                            config.max_tail_timeout_ms, config.max_tail_concurrency);
}

}  // namespace tarnwick::serve
