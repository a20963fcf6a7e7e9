// An access key store's file kept in memory, for tests that need a key
// store but no keys.json.
#pragma once

#include <vector>

#include "access_store/key_store.hpp"

namespace tarnwick::testing {
using core::Result;
using core::Status;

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

}  // namespace tarnwick::testing
