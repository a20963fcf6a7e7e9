// Scripted byte sources and a collecting sink for the stream reader tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cli/message_stream.hpp"

namespace tarnwick::cli::testing {
using core::Error;
using core::ErrorKind;
using core::Status;
using core::fail;

// Hands out its chunks one per read; a chunk of nullopt fails with EIO.
// Each read first runs `before_read`, so a test can see what had been
// delivered by the time the reader asked for more.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::optional<std::string>> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  std::function<void()> before_read;
  std::size_t reads = 0;

  std::expected<std::size_t, int> read(std::span<std::uint8_t> out) override {
    ++reads;
    if (before_read) before_read();
    if (chunks_.empty()) return 0;
    auto& front = chunks_.front();
    if (!front) {
      chunks_.pop_front();
      return std::unexpected(EIO);
    }
    std::size_t n = std::min(out.size(), front->size());
    std::memcpy(out.data(), front->data(), n);
    front->erase(0, n);
    if (front->empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::optional<std::string>> chunks_;
};

// The same bytes one at a time: every buffer boundary gets crossed.
inline std::vector<std::optional<std::string>> bytewise(std::string_view s) {
  std::vector<std::optional<std::string>> out;
  for (char c : s) out.emplace_back(std::string(1, c));
  return out;
}

// What a sink saw, as JSON text for text and value items.
struct Collected {
  std::vector<std::string> json;
  std::vector<Lite3Input> lite3;
  std::size_t total() const { return json.size() + lite3.size(); }
};

inline MessageSink collecting(Collected& into, std::size_t fail_at = SIZE_MAX) {
  return [&into, fail_at](InputMessage&& m) -> Status {
    if (into.total() + 1 == fail_at) return fail(ErrorKind::Busy, "sink refused");
    if (auto* t = std::get_if<JsonTextInput>(&m)) {
      into.json.push_back(nlohmann::json::parse(t->text).dump());
    } else if (auto* v = std::get_if<JsonValueInput>(&m)) {
      into.json.push_back(v->value.dump());
    } else {
      into.lite3.push_back(std::move(std::get<Lite3Input>(m)));
    }
    return {};
  };
}

inline std::string message_of(const Error& e) { return e.message().value_or(""); }

}  // namespace tarnwick::cli::testing
