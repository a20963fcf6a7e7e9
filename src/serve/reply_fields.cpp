#include "serve/reply_fields.hpp"

#include <cstring>

#include "serve/ascii.hpp"
#include "serve/connection.hpp"

namespace tarnwick::serve::detail {

namespace {

ReplyField role_of(std::string_view name) {
  auto is = [&](std::string_view known) { return equals_ignoring_ascii_case(name, known); };
  switch (name.size()) {
    case 2:
      return is("te") ? ReplyField::HopByHop : ReplyField::Plain;
    case 7:
      return is("upgrade") ? ReplyField::HopByHop : ReplyField::Plain;
    case 10:
      if (is("connection")) return ReplyField::Connection;
      return is("keep-alive") ? ReplyField::HopByHop : ReplyField::Plain;
    case 14:
      return is("content-length") ? ReplyField::Framing : ReplyField::Plain;
    case 16:
      return is("proxy-connection") ? ReplyField::HopByHop : ReplyField::Plain;
    case 17:
      return is("transfer-encoding") ? ReplyField::Framing : ReplyField::Plain;
    default:
      return ReplyField::Plain;
  }
}

}  // namespace

ReplyField reply_field(const HttpHeader& field) {
  return sendable(field) ? role_of(field.name) : ReplyField::Unsendable;
}

bool has_upper_case(std::string_view name) {
  // Eight bytes a step: a byte is 'A'..'Z' when adding 0x3f to it sets its
  // top bit and adding 0x25 does not. The top bits are cleared first, so
  // that no sum carries into the next byte; a byte with its top bit set is
  // no letter.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  std::size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + at, sizeof word);
    const std::uint64_t low = word & ~kTops;
    if (((low + kOnes * 0x3f) & ~(low + kOnes * 0x25) & ~word & kTops) != 0) return true;
  }
  for (; at < name.size(); ++at) {
    if (name[at] >= 'A' && name[at] <= 'Z') return true;
  }
  return false;
}

}  // namespace tarnwick::serve::detail
