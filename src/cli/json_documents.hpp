// The documents of the JSON texts a stream reads. A stream's first texts
// are read without simdjson's library, whose loading costs a one-message
// command more than all of its other work; the parser, loaded when first
// needed, reads the rest.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string_view>

#include "core/error.hpp"
#include "core/lite3_codec/json_tape.hpp"

namespace tarnwick::cli {

// Bytes of text a stream reads before it leaves every text to the parser,
// which reads a long stream faster.
inline constexpr std::size_t kTapeReadBudget = 16 * 1024;
// Levels the parser reads; the readers' own limits are lower.
inline constexpr std::size_t kParserMaxDepth = 128;
static_assert(core::JsonTapeReader::kMaxNesting < kParserMaxDepth,
              "the tape reader takes no text deeper than the parser reads");

class JsonDocuments {
 public:
  // The document of `text`, which has SIMDJSON_PADDING bytes of room past
  // its end; valid until the next parse. SUCCESS, or the parser's error
  // for the text, or (with setup_failed()) for the parser's own set-up.
  simdjson::error_code parse(std::string_view text, simdjson::dom::element& root);
  // After a parse that returned an error: whether it was the set-up's.
  bool setup_failed() const { return !allocated_; }

 private:
  core::JsonTapeReader tape_;
  std::size_t tape_left_ = kTapeReadBudget;
  simdjson::dom::parser parser_;
  bool allocated_ = false;
};

// Internal "JSON reader setup failed", the parser's set-up having failed.
core::Error json_setup_failure(simdjson::error_code code);

}  // namespace tarnwick::cli
