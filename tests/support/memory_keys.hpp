// An access key store held in memory, with one key issued, for tests that
// need a grant they can revoke.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "access_store/key_store.hpp"
#include "support/memory_key_file.hpp"

namespace tarnwick::testing {

struct IssuedKey {
  std::unique_ptr<access_store::AccessKeyStore> store;
  std::string id;
  api::AccessGrant grant;
};

// A store of its own with the one key `name`, authenticated.
IssuedKey issue_memory_key(const std::string& name = "laptop");

}  // namespace tarnwick::testing
