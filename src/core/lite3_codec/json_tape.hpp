// A reader of JSON text into the document simdjson's DOM parser makes, the
// same tape word for word and the same string buffer, without simdjson's
// library: loading that library (and the shared C++ runtime it brings)
// costs a short command more than all of its other work. Everything after
// the parse reads the document through simdjson's inline accessors, so it
// cannot tell the two readers apart.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace simdjson::dom {
class document;
class element;
}

namespace tarnwick::core {

class JsonTapeReader {
 public:
  JsonTapeReader();
  ~JsonTapeReader();
  JsonTapeReader(JsonTapeReader&&) noexcept;
  JsonTapeReader& operator=(JsonTapeReader&&) noexcept;

  // Levels of arrays and objects a text may nest, the root counted.
  static constexpr int kMaxNesting = 127;

  // Reads `text`, one object or array, and sets `root` to its document
  // (valid until the next parse); true then. False, `root` untouched, for
  // any text the parser might read otherwise or refuse: invalid JSON or
  // UTF-8, an integer outside the signed 64-bit range or written -0, a
  // real with more than 19 digits, an exponent of more than 3 digits, a
  // result that is not a normal double or zero, a lone surrogate escape,
  // nesting past kMaxNesting. The caller then asks the parser, which gives
  // those texts their reading or their error.
  bool parse(std::string_view text, simdjson::dom::element& root);
  // The document of the last text read.
  const simdjson::dom::document& document() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::core
