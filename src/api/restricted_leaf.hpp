// Whether a server certificate may be trusted by a browser for this server
// alone: a TLS leaf that cannot issue certificates and serves nothing but
// TLS servers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::api {

// The certificate's names (subjectAltName DNS names and IPs, in order)
// when it cannot act as a certificate authority, may sign but not issue
// certificates, and serves TLS servers only.
core::Result<std::vector<std::string>> check_restricted_leaf(std::span<const std::uint8_t> der);

}  // namespace tarnwick::api
