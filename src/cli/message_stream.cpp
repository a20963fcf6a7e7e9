/*
 * Feeds message bytes from a descriptor or from memory through one refillable buffer and picks the
 * reader that splits them into messages. A named format goes straight to its reader, while Auto
 * looks at the first byte that is not whitespace, and at a marker's remaining bytes where needed.
 * Whatever recognition consumes is either reported to the chosen reader by a flag or put back into
 * the buffer, so the reader loses nothing.
 */
#include "cli/message_stream.hpp"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

std::expected<std::size_t, int> FdSource::read(std::span<std::uint8_t> out) { return platform::read_some(fd_, out); }

std::expected<std::size_t, int> MemorySource::read(std::span<std::uint8_t> out) {
  // Once all bytes are handed out the minimum is 0, which callers take as the end of input. Ten
  // bytes read through an 8-byte span come as 8, 2, then 0.
  std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

// The buffer keeps a little room in front of its data so that bytes taken
// during format recognition can be put back without a second buffer.
InputReader::InputReader(ByteSource& source)
    : source_(source),
      buf_(new std::uint8_t[kPushBackCapacity + kInputBufferSize]),
      pos_(kPushBackCapacity),
      end_(kPushBackCapacity) {}

Result<bool> InputReader::fill() {
  // The hook runs before the buffer is touched, so when it fails the source has not been asked for
  // anything.
  if (before_refill_) {
    if (auto done = before_refill_(); !done) {
      hook_failed_ = true;
      return fail(std::move(done.error()));
    }
  }
  // Any unread bytes are dropped here, so callers refill only an empty buffer. If the read then
  // fails, the buffer stays empty.
  pos_ = end_ = kPushBackCapacity;
  auto n = source_.read({buf_.get() + kPushBackCapacity, kInputBufferSize});
  if (!n) return fail(Error(ErrorKind::Io).with_message("failed to read message input").with_io_source(n.error()));
  end_ += *n;
  read_ += *n;
  return *n != 0;
}

// This also moves offset() back, since read_ is unchanged: with "---" consumed at the start of a
// stream the offset is 3, and 0 after putting it back. If a refill fell after the first dash, pos_
// goes from 18 to 15, using one byte of the front room.
void InputReader::push_back(std::string_view bytes) {
  // A refill leaves kPushBackCapacity free bytes in front of the data, and
  // only consumed bytes are ever put back, so there is always room.
  pos_ -= bytes.size();
  std::memcpy(buf_.get() + pos_, bytes.data(), bytes.size());
}

// An empty optional means the end of input, while a read failure is an error, so callers can tell
// them apart.
Result<std::optional<std::uint8_t>> read_input_byte(InputReader& in) {
  if (in.buffered().empty()) {
    auto more = in.fill();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<std::uint8_t>();
  }
  std::uint8_t c = in.buffered()[0];
  in.consume(1);
  return std::optional<std::uint8_t>(c);
}

namespace {

// What the automatic detection reads, for input it cannot place.
Error unknown_input_format() {
  return usage_error("unknown input format")
      .with_hint("Send JSON objects such as {\"data\":{\"id\":5}}, start YAML documents with ---, or pass -i yaml.");
}

Result<std::uint64_t> recognise_and_read(InputReader& in, const MessageSink& sink, PayloadCheck check,
                                         const StreamLimits& limits) {
  std::uint8_t first = 0;
  for (;;) {
    auto buf = in.buffered();
    std::size_t i = 0;
    while (i < buf.size() && is_stream_space(buf[i])) ++i;
    // Consuming the whitespace first leaves the buffer empty whenever the loop goes on to refill
    // it.
    in.consume(i);
    if (i < buf.size()) {
      first = buf[i];
      in.consume(1);
      break;
    }
    auto more = in.fill();
    if (!more) return fail(std::move(more.error()));
    // Empty or whitespace-only input is a valid stream of zero messages.
    if (!*more) return 0;
  }
  // The flag makes the JSON reader begin its text with the consumed brace, at depth 1.
  if (first == '{') return read_json_messages(in, true, sink, limits);
  if (first == '-') {
    std::uint8_t rest[2];
    if (auto st = read_marker_bytes(in, rest, "incomplete YAML document marker"); !st) return fail(std::move(st.error()));
    // Input such as "-12" ends here, while a lone "-" already failed above as an incomplete
    // marker.
    if (rest[0] != '-' || rest[1] != '-') return fail(unknown_input_format());
    // The YAML reader sees the stream from the first byte of its marker.
    in.push_back("---");
    return read_yaml_messages(in, sink, limits);
  }
  if (first == static_cast<std::uint8_t>(kLite3StreamPrefix[0])) {
    std::uint8_t rest[3];
    if (auto st = read_marker_bytes(in, rest, "incomplete Lite3 stream prefix"); !st) return fail(std::move(st.error()));
    // The first prefix byte has matched, so only the three after it are compared.
    if (std::memcmp(rest, kLite3StreamPrefix.data() + 1, 3) != 0) return fail(unknown_input_format());
    return read_lite3_frames(in, true, sink, check, limits);
  }
  return fail(unknown_input_format());
}

}  // namespace

// With a named format nothing is consumed beforehand, hence the false flags. Auto leaves the
// switch for recognition.
Result<std::uint64_t> read_messages(InputReader& in, InputFormat format, const MessageSink& sink,
                                    PayloadCheck check, const StreamLimits& limits) {
  switch (format) {
    case InputFormat::Json:
      return read_json_messages(in, false, sink, limits);
    case InputFormat::Yaml:
      return read_yaml_messages(in, sink, limits);
    case InputFormat::Lite3:
      return read_lite3_frames(in, false, sink, check, limits);
    case InputFormat::Lite3Raw:
      return read_lite3_raw(in, sink, check, limits);
    case InputFormat::Auto:
      break;
  }
  return recognise_and_read(in, sink, check, limits);
}

Error usage_error(std::string_view message) { return Error(ErrorKind::Usage).with_message(message); }

Result<std::unique_ptr<ByteSource>> open_message_input(std::string_view path) {
  // Standard input is borrowed, so destroying the source leaves it open. A file actually named "-"
  // can be given as "./-".
  if (path == "-") return std::make_unique<FdSource>(STDIN_FILENO, false);
  std::string p(path);
  auto file = platform::open_file(p, O_RDONLY);
  if (!file) {
    return fail(
        Error(ErrorKind::Io).with_message("failed to read message file").with_path(p).with_io_source(file.error()));
  }
  // The source takes over the file and closes it when destroyed.
  return std::make_unique<FdSource>(std::move(*file));
}

Error missing_message_input_error() {
  return usage_error("missing message input")
      .with_hint("Pipe messages to feed, use --file, or provide a message argument. Use --data to create a message.");
}

}  // namespace tarnwick::cli
