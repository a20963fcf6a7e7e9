// Appends of messages that a command builds from its own data objects (the
// captured lines of tap, the chat lines typed into duplex).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "api/message.hpp"
#include "api/pool_client.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Stores data objects given as compact JSON text, each with the current time
// and no retry. The buffers are kept, so a run of similar messages allocates
// nothing once warm.
class DataAppender {
 public:
  DataAppender(core::Pool& pool, core::Durability durability) : pool_(&pool), durability_(durability) {}
  core::Status append(std::span<const std::string> tags, std::string_view data_json);
  // The two steps of append: the payload's size once encoded, then the
  // store of what was encoded last.
  core::Result<std::size_t> encode(std::span<const std::string> tags, std::string_view data_json);
  core::Status store();

 private:
  core::Pool* pool_;
  core::Durability durability_;
  api::PayloadEncoder encoder_;
};

}  // namespace tarnwick::cli
