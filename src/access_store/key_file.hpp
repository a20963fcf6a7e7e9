// keys.json of a server state directory: the access records as a private
// state file, and the store's way to it.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "access_store/key_store.hpp"
#include "core/error.hpp"

namespace tarnwick::access_store {

// The records of a keys.json file, strictly read; every failure is the
// state file's ("failed to read server state", "invalid server state").
core::Result<std::vector<AccessRecord>> read_access_keys_state(const std::filesystem::path& path);
// The records committed over `path` as one compact array.
core::Status write_access_keys_state(const std::filesystem::path& path, const std::vector<AccessRecord>& records);

// The records kept in `state_dir`: none when it holds no keys.json,
// otherwise the file's once its path passed the state checks.
core::Result<std::vector<AccessRecord>> load_access_keys(const std::filesystem::path& state_dir);

// The store's file: `state_dir`/keys.json, read as load_access_keys reads
// it and written with write_access_keys_state.
std::unique_ptr<AccessKeyFile> state_access_key_file(std::filesystem::path state_dir);

}  // namespace tarnwick::access_store
