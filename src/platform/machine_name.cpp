#include "platform/machine_name.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include "platform/env.hpp"

namespace tarnwick::platform {

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  // A name that fills the buffer may come without its terminator.
  buf.back() = '\0';
  std::string name(buf.data());
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> machine_name() {
  if (auto name = env_var("COMPUTERNAME")) return name;
  return host_name();
}

}  // namespace tarnwick::platform
