#include "cli/json_documents.hpp"

#include "cli/message_stream.hpp"

namespace tarnwick::cli {

simdjson::error_code JsonDocuments::parse(std::string_view text, simdjson::dom::element& root) {
  // Once the parser is loaded it reads every text: it is the faster one.
  if (!allocated_ && text.size() <= tape_left_) {
    tape_left_ -= text.size();
    if (tape_.parse(text, root)) return simdjson::SUCCESS;
  }
  if (!allocated_) {
    if (auto err = parser_.allocate(kInputBufferSize, kParserMaxDepth)) return err;
    allocated_ = true;
  }
  return parser_.parse(text.data(), text.size(), false).get(root);
}

core::Error json_setup_failure(simdjson::error_code code) {
  return core::Error(core::ErrorKind::Internal)
      .with_message("JSON reader setup failed")
      .with_json_source(simdjson::error_message(code));
}

}  // namespace tarnwick::cli
