/*
 * Trims the text and matches it exactly, case included, against the two known words; whatever else
 * remains, even nothing, becomes a Usage error with a hint.
 */
#include "cli/durability_option.hpp"

#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::trim_white_space;

Result<Durability> parse_durability(std::string_view text) {
  auto t = trim_white_space(text);
  if (t == "fast") return Durability::Fast;
  if (t == "flush") return Durability::Flush;
  return fail(Error(ErrorKind::Usage).with_message("invalid durability").with_hint("Use fast or flush."));
}

}  // namespace tarnwick::cli
