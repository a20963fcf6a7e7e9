/*
 * Walks a DER-encoded certificate down to its extension list and returns its DNS names and IP
 * addresses when the extensions confine it to being a TLS server leaf. check_restricted_leaf
 * drives the walk and hands the value of each extension it knows to one helper, which answers yes
 * or no. The helpers share sole_element, so an unexpected extra element inside a value counts as a
 * refusal. Each refusal gives the same error, without saying which rule failed. Only structure and
 * extensions are judged here, not the signature or the validity dates.
 */
#include "api/restricted_leaf.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/ip/address_v6.hpp>

#include "api/der.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::is_valid_utf8;

namespace {


constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
// Context-specific tags: the same byte means something else at another level, so this one is
// compared only with the fields of the certificate body, and the next two only inside a
// subjectAltName list.
constexpr std::uint8_t kExtensions = 0xA3;
constexpr std::uint8_t kDnsName = 0x82;
constexpr std::uint8_t kIpAddress = 0x87;

// Object identifiers as DER content bytes, without tag and length, so they compare directly with
// an element's content.
constexpr std::array<std::uint8_t, 3> kSubjectAltName{0x55, 0x1D, 0x11};
constexpr std::array<std::uint8_t, 3> kBasicConstraints{0x55, 0x1D, 0x13};
constexpr std::array<std::uint8_t, 3> kKeyUsage{0x55, 0x1D, 0x0F};
constexpr std::array<std::uint8_t, 3> kExtKeyUsage{0x55, 0x1D, 0x25};
constexpr std::array<std::uint8_t, 8> kServerAuth{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

Error not_restricted_leaf() {
  return Error(ErrorKind::Usage)
      .with_message("server certificate is not a restricted TLS leaf")
      .with_hint(
          "Ask the owner for a certificate with critical CA:false, digital-signature use, and server-authentication "
          "use, or restart a server using its generated certificate.");
}

// The size is compared first, so a prefix or a longer identifier does not match and std::equal
// stays inside both ranges.
template <std::size_t N>
bool equals(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& expected) {
  return bytes.size() == N && std::equal(bytes.begin(), bytes.end(), expected.begin());
}

// The content of `e` when it is exactly one element with `tag`.
std::optional<DerElement> sole_element(std::span<const std::uint8_t> content, std::uint8_t tag) {
  DerCursor inside(content);
  auto e = inside.next(tag);
  // Bytes after the element are refused as firmly as a wrong tag; the checks for a single purpose
  // and a lone CA flag depend on this.
  if (!e || !inside.at_end()) return std::nullopt;
  return e;
}

// Needs at least four bytes; add_names calls it only for a content of exactly four.
std::string ipv4_text(std::span<const std::uint8_t> b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Needs exactly 16 bytes: fewer would leave zeros at the end, more would be copied past the array.
std::string ipv6_text(std::span<const std::uint8_t> b) {
  boost::asio::ip::address_v6::bytes_type bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return boost::asio::ip::address_v6(bytes).to_string();
}

// Appends to `names` as it goes, so after a false result the list may hold some entries and must
// be dropped. Other kinds of name, and addresses of any length but 4 or 16, are skipped without
// failing.
bool add_names(std::span<const std::uint8_t> value, std::vector<std::string>& names) {
  auto list = sole_element(value, kSequence);
  if (!list) return false;
  DerCursor general(list->content);
  while (!general.at_end()) {
    auto name = general.next();
    if (!name) return false;
    const std::string_view text(reinterpret_cast<const char*>(name->content.data()), name->content.size());
    if (name->tag == kDnsName) {
      if (!is_valid_utf8(text)) return false;
      names.emplace_back(text);
    } else if (name->tag == kIpAddress && name->content.size() == 4) {
      names.push_back(ipv4_text(name->content));
    } else if (name->tag == kIpAddress && name->content.size() == 16) {
      names.push_back(ipv6_text(name->content));
    }
  }
  return true;
}

// The extension must be marked critical, and DER writes true only as 0xFF. An empty sequence
// passes because the CA flag defaults to false; a flag written out must be 0x00 and stand alone,
// so a path length is refused.
bool basic_constraints_ok(std::optional<DerElement> critical, std::span<const std::uint8_t> value) {
  if (!critical || critical->content.size() != 1 || critical->content[0] != 0xFF) return false;
  auto constraints = sole_element(value, kSequence);
  if (!constraints) return false;
  if (constraints->content.empty()) return true;
  auto ca = sole_element(constraints->content, kBoolean);
  return ca && ca->content.size() == 1 && ca->content[0] == 0x00;
}

// Byte 0 of a bit string counts its unused bits, so the first usages are in byte 1: 0x80 is
// digital signature, 0x04 certificate signing. For example 0xA0 passes, while 0x84 and 0x20 fail.
bool key_usage_ok(std::span<const std::uint8_t> value) {
  auto bits = sole_element(value, kBitString);
  if (!bits || bits->content.size() < 2) return false;
  const std::uint8_t first = bits->content[1];
  return (first & 0x80) != 0 && (first & 0x04) == 0;
}

// Server authentication must be the only purpose; a second one beside it makes sole_element fail.
bool ext_key_usage_ok(std::span<const std::uint8_t> value) {
  auto purposes = sole_element(value, kSequence);
  if (!purposes) return false;
  auto only = sole_element(purposes->content, kOid);
  return only && equals(only->content, kServerAuth);
}

}  // namespace

Result<std::vector<std::string>> check_restricted_leaf(std::span<const std::uint8_t> der) {
  auto outer = read_der_element(der);
  // The outer element must span the whole input, so bytes appended to a certificate are refused.
  if (!outer || outer->tag != kSequence || outer->whole.size() != der.size() || outer->content.size() < 2) {
    return fail(not_restricted_leaf());
  }
  auto tbs = DerCursor(outer->content).next(kSequence);
  if (!tbs) return fail(not_restricted_leaf());
  DerCursor fields(tbs->content);
  std::optional<DerElement> extensions;
  // Skips the fields before the extensions. A certificate without any runs out of fields and is
  // refused.
  while (!extensions) {
    auto field = fields.next();
    if (!field) return fail(not_restricted_leaf());
    if (field->tag == kExtensions) extensions = field;
  }
  if (extensions->content.size() < 2) return fail(not_restricted_leaf());
  auto list = sole_element(extensions->content, kSequence);
  if (!list) return fail(not_restricted_leaf());

  std::vector<std::string> names;
  bool basic = false, usage = false, ext_usage = false;
  DerCursor each(list->content);
  while (!each.at_end()) {
    auto extension = each.next(kSequence);
    if (!extension || extension->content.size() < 2) return fail(not_restricted_leaf());
    DerCursor parts(extension->content);
    auto oid = parts.next(kOid);
    if (!oid) return fail(not_restricted_leaf());
    const bool known = equals(oid->content, kSubjectAltName) || equals(oid->content, kBasicConstraints) ||
                       equals(oid->content, kKeyUsage) || equals(oid->content, kExtKeyUsage);
    if (!known) continue;
    std::optional<DerElement> critical;
    // The critical flag is optional and defaults to false, so the tag is peeked at before anything
    // is consumed.
    if (parts.peek_tag() == kBoolean) critical = parts.next();
    auto value = parts.next(kOctetString);
    if (!value || !parts.at_end()) return fail(not_restricted_leaf());
    bool ok;
    if (equals(oid->content, kSubjectAltName)) {
      ok = add_names(value->content, names);
    } else if (equals(oid->content, kBasicConstraints)) {
      // A repeated constraint or usage extension is refused, so a lenient copy cannot stand beside
      // a strict one. The flags are set even when the check fails, which is harmless as the
      // function then returns.
      ok = !basic && basic_constraints_ok(critical, value->content);
      basic = true;
    } else if (equals(oid->content, kKeyUsage)) {
      ok = !usage && key_usage_ok(value->content);
      usage = true;
    } else {
      ok = !ext_usage && ext_key_usage_ok(value->content);
      ext_usage = true;
    }
    if (!ok) return fail(not_restricted_leaf());
  }
  // The three restrictions must all have been seen, as a missing one would leave the certificate
  // unrestricted. No usable name is also a refusal.
  if (!basic || !usage || !ext_usage || names.empty()) return fail(not_restricted_leaf());
  return names;
}

}  // namespace tarnwick::api
