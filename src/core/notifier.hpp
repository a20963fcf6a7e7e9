// Pool change notifier. No cross-process notifier object exists on this
// platform, so every operation reports that none is available and every
// reader polls; the name a notifier would have is derived only on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick::core {

// "twkm-" and the SHA-256 hex of the pool's canonical path as text.
std::string pool_notifier_name(const std::filesystem::path& pool_path);

// Called after every successful append; always false (no notifier). It
// derives nothing, so it costs the append nothing.
bool notify_pool_waiters(const std::filesystem::path& pool_path);
bool notifier_available(const std::filesystem::path& pool_path);

struct PoolNotifier {
  std::string name;
};

inline constexpr std::uint32_t kNotifyWoken = 0;
inline constexpr std::uint32_t kNotifyTimedOut = 1;
inline constexpr std::uint32_t kNotifyUnavailable = 2;

// Returns kNotifyUnavailable at once, whatever the timeout.
std::uint32_t wait_pool_notification(const PoolNotifier& notifier, std::chrono::milliseconds timeout);

}  // namespace tarnwick::core
