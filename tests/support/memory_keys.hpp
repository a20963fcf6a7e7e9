// An access key store held in memory, with one key issued, for tests that
// need a grant they can revoke.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access_store/key_store.hpp"

namespace tarnwick::testing {

// keys.json kept in memory.
class MemoryKeyFile final : public access_store::AccessKeyFile {
 public:
  Result<std::vector<access_store::AccessRecord>> read() override { return records_; }
  Status write(const std::vector<access_store::AccessRecord>& records) override {
    records_ = records;
    return {};
  }

 private:
  std::vector<access_store::AccessRecord> records_;
};

struct IssuedKey {
  std::unique_ptr<access_store::AccessKeyStore> store;
  std::string id;
  access_store::AccessGrant grant;
};

// A store of its own with the one key `name`, authenticated.
IssuedKey issue_memory_key(const std::string& name = "laptop");

}  // namespace tarnwick::testing
