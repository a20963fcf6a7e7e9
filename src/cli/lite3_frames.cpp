/*
 * Writes Lite3 messages to a file descriptor, either as frames behind a stream prefix or as bare
 * payload bytes. No state is kept between calls, so the caller has to write the prefix once before
 * its first frame.
 */
#include "cli/lite3_frames.hpp"

#include "cli/output.hpp"
#include "platform/file.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Status;
using core::fail;

using api::Lite3FrameHeader;

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// `code` is the nonzero result of write_all; zero means success.
Error write_failed(int code) {
  return Error(ErrorKind::Io).with_message("failed to write message output").with_io_source(code);
}

}  // namespace

Error lite3_payload_too_large_error() {
  return Error(ErrorKind::Usage).with_message("Lite3 payload exceeds 256 MiB");
}

Status write_stream_prefix(int fd) {
  if (int code = platform::write_all(fd, kLite3StreamPrefix))
    return fail(write_failed(code));
  return {};
}

Status write_lite3_frame(int fd, std::uint64_t seq, std::uint64_t time_ns,
                         std::span<const std::uint8_t> payload) {
  // A payload of exactly 268435456 bytes passes. Checking first also keeps the narrowing to 32
  // bits below lossless.
  if (payload.size() > kLite3MaxPayload) return fail(lite3_payload_too_large_error());
  Lite3FrameHeader header{seq, time_ns, static_cast<std::uint32_t>(payload.size())};
  auto bytes = header.encode();
  if (int code = platform::write_all(fd, as_text(bytes), as_text(payload)))
    return fail(write_failed(code));
  return {};
}

// Raw output carries no header, so the length, sequence number and time are absent from the
// stream.
Status write_lite3_raw(int fd, std::span<const std::uint8_t> payload) {
  if (payload.size() > kLite3MaxPayload) return fail(lite3_payload_too_large_error());
  if (int code = platform::write_all(fd, as_text(payload))) return fail(write_failed(code));
  return {};
}

}  // namespace tarnwick::cli
