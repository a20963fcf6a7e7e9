// The grant an authorised request, stream or MCP wait carries: a shared
// handle to one access key's revocation flag, seen by the server and by the
// MCP layer alike.
#pragma once

#include <atomic>
#include <memory>

namespace tarnwick::api {

// Holders read the flag without a lock whenever they choose; once set it
// stays set, and the key authorises nothing more.
class AccessGrant {
 public:
  bool revoked() const { return flag_->load(std::memory_order_acquire); }
  // True when both handles share one flag.
  bool same_grant(const AccessGrant& other) const { return flag_ == other.flag_; }

 private:
  friend class IssuedAccessGrant;
  explicit AccessGrant(bool revoked) : flag_(std::make_shared<std::atomic<bool>>(revoked)) {}
  void revoke() const noexcept { flag_->store(true, std::memory_order_release); }

  std::shared_ptr<std::atomic<bool>> flag_;
};

// The issuer's side of one grant (the key store keeps one per key): it hands
// out the grant and alone can revoke it.
class IssuedAccessGrant {
 public:
  explicit IssuedAccessGrant(bool revoked) : grant_(revoked) {}

  const AccessGrant& grant() const { return grant_; }
  bool revoked() const { return grant_.revoked(); }
  void revoke() const noexcept { grant_.revoke(); }

 private:
  AccessGrant grant_;
};

}  // namespace tarnwick::api
