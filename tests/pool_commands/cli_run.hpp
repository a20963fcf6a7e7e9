// Runs the built program on a temporary pool directory, with standard
// output a pipe or a pseudo-terminal, and damages pool files in known ways.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "core/pool.hpp"
#include "core/ring_layout.hpp"
#include "platform/clock.hpp"
#include "support/run_program.hpp"

namespace tarnwick::pool_test {
using core::Durability;
using core::append_frame;
using core::decode_frame_header;
using core::frame_length;
using core::kCommitMarkerSize;
using core::kFrameHeaderSize;
using core::open_pool_file;

using api::encode_message_payload;

struct CliRun : testing::Outcome {
  nlohmann::json json() const { return nlohmann::json::parse(out); }
};

// Standard output is a pipe, or a raw-mode pseudo-terminal when `terminal`.
// A non-zero `uid` runs the program as that user (the caller is root).
inline CliRun run_cli(const std::vector<std::string>& args, bool terminal = false, uid_t uid = 0) {
  testing::Io io;
  io.stdout_terminal = terminal;
  io.uid = uid;
  return {testing::run_tarnwick(args, io)};
}

// A fresh pool directory per test; `cli` runs the program on it.
class PoolCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "tarnwick-poolcmd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root = templ;
    dir = root / "pools";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root, ec);
  }

  CliRun cli(std::vector<std::string> args, bool terminal = false) const {
    args.insert(args.begin(), {"--dir", dir.string()});
    return run_cli(args, terminal);
  }
  // Runs where file permissions bind: as root, the test tree is handed to
  // an unprivileged user who then runs the program.
  CliRun cli_unprivileged(std::vector<std::string> args, bool terminal = false) const {
    constexpr uid_t kNobody = 65534;
    uid_t uid = 0;
    if (::geteuid() == 0) {
      uid = kNobody;
      if (::chown(root.c_str(), kNobody, kNobody) != 0) return {};
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return {};
      }
    }
    args.insert(args.begin(), {"--dir", dir.string()});
    return run_cli(args, terminal, uid);
  }
  std::filesystem::path pool(const std::string& name) const { return dir / (name + ".tarnwick"); }
  void create(const std::vector<std::string>& names) const {
    std::vector<std::string> args{"pool", "create"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(cli(args).code, 0);
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(pool(name)); }

  std::filesystem::path root;
  std::filesystem::path dir;
};

// ---- Damaged pool files ---------------------------------------------------

inline void patch_file(const std::filesystem::path& path, std::uint64_t offset, const void* bytes, std::size_t n) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  ASSERT_TRUE(f.good());
}

// The first bytes of the header page no longer name a pool file.
inline void break_magic(const std::filesystem::path& path) { patch_file(path, 0, "XXXX", 4); }

// The header claims an older format version.
inline void set_format_version(const std::filesystem::path& path, std::uint32_t version) {
  patch_file(path, 4, &version, sizeof version);
}

// Appends `count` messages {"n": i} to an existing pool.
inline void append_messages(const std::filesystem::path& path, int count) {
  auto pool = open_pool_file(path);
  ASSERT_TRUE(pool) << pool.error().display();
  for (int i = 1; i <= count; ++i) {
    auto payload = encode_message_payload({}, nlohmann::json{{"n", i}});
    ASSERT_TRUE(payload) << payload.error().display();
    auto seq = append_frame(*pool, payload->bytes(), platform::message_clock_now_ns().value(), Durability::Fast);
    ASSERT_TRUE(seq) << seq.error().display();
  }
}

// The file offset and payload length of the `nth` frame of the ring (0 is
// the first), walked from the ring's start.
inline std::pair<std::uint64_t, std::uint32_t> nth_frame(const std::filesystem::path& path, int nth) {
  auto pool = open_pool_file(path);
  EXPECT_TRUE(pool) << pool.error().display();
  if (!pool) return {0, 0};
  const std::uint64_t ring = pool->header().ring_offset;
  std::uint64_t offset = 0;
  for (int i = 0;; ++i) {
    auto frame = decode_frame_header(pool->mapping().subspan(ring + offset, kFrameHeaderSize));
    EXPECT_TRUE(frame);
    if (!frame) return {0, 0};
    if (i == nth) return {ring + offset, frame->payload_len};
    offset += frame_length(frame->payload_len);
  }
}

// Zeroes the commit marker of the `nth` frame of the ring, as a writer that
// died between its payload and its marker leaves it.
inline void lose_commit_marker(const std::filesystem::path& path, int nth) {
  const auto [at, length] = nth_frame(path, nth);
  ASSERT_NE(at, 0u);
  const std::uint8_t zeros[kCommitMarkerSize] = {};
  patch_file(path, at + kFrameHeaderSize + length, zeros, sizeof zeros);
}

// Overwrites the first `count` bytes of the payload of the `nth` frame with
// 0xFF: its frame and marker stay sound.
inline void overwrite_payload(const std::filesystem::path& path, int nth, std::size_t count) {
  const auto [at, length] = nth_frame(path, nth);
  ASSERT_NE(at, 0u);
  ASSERT_LE(count, length);
  const std::vector<std::uint8_t> bytes(count, 0xFF);
  patch_file(path, at + kFrameHeaderSize, bytes.data(), bytes.size());
}

}  // namespace tarnwick::pool_test
