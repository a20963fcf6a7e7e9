// The bearer check of the key store next to the floor it is judged
// against: one SHA-256 of the same 32 secret bytes. The check must not
// grow with the number of keys.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access_store/key_store.hpp"
#include "core/digest.hpp"

namespace tarnwick::access_store {
using core::Result;
using core::Status;
using core::sha256;

namespace {

// keys.json that accepts every write and keeps nothing.
class NullFile final : public AccessKeyFile {
 public:
  Result<std::vector<AccessRecord>> read() override { return std::vector<AccessRecord>{}; }
  Status write(const std::vector<AccessRecord>&) override { return {}; }
};

struct Filled {
  std::unique_ptr<AccessKeyStore> store;
  std::string last_secret;  // the key a walk in file order would reach last
  std::string last_id;
};

// Goes through create_access_key for each key and throws on the first failure, so that no
// benchmark times a store with fewer keys than asked for. keys must be at least 1, because back()
// on the key list needs an entry.
Filled filled_store(std::size_t keys) {
  auto opened = AccessKeyStore::open(std::string(64, 'a'), {}, std::make_unique<NullFile>());
  if (!opened) throw std::runtime_error(opened.error().display());
  Filled filled{std::move(*opened), {}, {}};
  for (std::size_t i = 0; i < keys; ++i) {
    auto key = filled.store->create_access_key("key " + std::to_string(i));
    if (!key) throw std::runtime_error(key.error().display());
    // The secret is what follows the last dot. Each pass overwrites the one before, so the last
    // key created stays. Were there no dot, rfind would give npos, npos + 1 wraps to 0 and the
    // whole text would be taken.
    filled.last_secret = key->substr(key->rfind('.') + 1);
  }
  filled.last_id = filled.store->list_access_keys()->back().id;
  return filled;
}

// Decodes two hex digits per byte, so hex needs 64 digits: byte 31 comes from characters 62 and
// 63, and a pair "1f" gives 31. std::stoi throws if a pair does not start with a hex digit.
std::array<std::uint8_t, 32> secret_bytes(const std::string& hex) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

void BM_Baseline_Sha256OfSecret(benchmark::State& state) {
  const auto bytes = secret_bytes(filled_store(1).last_secret);
  for (auto _ : state) {
    auto digest = sha256(std::span<const std::uint8_t>(bytes));
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Baseline_Sha256OfSecret);

void BM_AuthenticateAccessSecret(benchmark::State& state) {
  const Filled filled = filled_store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto grant = filled.store->authenticate_access_secret(filled.last_secret);
    // A miss may cost more or less than a hit, so a failed check ends the run instead of being
    // timed as a success.
    if (!grant) throw std::runtime_error("the secret did not authenticate");
    benchmark::DoNotOptimize(grant);
  }
}
// Near-equal times for 1 and 10,000 keys show that the cost does not grow with the number of keys.
BENCHMARK(BM_AuthenticateAccessSecret)->Arg(1)->Arg(10'000);

void BM_AuthenticateUnknownSecret(benchmark::State& state) {
  const Filled filled = filled_store(static_cast<std::size_t>(state.range(0)));
  const std::string unknown(64, '0');
  for (auto _ : state) {
    auto grant = filled.store->authenticate_access_secret(unknown);
    benchmark::DoNotOptimize(grant);
  }
}
BENCHMARK(BM_AuthenticateUnknownSecret)->Arg(10'000);

void BM_FindAccessKeyById(benchmark::State& state) {
  const Filled filled = filled_store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto grant = filled.store->find_access_key_by_id(filled.last_id);
    benchmark::DoNotOptimize(grant);
  }
}
BENCHMARK(BM_FindAccessKeyById)->Arg(10'000);

}  // namespace
}  // namespace tarnwick::access_store

BENCHMARK_MAIN();
