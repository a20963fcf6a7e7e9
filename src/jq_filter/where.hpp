// The --where message filters: compiled once per command, applied to each
// candidate message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "jq_filter/program.hpp"
#include "jq_filter/value.hpp"

namespace tarnwick::jq {

struct WhereFilter {
  std::string expression;  // exactly as typed
  Program filter;
};

Result<WhereFilter> compile_where_filter(std::string_view expression);
Result<std::vector<WhereFilter>> compile_where_filters(const std::vector<std::string>& expressions);

// True when every filter yields at least one true and only booleans; a
// run-time error in a filter means false. The message value is only read,
// so one value serves every filter.
Result<bool> apply_where_filters(const std::vector<WhereFilter>& filters, const JqValue& message);
// The same from the message's MessageWire JSON value.
Result<bool> apply_where_filters(const std::vector<WhereFilter>& filters, const nlohmann::json& message);

// Builds filter input values from message JSON text. Keep one per follow
// loop: the parser's buffers and the value's storage are reused, so a
// stream of similar messages converts without allocating.
class MessageValueReader {
 public:
  MessageValueReader();
  ~MessageValueReader();
  MessageValueReader(const MessageValueReader&) = delete;
  MessageValueReader& operator=(const MessageValueReader&) = delete;

  // Parses `json` into the reader's value, valid until the next call.
  // Fails (Corrupt) on text that is not JSON or nests too deeply.
  Result<const JqValue*> read(std::string_view json);
  // The error `read` gives for a message nested too deeply.
  static Error too_deep();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads `json` with `reader` and applies the filters. A message nested too
// deeply to convert does not pass; other unreadable text is an error.
Result<bool> apply_where_filters_to_text(const std::vector<WhereFilter>& filters, MessageValueReader& reader,
                                         std::string_view json);

}  // namespace tarnwick::jq
