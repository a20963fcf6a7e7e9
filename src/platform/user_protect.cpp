/*
 * Seals and opens small secrets with OpenSSL's AES-256-GCM. Both directions get their key through
 * master_key, but only sealing may create the key file. The format version and user id from
 * associated_data go into the tag without being encrypted, so sealing and opening must build them
 * identically. A change to the blob's layout has to be made in both functions, since each works
 * out the offsets itself.
 */
#include "platform/user_protect.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace tarnwick::platform {

namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeyBytes = 32;
// 12 bytes is OpenSSL's default nonce length for GCM, which is why neither cipher setup states a
// length; another value here would need one.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr const char* kKeyName = "saved-connection.key";

using MasterKey = std::array<std::uint8_t, kKeyBytes>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::unexpected<PrivateError> failure(int code, std::string text = {}) {
  return std::unexpected(PrivateError{code, std::move(text)});
}

// A relative value counts as unset, since the key's place would otherwise change with the working
// directory.
std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// What is authenticated beside the ciphertext: the format and the user.
std::array<std::uint8_t, 5> associated_data() {
  const auto uid = static_cast<std::uint32_t>(current_user_id());
  // The user id is written high byte first: 1000 (0x3E8) gives 1, 0, 0, 3, 232. Any change to
  // these bytes makes existing blobs fail to open.
  return {kBlobVersion, static_cast<std::uint8_t>(uid >> 24), static_cast<std::uint8_t>(uid >> 16),
          static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid)};
}

PrivateResult<MasterKey> read_master_key(const std::filesystem::path& path) {
  auto text = read_private_file(path, std::nullopt);
  if (!text) return std::unexpected(text.error());
  if (text->size() != kKeyBytes) return failure(EINVAL, "the saved connection key file is damaged: " + path.string());
  MasterKey key{};
  std::copy(text->begin(), text->end(), key.begin());
  return key;
}

// The key written whole under a temporary name and moved into place only
// when no other process has placed one first; the first one placed wins.
PrivateResult<MasterKey> create_master_key(const std::filesystem::path& path) {
  auto dirs = create_private_dir_all(path.parent_path(), std::nullopt);
  if (!dirs) return std::unexpected(dirs.error());
  MasterKey key{};
  // Random bytes beside the process id keep the temporary names of concurrent creators apart. Each
  // byte becomes two hex digits, so 0xA7 adds "a7" and the eight add 16 characters.
  std::array<std::uint8_t, 8> tag{};
  if (int rc = fill_random(key); rc != 0) return failure(rc);
  if (int rc = fill_random(tag); rc != 0) return failure(rc);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = std::string(kKeyName) + "." + std::to_string(::getpid()) + ".";
  for (std::uint8_t b : tag) {
    name += kDigits[b >> 4];
    name += kDigits[b & 0xF];
  }
  const auto temp = path.parent_path() / (name + ".tmp");
  auto file = open_private_path(temp, PrivateOpen::CreateNew, std::nullopt);
  if (!file) return std::unexpected(file.error());
  int rc = write_all(file->fd(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // Synced before it gets its final name, so that a crash cannot leave that name on a key whose
  // bytes were never stored.
  if (rc == 0) rc = sync_file(file->fd());
  file->close();
  PrivateStatus placed = rc == 0 ? place_private_file(temp, path, std::nullopt) : failure(rc);
  if (placed) return key;
  remove_file(temp);
  // Another process placed its key first. That key is read and used, because a blob sealed with
  // the discarded one could not be opened again.
  if (placed.error().code == EEXIST) return read_master_key(path);
  return std::unexpected(placed.error());
}

PrivateResult<MasterKey> master_key(bool create) {
  auto path = user_protection_key_path();
  if (!path) return std::unexpected(path.error());
  auto key = read_master_key(*path);
  // Only a missing file leads to a new key. A damaged or unreadable one is reported instead, since
  // replacing it would make everything sealed so far impossible to open.
  if (key || !create || key.error().code != ENOENT) return key;
  return create_master_key(*path);
}

}  // namespace

PrivateResult<std::filesystem::path> user_protection_key_path() {
  if (auto data = absolute_env_dir("XDG_DATA_HOME")) return *data / "tarnwick" / kKeyName;
  auto home = absolute_env_dir("HOME");
  if (!home) return failure(EINVAL, "cannot find the current user's home directory");
  return *home / ".local" / "share" / "tarnwick" / kKeyName;
}

PrivateResult<std::vector<std::uint8_t>> protect_for_current_user(std::span<const std::uint8_t> plain) {
  auto key = master_key(true);
  if (!key) return std::unexpected(key.error());
  // GCM ciphertext is as long as its input: 5 plain bytes make a blob of 1 + 12 + 5 + 16 = 34,
  // with the ciphertext at offset 13 and the tag at 18.
  std::vector<std::uint8_t> blob(1 + kNonceBytes + plain.size() + kTagBytes);
  blob[0] = kBlobVersion;
  const std::span<std::uint8_t> nonce(blob.data() + 1, kNonceBytes);
  // Each seal needs a fresh nonce: repeating one under the same key breaks both the secrecy and
  // the authentication of GCM.
  if (int rc = fill_random(nonce); rc != 0) return failure(rc);
  const auto aad = associated_data();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::uint8_t* out = blob.data() + 1 + kNonceBytes;
  // The order matters: associated data goes in first, marked by a null output, then the plaintext,
  // and the tag can be read only after the final step. The && chain stops at the first failure.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                      blob.data() + blob.size() - kTagBytes) == 1;
  key->fill(0);
  if (!ok) return failure(EIO, "the data could not be sealed");
  return blob;
}

PrivateResult<std::vector<std::uint8_t>> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
  // The shortest blob is 29 bytes, the sealed form of empty input. The size is tested first, so
  // blob[0] is not read from an empty span.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || blob[0] != kBlobVersion) {
    return failure(EACCES, "the data was not protected by this program");
  }
  auto key = master_key(false);
  if (!key) return std::unexpected(key.error());
  const std::size_t body = blob.size() - 1 - kNonceBytes - kTagBytes;
  std::vector<std::uint8_t> plain(body);
  std::array<std::uint8_t, kTagBytes> tag{};
  // Copied because OpenSSL takes the tag through a non-const pointer.
  std::copy(blob.end() - kTagBytes, blob.end(), tag.begin());
  const auto aad = associated_data();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::uint8_t scratch[16];
  // The tag must be set before the final step, which is where it is checked. Until that succeeds,
  // `plain` holds decrypted bytes that nothing has authenticated, so they are zeroed on failure.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data() + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, blob.data() + 1 + kNonceBytes, static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), scratch, &len) == 1;
  key->fill(0);
  if (!ok) {
    std::fill(plain.begin(), plain.end(), std::uint8_t{0});
    return failure(EACCES, "the data was protected for another user or with another key");
  }
  return plain;
}

}  // namespace tarnwick::platform
