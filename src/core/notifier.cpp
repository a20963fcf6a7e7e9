#include "core/notifier.hpp"

#include "core/digest.hpp"
#include "core/pool.hpp"
#include "platform/file.hpp"

namespace tarnwick::core {

std::string pool_notifier_name(const std::filesystem::path& pool_path) {
  const auto canonical = platform::canonical_path(pool_path);
  return "twkm-" + sha256_hex(path_text_lossy(canonical ? *canonical : pool_path));
}

bool notify_pool_waiters(const std::filesystem::path&) { return false; }

bool notifier_available(const std::filesystem::path& pool_path) { return notify_pool_waiters(pool_path); }

std::uint32_t wait_pool_notification(const PoolNotifier&, std::chrono::milliseconds) { return kNotifyUnavailable; }

}  // namespace tarnwick::core
