// Message input: the byte sources of feed and the duplex send side, the
// readers that split them into messages (JSON objects, marked YAML
// documents, framed and raw Lite3), and the loop that hands each message to
// a sink the moment its last byte has arrived.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "api/pool_client.hpp"
#include "api/udp.hpp"
#include "cli/busy_retry.hpp"
#include "cli/lite3_frames.hpp"
#include "cli/option_values.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "platform/file.hpp"

namespace simdjson::dom {
class element;
}

namespace tarnwick::cli {

// Largest text of one JSON object or YAML document, marker lines included.
inline constexpr std::size_t kTextRecordLimit = 0x60010000;
inline constexpr std::size_t kInputBufferSize = 8192;

// Limits of the readers; tests shrink them to reach the edges cheaply.
struct StreamLimits {
  std::size_t text_record = kTextRecordLimit;
  std::size_t lite3_payload = kLite3MaxPayload;
  // The largest payload the target pool stores, when the target is a local
  // pool: a longer record is refused while it is read, not after it has
  // been held whole.
  std::size_t pool_payload = SIZE_MAX;
};

// The limits of a stream whose messages go to `pool`.
StreamLimits pool_stream_limits(const core::Pool& pool);
// Usage "message is larger than the pool can store", naming the limit.
core::Error pool_record_limit_error(std::size_t limit);

// ---------------------------------------------------------------------------
// Byte sources and the buffered reader.

// Where the bytes come from. Called once per buffer refill, never per byte.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes, 0 at the end of input, or an errno value.
  virtual std::expected<std::size_t, int> read(std::span<std::uint8_t> out) = 0;
};

// A file descriptor; closed on destruction when owned.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool owned) : fd_(fd), owned_(owned ? platform::File(fd) : platform::File()) {}
  explicit FdSource(platform::File file) : fd_(file.fd()), owned_(std::move(file)) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  std::expected<std::size_t, int> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  platform::File owned_;  // invalid when the descriptor is borrowed
};

// Bytes held in memory (the message argument of feed).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, int> read(std::span<std::uint8_t> out) override;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// The 8 KiB buffer over a source. A refill asks the source once and takes
// whatever it has, so nothing waits for bytes past a message's end.
class InputReader {
 public:
  explicit InputReader(ByteSource& source);

  // Bytes buffered and not yet consumed.
  std::span<const std::uint8_t> buffered() const { return {buf_.get() + pos_, end_ - pos_}; }
  void consume(std::size_t n) { pos_ += n; }
  // Refills an empty buffer: true when bytes arrived, false at the end of
  // input, or Io "failed to read message input".
  core::Result<bool> fill();
  // Makes `bytes` the next bytes to be read; at most kPushBackCapacity
  // bytes in all between two refills.
  void push_back(std::string_view bytes);
  // Runs at the start of every refill, before the source is asked for
  // bytes: what the stream holds until its next wait (a group of appends and
  // their echo) is done there. Its failure is the refill's.
  void before_refill(std::function<core::Status()> hook) { before_refill_ = std::move(hook); }
  // Whether the last refill failed in that hook rather than in reading: its
  // error is then the stream's own, to be passed on as it is.
  bool refill_hook_failed() const { return hook_failed_; }
  // Bytes of the source consumed so far: the offset of the next byte.
  std::uint64_t offset() const { return read_ - (end_ - pos_); }

  static constexpr std::size_t kPushBackCapacity = 16;

 private:
  ByteSource& source_;
  std::function<core::Status()> before_refill_;
  bool hook_failed_ = false;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_;
  std::size_t end_;
  std::uint64_t read_ = 0;  // bytes the source has given
};

// One byte, nothing at the end of input, or Io "failed to read message input".
core::Result<std::optional<std::uint8_t>> read_input_byte(InputReader& in);

