/*
 * Opens an access key store over an empty in-memory file, creates one key and authenticates it at
 * once, because that is what yields the id and the grant; a step that fails throws instead of
 * returning half a result.
 */
#include "support/memory_keys.hpp"

#include <stdexcept>

#include "core/digest.hpp"

namespace tarnwick::testing {
using core::sha256_hex;

IssuedKey issue_memory_key(const std::string& name) {
  auto opened = access_store::AccessKeyStore::open(sha256_hex("server"), {}, std::make_unique<MemoryKeyFile>());
  if (!opened) throw std::runtime_error(opened.error().display());
  auto key = (*opened)->create_access_key(name);
  if (!key) throw std::runtime_error(key.error().display());
  auto authenticated = (*opened)->authenticate_access_key(*key);
  if (!authenticated) throw std::runtime_error("the new key does not authenticate");
  return IssuedKey{std::move(*opened), authenticated->id, authenticated->grant};
}

}  // namespace tarnwick::testing
