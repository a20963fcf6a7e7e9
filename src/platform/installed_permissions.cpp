/*
 * Gives an installed file or directory to root and sets who else may read it through a POSIX
 * access list.
 */
#include "platform/installed_permissions.hpp"

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix_acl.hpp"

namespace tarnwick::platform {

namespace {

class OwnedAcl {
 public:
  explicit OwnedAcl(acl_t acl) : acl_(acl) {}
  OwnedAcl(const OwnedAcl&) = delete;
  OwnedAcl& operator=(const OwnedAcl&) = delete;
  ~OwnedAcl() {
    if (acl_) acl_free(acl_);
  }
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

}  // namespace

int apply_installation_acl(int fd, std::optional<uid_t> owner, std::optional<uid_t> service) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  const bool directory = S_ISDIR(info.st_mode);
  // A regular file with a second hard link is refused, since the change would also reach it under
  // its other name.
  if (!directory && !(S_ISREG(info.st_mode) && info.st_nlink == 1)) return EPERM;
  if (::fchown(fd, 0, 0) != 0) return errno;
  // Everyone reads while no owner is known; then only the named accounts.
  std::string text = owner ? "u::rwx,g::---,o::---" : "u::rwx,g::r-x,o::r-x";
  if (owner) text += ",u:" + std::to_string(*owner) + ":r-x";
  if (service) text += ",u:" + std::to_string(*service) + ":r-x";
  // A list with named users is valid only with a mask. Owner 1000 alone gives
  // "u::rwx,g::---,o::---,u:1000:r-x,m::r-x".
  if (owner || service) text += ",m::r-x";
  OwnedAcl acl(acl_from_text(text.c_str()));
  if (!acl.get()) return errno;
  // Once the list has a mask, the group bits of the mode show that mask, hence 0750 although the
  // group itself gets nothing.
  if (::fchmod(fd, owner ? 0750 : 0755) != 0) return errno;
  if (acl_set_fd(fd, acl.get()) != 0) return errno;
  // Nothing is inherited: every installed object gets its own list.
  if (directory) return remove_posix_acl(fd, AclKind::Default);
  return 0;
}

}  // namespace tarnwick::platform
