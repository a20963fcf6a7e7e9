// Pool references as typed: a local name or path, a server's pool, or a
// pool of a server's UDP input.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "api/udp.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// A parsed pool reference.
struct LocalPoolRef {
  std::filesystem::path path;
};
struct RemotePoolRef {
  std::string base_url;  // always with path "/", e.g. http://127.0.0.1:9700/
  std::string pool;      // the segment as written (escapes not decoded)
};
struct UdpPoolRef {
  api::UdpPoolUrl url;
};
using PoolRef = std::variant<LocalPoolRef, RemotePoolRef, UdpPoolRef>;

core::Result<PoolRef> parse_pool_ref(std::string_view text, const std::filesystem::path& pool_dir);
core::Result<std::filesystem::path> resolve_local_pool_ref(std::string_view text, const std::filesystem::path& pool_dir);
// The refusal of a command that never takes a UDP address, and the check of
// a reference as typed against it.
core::Error udp_ref_unsupported_error();
core::Status refuse_udp_ref(std::string_view text);

// Whether a local reference is a path rather than a name: it holds a slash
// or a backslash.
bool is_path_ref(std::string_view text);

}  // namespace tarnwick::cli
