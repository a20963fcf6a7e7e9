// An HTTP append's JSON body, {"data":{...},"tags":[...],"durability":"..."},
// read straight into the stored payload with no value tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lite3/lite3.hpp"

namespace tarnwick::api {

struct AppendBody {
  core::Lite3Doc payload;  // {"meta":{"tags":[...]},"data":{...}}
  std::optional<std::string> durability;
  // The reply up to its seq, {"message":{"data":…,"meta":{"tags":[…],
  // written from the body as it was read: what the payload reads back as.
  std::string reply;
};

// Keeps its parser, text and echo buffers between bodies (each payload is
// the caller's); one per thread that reads.
class AppendBodyReader {
 public:
  AppendBodyReader();
  ~AppendBodyReader();
  AppendBodyReader(AppendBodyReader&&) noexcept;
  AppendBodyReader& operator=(AppendBodyReader&&) noexcept;

  // The payload the record reader and the payload encoder would make of
  // `body`, or nothing whenever this reading could tell the body apart
  // from theirs: a body that is not one JSON object nesting at most
  // kMaxJsonDepth levels, a repeated `data`, `tags` or `durability`, no
  // `data` object, tags other than null or an array of strings, a
  // durability other than null or a string, an integer above the signed
  // range in the data (the record's reply gives it as written, the stored
  // form as a real), or a payload the encoder refuses or that nears its
  // limits. Those bodies go the record reader's way, which gives their
  // refusal or their reply.
  std::optional<AppendBody> read(std::string_view body);

 private:
  std::optional<AppendBody> read_kept(std::string_view body);

  struct State;
  std::unique_ptr<State> state_;
};

// Appends {"message":…}, the reply to an append stored as `seq` at
// `time_ns`: written from the payload by the writer of the message's JSON
// that fetch and the tails use. `out` is unchanged on failure.
core::Status append_message_reply(std::string& out, std::uint64_t seq, std::uint64_t time_ns,
                                  core::Lite3View payload);

// The reply to `body` stored as `seq` at `time_ns`: its text, begun by the
// reader, finished. The same bytes as append_message_reply writes from the
// payload, without reading the payload back.
std::string finish_append_reply(AppendBody& body, std::uint64_t seq, std::uint64_t time_ns);

}  // namespace tarnwick::api
