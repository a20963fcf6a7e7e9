#include "core/notifier.hpp"

#include <system_error>

#include "core/digest.hpp"
#include "core/pool.hpp"

namespace tarnwick {

std::string pool_notifier_name(const std::filesystem::path& pool_path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(pool_path, ec);
  if (ec) canonical = pool_path;
  return "twkm-" + sha256_hex(path_text_lossy(canonical));
}

bool notify_pool_waiters(const std::filesystem::path&) { return false; }

bool notifier_available(const std::filesystem::path& pool_path) { return notify_pool_waiters(pool_path); }

std::uint32_t wait_pool_notification(const PoolNotifier&, std::chrono::milliseconds) { return kNotifyUnavailable; }

}  // namespace tarnwick
