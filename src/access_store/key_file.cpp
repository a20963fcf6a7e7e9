/*
 * Connects the access key store to keys.json in a state directory. Reading checks the stored path
 * first and then decodes the file with decode_access_records; writing encodes the full record list
 * and replaces the file's content. StateAccessKeyFile offers both behind the AccessKeyFile
 * interface and holds only the directory path.
 */
#include "access_store/key_file.hpp"

#include <utility>

#include "api/state_reader.hpp"
#include "server_state/server_state.hpp"

namespace tarnwick::access_store {
using core::Result;
using core::Status;
using core::fail;

namespace {

constexpr const char* kKeysFileName = "keys.json";

class StateAccessKeyFile final : public AccessKeyFile {
 public:
  explicit StateAccessKeyFile(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}

  // A re-read after a failed write treats a missing file as opening does: a
  // first issue that could not create the file leaves a usable empty store.
  Result<std::vector<AccessRecord>> read() override { return load_access_keys(state_dir_); }
  // Takes the complete list each time, so a record left out of `records` is gone from the file.
  Status write(const std::vector<AccessRecord>& records) override {
    return write_access_keys_state(state_dir_ / kKeysFileName, records);
  }

 private:
  std::filesystem::path state_dir_;
};

}  // namespace

Result<std::vector<AccessRecord>> read_access_keys_state(const std::filesystem::path& path) {
  return api::read_state_file<std::vector<AccessRecord>>(path, decode_access_records);
}

Status write_access_keys_state(const std::filesystem::path& path, const std::vector<AccessRecord>& records) {
  return server_state::write_state_file(path, encode_access_records(records));
}

Result<std::vector<AccessRecord>> load_access_keys(const std::filesystem::path& state_dir) {
  const auto path = state_dir / kKeysFileName;
  auto stored = server_state::check_stored_state_path(path);
  if (!stored) return fail(std::move(stored.error()));
  // A missing file is an empty store, not an error; a failed path check has already returned
  // above.
  if (!*stored) return std::vector<AccessRecord>{};
  return read_access_keys_state(path);
}

std::unique_ptr<AccessKeyFile> state_access_key_file(std::filesystem::path state_dir) {
  return std::make_unique<StateAccessKeyFile>(std::move(state_dir));
}

}  // namespace tarnwick::access_store
