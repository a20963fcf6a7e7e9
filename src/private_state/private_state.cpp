#include "private_state/private_state.hpp"

#include <cerrno>

#include "platform/file.hpp"

namespace tarnwick::private_state {
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::Result;
using core::fail;

namespace {


// `call` with the policy of `path`; a policy that cannot be resolved is a
// refusal carrying the resolution error's text.
template <class Call>
auto under_policy_of(const std::filesystem::path& path, Call call)
    -> decltype(call(std::optional<PrivateStatePolicy>{})) {
  auto policy = resolve_private_state_policy(path);
  if (!policy) return std::unexpected(PrivateError{EACCES, policy.error().display()});
  return call(*policy);
}

// The canonical form of `path`, or `Io` `failure` with the path and the
// system error.
Result<std::filesystem::path> canonical_or(const std::filesystem::path& path, std::string_view failure) {
  auto canonical = platform::real_path(path);
  if (!canonical) {
    return fail(Error(ErrorKind::Io).with_message(failure).with_path(path).with_io_source(canonical.error()));
  }
  return std::move(*canonical);
}

}  // namespace

Result<std::optional<PrivateStatePolicy>> resolve_private_state_policy(const std::filesystem::path& path) {
  for (auto at = path;; at = at.parent_path()) {
    if (at.filename() == kStateDirName) {
      auto pool_dir = at.parent_path();
      // A state directory named relative to here belongs to the pool here.
      if (pool_dir.empty()) pool_dir = ".";
      auto canonical = canonical_or(pool_dir, "failed to resolve server state");
      if (!canonical) return std::unexpected(std::move(canonical.error()));
      // The installed service of the pool is looked up here; no service can
      // be installed on this platform, so no pool has a policy.
      return std::nullopt;
    }
    if (at.parent_path() == at) return std::nullopt;
  }
}

Result<std::string> canonical_pool_dir(const std::filesystem::path& path) {
  auto canonical = canonical_or(path, "failed to access server registry");
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return canonical->string();
}

std::shared_ptr<const IoCause> io_cause(const PrivateError& error) {
  return std::make_shared<const IoCause>(error.code, error.text);
}

PrivateResult<std::string> read_private_state_file(const std::filesystem::path& path) {
  return under_policy_of(path, [&](const auto& policy) { return platform::read_private_file(path, policy); });
}

PrivateStatus inspect_private_state_path(const std::filesystem::path& path) {
  return under_policy_of(path, [&](const auto& policy) -> PrivateStatus {
    auto handle = platform::open_private_path(path, platform::PrivateOpen::Inspect, policy);
    if (!handle) return std::unexpected(handle.error());
    return {};
  });
}

PrivateResult<PinnedDirs> verify_private_state_dir(const std::filesystem::path& dir) {
  return under_policy_of(dir, [&](const auto& policy) { return platform::verify_private_dir(dir, policy); });
}

PrivateResult<PinnedDirs> create_private_state_dir(const std::filesystem::path& dir) {
  return under_policy_of(dir, [&](const auto& policy) { return platform::create_private_dir_all(dir, policy); });
}

PrivateResult<PrivateHandle> open_private_state_file(const std::filesystem::path& path) {
  return under_policy_of(path, [&](const auto& policy) {
    return platform::open_private_path(path, platform::PrivateOpen::OpenAlways, policy);
  });
}

PrivateResult<PrivateHandle> create_private_state_file(const std::filesystem::path& path) {
  return under_policy_of(path, [&](const auto& policy) {
    return platform::open_private_path(path, platform::PrivateOpen::CreateNew, policy);
  });
}

PrivateStatus replace_private_state_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return under_policy_of(target,
                         [&](const auto& policy) { return platform::replace_private_file(source, target, policy); });
}

}  // namespace tarnwick::private_state
