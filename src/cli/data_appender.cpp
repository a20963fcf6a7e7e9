/*
 * Encodes tags and a JSON text into a payload held by the object, then appends that payload to the
 * pool. The encoder carries the payload between the two steps, so store has to follow a successful
 * encode.
 */
#include "cli/data_appender.hpp"

#include "api/client.hpp"

namespace tarnwick::cli {
using core::Result;
using core::Status;
using core::fail;

using api::append_lite3_payload;
using api::encode_message_payload_text;

Result<std::size_t> DataAppender::encode(std::span<const std::string> tags, std::string_view data_json) {
  if (auto encoded = encode_message_payload_text(tags, data_json, encoder_); !encoded) {
    return fail(std::move(encoded.error()));
  }
  return encoder_.payload().size();
}

Status DataAppender::store() {
  auto appended = append_lite3_payload(*pool_, encoder_.payload(), durability_);
  if (!appended) return fail(std::move(appended.error()));
  return {};
}

Status DataAppender::append(std::span<const std::string> tags, std::string_view data_json) {
  // A failed encode returns before store, so nothing is appended.
  if (auto encoded = encode(tags, data_json); !encoded) return fail(std::move(encoded.error()));
  return store();
}

}  // namespace tarnwick::cli
