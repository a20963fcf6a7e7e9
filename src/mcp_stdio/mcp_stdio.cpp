/*
 * Runs the MCP server as one loop over two descriptors. Each line is read, parsed, dispatched and
 * answered before the next is read, so replies keep the order of the requests. A line that does
 * not parse gets a fixed error reply and the loop goes on, while a failed read, invalid UTF-8 or a
 * failed write ends the run with an Error.
 */
#include "mcp_stdio/mcp_stdio.hpp"

#include <array>
#include <memory>

#include "core/utf8.hpp"
#include "mcp/context.hpp"
#include "mcp/dispatcher.hpp"
#include "platform/file.hpp"

namespace tarnwick::mcp {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::is_valid_utf8;

using api::LocalClient;

namespace {

constexpr std::size_t kBufferBytes = 8192;
// The id is null because it cannot be read from a line that does not parse.
constexpr std::string_view kParseErrorLine = R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})";

// A wait notices the client closing its end of standard input.
class InputLink final : public ClientLink {
 public:
  explicit InputLink(int fd) : fd_(fd) {}
  // Negated: a hangup gives false, which tells the waiting caller to stop.
  bool pause(std::uint64_t ns) override { return !platform::wait_for_hangup(fd_, ns); }

 private:
  int fd_;
};

// Lines of a descriptor, read through one buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its line feed (without one at the end of input);
  // empty once the input has ended.
  Result<bool> next(std::string& line) {
    line.clear();
    for (;;) {
      const auto* begin = buffer_.data() + start_;
      const auto* end = buffer_.data() + filled_;
      for (const auto* p = begin; p != end; ++p) {
        if (*p == '\n') {
          line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(p + 1 - begin));
          // Only this line is consumed. With "a\nb" buffered, this call returns "a\n" and the next
          // one starts at "b".
          start_ += static_cast<std::size_t>(p + 1 - begin);
          return true;
        }
      }
      // No line feed yet: the bytes must move to the line before the read below overwrites the
      // buffer. A line may therefore span many reads.
      line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
      start_ = filled_ = 0;
      auto got = platform::read_some(fd_, buffer_);
      if (!got) return fail(read_failure().with_io_source(got.error()));
      // A last line without a line feed is still delivered; the call after it finds nothing and
      // reports the end.
      if (*got == 0) return !line.empty();
      filled_ = *got;
    }
  }

  static Error read_failure() { return Error(ErrorKind::Io).with_message("failed to read MCP request"); }

 private:
  int fd_;
  std::array<std::uint8_t, kBufferBytes> buffer_{};
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

Status write_mcp_message(int out, std::string_view json_text) {
  // The line feed ends the message for the client, so the JSON text must not contain a raw one.
  if (const int code = platform::write_all(out, json_text, "\n"); code != 0) {
    // A document longer than the output buffer fails while it is written,
    // a shorter one when the buffer is flushed.
    if (json_text.size() >= kBufferBytes) {
      return fail(Error(ErrorKind::Internal).with_message("failed to encode MCP message").with_io_source(code));
    }
    return fail(Error(ErrorKind::Io).with_message("failed to flush MCP message").with_io_source(code));
  }
  return {};
}

Status run_mcp_stdio(const std::filesystem::path& pool_dir, int in, int out) {
  McpContext context{LocalClient(pool_dir), nullptr, std::nullopt, std::make_shared<InputLink>(in)};
  const McpServerConfig config = mcp_server_config();
  LineReader reader(in);
  std::string line;
  std::string reply;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    // Checked before parsing, and unlike bad JSON it ends the run.
    if (!is_valid_utf8(line)) {
      return fail(LineReader::read_failure().with_utf8_source("stream did not contain valid UTF-8"));
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Blank lines get no reply.
    if (line.empty()) continue;
    auto document = parse_jsonrpc_line(line);
    if (!document) {
      if (auto written = write_mcp_message(out, kParseErrorLine); !written) return written;
      continue;
    }
    auto response = dispatch_mcp_request(config, context, std::move(*document));
    // Some requests have no response, and then nothing at all is written.
    if (!response) continue;
    // The string is reused and the next call appends, so the old reply must go first.
    reply.clear();
    append_jsonrpc_response(reply, *response);
    if (auto written = write_mcp_message(out, reply); !written) return written;
  }
}

}  // namespace tarnwick::mcp
