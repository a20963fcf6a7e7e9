// The stream loop: every message is built, stored and echoed before the
// next byte of input is read.
#include "cli/message_stream.hpp"
#include "cli/output.hpp"
#include "cli/output_support.hpp"
#include "core/lite3/lite3.hpp"

namespace tarnwick::cli {

Status check_input_payload(std::span<const std::uint8_t> payload) {
  // Converting the whole document checks its structure, its strings and its
  // numbers; the stored-message envelope check replaces this when it lands.
  auto text = lite3_to_json_text(Lite3View(payload), 0);
  if (!text) return fail(std::move(text.error()));
  return {};
}

Status append_input(const MessageStreamOptions& options, const AppendPayload& append, InputMessage&& message) {
  auto payload = build_message_payload(std::move(message), options.data_mode, options.tags);
  if (!payload) return fail(std::move(payload.error()));
  // After a stop request messages are still read and counted, never stored.
  if (options.stop && options.stop->load(std::memory_order_relaxed)) return {};
  auto stored = append(*payload);
  if (!stored) return fail(std::move(stored.error()));
  if (!options.echo) return {};
  if (options.format == OutputFormat::Lite3 || options.format == OutputFormat::Lite3Raw) {
    // The bytes echoed are the bytes stored, not a re-encoding of them.
    return write_lite3_stdout(stored->seq, stored->time_ns, *payload, options.format);
  }
  return emit_message(std::move(stored->wire), options.format, options.color);
}

Result<std::uint64_t> read_message_stream(ByteSource& source, const MessageStreamOptions& options,
                                          const AppendPayload& append, const StreamLimits& limits) {
  InputReader in(source);
  MessageSink sink = [&](InputMessage&& m) { return append_input(options, append, std::move(m)); };
  return read_messages(in, options.input_format, sink, check_input_payload, limits);
}

}  // namespace tarnwick::cli
