// Data protected for the current user: small secrets sealed so that only
// this user on this machine can open them again.
//
// They are sealed with AES-256-GCM under a master key of 32 random bytes in
// ${XDG_DATA_HOME:-$HOME/.local/share}/tarnwick/saved-connection.key, an
// owner-only file created on the first seal and kept apart from what it
// protects, so that copying sealed data elsewhere does not carry its key.
// A sealed blob is a version byte, a 12-byte nonce, the ciphertext and a
// 16-byte tag; the user id is authenticated with it, so a blob of another
// user, or of another machine's key, does not open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/private_files.hpp"

namespace tarnwick::platform {

// Where the master key lives; EINVAL with a text when no absolute home is known.
PrivateResult<std::filesystem::path> user_protection_key_path();

// Seals `plain`, creating the master key when there is none yet.
PrivateResult<std::vector<std::uint8_t>> protect_for_current_user(std::span<const std::uint8_t> plain);

// Opens a sealed blob; EACCES when it was not sealed for this user with
// this key (or was changed), ENOENT when there is no master key.
PrivateResult<std::vector<std::uint8_t>> unprotect_for_current_user(std::span<const std::uint8_t> blob);

}  // namespace tarnwick::platform