// The five whitespace bytes of message streams: space, tab, LF, FF, CR.
constexpr bool is_stream_space(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Standard input, or the file at `path` opened read-only; "-" is stdin.
core::Result<std::unique_ptr<ByteSource>> open_message_input(std::string_view path);
// Usage "missing message input", for feed with no source on a terminal.
core::Error missing_message_input_error();

// ---------------------------------------------------------------------------
// Messages as the readers hand them over.

// One validated JSON text of any value; `text` lives until the sink returns.
// The JSON reader hands objects over this way, so no value tree is built
// on the message path. `parsed`, when set, is the reader's document of that
// same text (valid until the sink returns), so it is not parsed again.
struct JsonTextInput {
  std::string_view text;
  const simdjson::dom::element* parsed = nullptr;
};
// One value tree (the YAML reader's result).
struct JsonValueInput {
  nlohmann::json value;
};
// One Lite3 payload that passed the stored-message check, with the sequence
// number and time of its frame header (0 and 0 for raw input).
struct Lite3Input {
  std::vector<std::uint8_t> payload;
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
};
using InputMessage = std::variant<JsonTextInput, JsonValueInput, Lite3Input>;

// Takes one message; an error ends the stream.
using MessageSink = std::function<core::Status(InputMessage&&)>;

// ---------------------------------------------------------------------------
// The readers. Each returns the number of messages the sink accepted, or the
// first error; messages accepted before an error stay with the sink.

core::Result<std::uint64_t> read_json_messages(InputReader& in, bool first_brace_consumed,
                                         const MessageSink& sink, const StreamLimits& limits = {});

core::Result<std::uint64_t> read_yaml_messages(InputReader& in, const MessageSink& sink,
                                         const StreamLimits& limits = {});
// One document text to its value.
core::Result<nlohmann::json> parse_yaml_message(std::string_view text);
// Appends the next line (through its LF) to `line`; returns the new length,
// 0 at the end of input. Fails once `line` would grow past `limit`.
core::Result<std::size_t> read_line_limited(InputReader& in, std::string& line, std::size_t limit);

// Checks a payload as a stored message; its errors name the first fault.
using PayloadCheck = core::Status (*)(std::span<const std::uint8_t> payload);

core::Result<std::uint64_t> read_lite3_frames(InputReader& in, bool prefix_consumed, const MessageSink& sink,
                                        PayloadCheck check, const StreamLimits& limits = {});
core::Result<std::uint64_t> read_lite3_raw(InputReader& in, const MessageSink& sink, PayloadCheck check,
                                     const StreamLimits& limits = {});
// All of `out`, or false for a clean end before its first byte.
core::Result<bool> read_exact_or_eof(InputReader& in, std::span<std::uint8_t> out);
// All of `out`, or Usage `message` when the stream ends or fails first.
core::Status read_marker_bytes(InputReader& in, std::span<std::uint8_t> out, std::string_view message);

// Reads the whole stream in `format`, recognising JSON objects, marked YAML
// and framed Lite3 by their first bytes in the Auto format; returns the
// number of messages the sink accepted.
core::Result<std::uint64_t> read_messages(InputReader& in, InputFormat format, const MessageSink& sink,
                                    PayloadCheck check, const StreamLimits& limits = {});

// ---------------------------------------------------------------------------
// Input records: one message to the stored payload it becomes.

// Turns input messages into stored payloads, keeping its buffers from one
// message to the next (one per stream).
class PayloadBuilder {
 public:
  PayloadBuilder();
  ~PayloadBuilder();
  PayloadBuilder(PayloadBuilder&&) noexcept;
  PayloadBuilder& operator=(PayloadBuilder&&) noexcept;

  // The payload of one input message, valid until the next call and while
  // `message` lives. Lite3 input is taken byte for byte; a JSON message is
  // read as a complete message ({seq?, time?, meta?, data} or its
  // four-element array form), or with `data_mode` becomes the data of a
  // message tagged `tags`. With `echo`, a JSON message also leaves the
  // stored message's tags and data text for echo_data and echo_tags (valid
  // while `message` and `tags` live).
  core::Result<std::span<const std::uint8_t>> build(InputMessage& message, bool data_mode,
                                              std::span<const std::string> tags, bool echo = false);
  // Whether the last build left an echo: the compact JSON text of the data
  // and the tags, as the stored payload reads back.
  bool has_echo() const { return has_echo_; }
  std::string_view echo_data() const;
  std::span<const std::string_view> echo_tags() const { return tags_; }

 private:
  core::Result<std::span<const std::uint8_t>> build_json(std::string_view text, const simdjson::dom::element* parsed,
                                                   bool data_mode, std::span<const std::string> tags, bool echo);

  api::PayloadEncoder encoder_;
  std::vector<std::string_view> tags_;
  bool has_echo_ = false;
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

// One payload with a builder of its own (tests and one-off callers).
core::Result<std::vector<std::uint8_t>> build_message_payload(InputMessage&& message, bool data_mode,
                                                        std::span<const std::string> tags);

// The nanoseconds of a stored message's time text, for Lite3 echo: Internal
// "invalid message time" for unreadable text, "message time is out of range"
// for a time before 1970 or past the largest message time.
core::Result<std::uint64_t> parse_message_time_nanos(const api::MessageWire& message);

// ---------------------------------------------------------------------------
// The stream loop of feed and the duplex send side.

struct MessageStreamOptions {
  std::vector<std::string> tags;             // --tag values, in order
  const std::atomic<bool>* stop = nullptr;   // set by another thread: stop storing
  InputFormat input_format = InputFormat::Auto;
  OutputFormat format = OutputFormat::Json;  // echo format (never lite3-raw for feed)
  ColorMode color = ColorMode::Never;
  bool data_mode = false;                    // --data
  bool echo = false;                         // print every stored message
  // Standard output held back (StdoutBuffering) between waits for input.
  bool hold_output = false;
};

// What an append stored: its sequence number and time, and optionally its
// MessageWire value. A null `wire` means the echo is rendered from the
// payload itself (straight to text for `json`), so the fast append paths
// build no value.
struct StoredMessage {
  nlohmann::json wire;
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
};

// Stores one payload (in a local pool or a server's, or sent to a server's
// UDP input). Called on the stream's thread, once per message.
using AppendPayload = std::function<core::Result<StoredMessage>(std::span<const std::uint8_t> payload)>;

// Appends one payload to a local pool with the current time; without a
// policy in exactly one attempt, with one a Busy failure is retried after
// the policy's delay, and a failure after retries carries the retry note.
core::Result<api::MessageWire> append_local_with_retry(const std::optional<RetryPolicy>& retry, core::Durability durability,
                                            core::Pool& pool, std::span<const std::uint8_t> payload,
                                            const Sleeper& sleep = sleep_for);

// The local-pool sink's append for read_message_stream: `pool` must outlive
// the returned function.
AppendPayload local_append_payload(core::Pool& pool, core::Durability durability, std::optional<RetryPolicy> retry = std::nullopt);

// The same sink without the message record: the echo, when there is one,
// is rendered from the payload. The stream path of feed and duplex.
AppendPayload local_append_frame(core::Pool& pool, core::Durability durability, std::optional<RetryPolicy> retry = std::nullopt);

// The sink's append through a pool client (a server's pool): each message
// with the client's time, the backoff of a server whose storage is busy
// (server_storage_backoff) and the policy's Busy retries. `client` must
// outlive the returned function.
AppendPayload client_append_payload(const api::PoolClient& client, core::PoolTarget target, core::Durability durability,
                                    std::optional<RetryPolicy> retry = std::nullopt);

// The sink's send to a server's UDP input: one datagram per message and no
// receipt, so the stored message it gives is empty (UDP is never echoed).
// `sender` must outlive the returned function.
AppendPayload udp_send_payload(api::UdpSender& sender);

// What the sink keeps from one message to the next.
struct SinkScratch {
  PayloadBuilder builder;
  std::string text;  // the echo line
  core::AlignedLite3 aligned;  // the payload echoed, where it was not aligned
  core::Rfc3339DateCache dates;
};

// The echo of a JSON message as the reader left it: its tags and the
// compact text of its data, which is what the stored payload reads back as.
struct EchoParts {
  std::span<const std::string_view> tags;
  std::string_view data;
};

// The echo of one stored message in the stream's format (nothing without
// echo): from `parts` when given, else from the payload, which may start
// anywhere.
core::Status echo_stored(const MessageStreamOptions& options, StoredMessage& stored,
                         std::span<const std::uint8_t> payload, const EchoParts* parts, SinkScratch& scratch);

// One message: payload, stop check, append, echo.
core::Status append_input(const MessageStreamOptions& options, const AppendPayload& append, InputMessage&& message,
                    SinkScratch& scratch);
core::Status append_input(const MessageStreamOptions& options, const AppendPayload& append, InputMessage&& message);

// Reads `source` through one buffer and appends every message in order;
// returns how many were handed over. The first failure ends the stream and
// the messages before it stay stored.
core::Result<std::uint64_t> read_message_stream(ByteSource& source, const MessageStreamOptions& options,
                                          const AppendPayload& append, const StreamLimits& limits = {});

// Checks a payload from outside as a stored message before it is appended:
// the envelope (meta.tags an array of strings, data an object) and the whole
// data subtree. Usage errors name the first fault: the input is at fault,
// not the pool.
core::Status check_input_payload(std::span<const std::uint8_t> payload);

// Usage error with `message` and nothing else.
core::Error usage_error(std::string_view message);

}  // namespace tarnwick::cli
