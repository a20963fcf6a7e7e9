/*
 * Checks and decodes what a client takes in from outside: access key text, server URLs and DER
 * certificates. Both certificate readers go through tbs_after_serial, which leaves a cursor at the
 * signature field; the pin is then made from the fifth sequence after that point, and the dates
 * come from the third. A malformed certificate gives the same usage error whichever field is
 * wrong. The functions keep no state of their own and can be called in any order.
 */
#include "api/access.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>

#include "api/der.hpp"
#include "core/digest.hpp"
#include "core/openssl.hpp"
#include "core/pem.hpp"
#include "platform/file.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::HexCase;
using core::Result;
using core::X509Ptr;
using core::decode_hex;
using core::fail;
using core::first_pem_section;
using core::hex_lower;
using core::sha256;

namespace {


constexpr std::string_view kServerUrlHint = "Use the HTTPS address supplied by the server owner.";
// A neutral name for the example in the origin hint.
constexpr std::string_view kExampleHost = "pool.example.com";
// Measured on the serialised URL, not on the text as it was typed.
constexpr std::size_t kMaxDestinationBytes = 65535;

Error access_usage(std::string_view message) { return Error(ErrorKind::Usage).with_message(message); }
Error invalid_certificate() { return access_usage("server sent an invalid certificate"); }

// 64 lower-case hexadecimal digits into 32 bytes.
std::optional<std::array<std::uint8_t, 32>> decode_hex32(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  if (!decode_hex(text, out, HexCase::LowerOnly)) return std::nullopt;
  return out;
}

constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
// Context-specific tag 0, constructed: the wrapper of the version field, which a version 1
// certificate leaves out.
constexpr std::uint8_t kExplicitVersion = 0xA0;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;

// The fields of tbsCertificate from signature on, past the version and the
// serial number. With `strict`, the certificate and tbsCertificate must be
// sequences and the certificate must span `der` exactly; without, both are
// taken by position.
std::optional<DerCursor> tbs_after_serial(std::span<const std::uint8_t> der, bool strict) {
  auto outer = read_der_element(der);
  if (!outer || outer->content.size() < 2) return std::nullopt;
  // The span check is what refuses bytes after the certificate, since d2i_X509 stops at the end of
  // the structure without complaining about what follows.
  if (strict && (outer->tag != kDerSequence || outer->whole.size() != der.size())) return std::nullopt;
  auto tbs = DerCursor(outer->content).next();
  if (!tbs || tbs->content.size() < 2 || (strict && tbs->tag != kDerSequence)) return std::nullopt;
  DerCursor fields(tbs->content);
  // The version is stepped over only when present; taking it unconditionally would swallow the
  // serial number of a version 1 certificate.
  if (fields.peek_tag() == kExplicitVersion && !fields.next()) return std::nullopt;
  if (!fields.next(kInteger)) return std::nullopt;
  return fields;
}

// Reads `count` decimal digits from `at`, or gives -1 if one of them is not a digit. There is no
// bounds check here: the caller must have checked the length of `text` first.
int digits(std::span<const std::uint8_t> text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string SpkiPin::hex() const { return hex_lower(bytes); }

// Splits the text at exactly two dots. In a well-formed key the dots are at 3 and 68, so the
// fingerprint is the 64 characters from 4, the secret the 64 from 69, and the whole is 133 long.
// Each refusal is the same error, which neither says which field was wrong nor repeats any of the
// key.
Result<AccessKey> parse_access_key(std::string_view text) {
  auto refuse = [] {
    return fail(access_usage("invalid access key").with_hint("Use the complete key supplied by the server owner."));
  };
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return refuse();
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return refuse();
  if (text.substr(0, first) != kAccessKeyVersionTag) return refuse();
  auto fingerprint = decode_hex32(text.substr(first + 1, second - first - 1));
  auto secret = decode_hex32(text.substr(second + 1));
  if (!fingerprint || !secret) return refuse();
  return AccessKey{SpkiPin{*fingerprint}, *secret};
}

// The order of checks decides which message the user sees: syntax, scheme, host and credentials,
// then the parts beyond the origin, and length last.
Result<Url> validate_server_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    return fail(access_usage("invalid server URL").with_hint(kServerUrlHint).with_url_source(url.error().message_or_short_text()));
  }
  if (url->scheme != "https") return fail(access_usage("server URL must use HTTPS").with_hint(kServerUrlHint));
  if (url->host.empty() || !url->username.empty() || !url->password.empty()) {
    return fail(access_usage("server URL must name a host and must not contain credentials"));
  }
  // A bare origin has the path "/", so that one path is let through.
  if (url->path != "/" || url->query || url->fragment) {
    return fail(access_usage("server URL must be an origin without a path, query, or fragment")
                    .with_hint("Use a URL such as https://" + std::string(kExampleHost) + ":9743/"));
  }
  if (url->serialize().size() > kMaxDestinationBytes) return fail(access_usage("server URL is too long"));
  return url;
}

Result<SpkiPin> spki_sha256(std::span<const std::uint8_t> der) {
  // The library's parser decides what a certificate is; the walk below
  // then finds the exact bytes of the key it holds.
  const unsigned char* p = der.data();
  // d2i_X509 moves the pointer it is given, hence the copy `p`; `der` still starts at the first
  // byte for the walk below.
  X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  if (!parsed) return fail(invalid_certificate());
  auto fields = tbs_after_serial(der, true);
  if (!fields) return fail(invalid_certificate());
  std::optional<DerElement> spki;
  // Each of the five fields is a DER sequence, so one tag check serves them all, and after the
  // last turn `spki` holds the key's element.
  for (int i = 0; i < 5; ++i) {  // signature, issuer, validity, subject, subjectPublicKeyInfo
    spki = fields->next(kDerSequence);
    if (!spki) return fail(invalid_certificate());
  }
  // The hash covers the element's tag and length as well as its content. A certificate reissued
  // with the same key therefore keeps its pin.
  return SpkiPin{sha256(spki->whole)};
}

Result<std::string> certificate_spki_fingerprint(std::span<const std::uint8_t> der) {
  auto pin = spki_sha256(der);
  if (!pin) return fail(std::move(pin.error()));
  return pin->hex();
}

Result<std::string> read_certificate_fingerprint(const std::filesystem::path& pem_file) {
  auto text = platform::read_file(pem_file);
  if (!text) {
    return fail(Error(ErrorKind::Io).with_message("failed to read certificate").with_path(pem_file).with_io_source(text.error()));
  }
  // The label must match in full, so a section such as "TRUSTED CERTIFICATE" does not count.
  auto section = first_pem_section(*text, [](std::string_view label) { return label == "CERTIFICATE"; });
  if (!section) {
    return fail(
        Error(ErrorKind::Usage).with_message("invalid certificate PEM").with_path(pem_file).with_pem_source(section.error()));
  }
  // Two layers: the result above fails on bad PEM, while an empty optional here means that no
  // section had the label.
  if (!*section) {
    return fail(Error(ErrorKind::Usage).with_message("certificate file contains no certificate").with_path(pem_file));
  }
  return certificate_spki_fingerprint((*section)->der);
}

// Walks by position without the library's parser, so success says nothing about the rest of the
// certificate. The dates are not compared with each other or with the clock.
Result<CertificateValidity> certificate_validity(std::span<const std::uint8_t> der) {
  auto fields = tbs_after_serial(der, false);
  // Steps over signature and issuer to reach validity.
  if (!fields || !fields->next(kDerSequence) || !fields->next(kDerSequence)) return fail(invalid_certificate());
  auto validity = fields->next(kDerSequence);
  if (!validity) return fail(invalid_certificate());
  DerCursor times(validity->content);
  auto not_before = times.next();
  auto not_after = times.next();
  if (!not_before || !not_after || !times.at_end()) return fail(invalid_certificate());
  auto from = parse_certificate_time(not_before->tag, not_before->content);
  if (!from) return fail(std::move(from.error()));
  auto to = parse_certificate_time(not_after->tag, not_after->content);
  if (!to) return fail(std::move(to.error()));
  return CertificateValidity{*from, *to};
}

// The length checks in the two branches guarantee that each digits() call stays inside `text`: 12
// or 14 digits and the final Z.
Result<std::int64_t> parse_certificate_time(std::uint8_t tag, std::span<const std::uint8_t> text) {
  if (text.empty() || text.back() != 'Z') return fail(invalid_certificate());
  for (std::uint8_t c : text) {
    if (c >= 0x80) return fail(invalid_certificate());
  }
  int year;
  std::size_t at;
  if (tag == kUtcTime && text.size() == 13) {
    const int yy = digits(text, 0, 2);
    if (yy < 0) return fail(invalid_certificate());
    // 49 becomes 2049 and 50 becomes 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else if (tag == kGeneralizedTime && text.size() == 15) {
    year = digits(text, 0, 4);
    at = 4;
  } else {
    return fail(invalid_certificate());
  }
  const int month = digits(text, at, 2);
  const int day = digits(text, at + 2, 2);
  const int hour = digits(text, at + 4, 2);
  const int minute = digits(text, at + 6, 2);
  const int second = digits(text, at + 8, 2);
  // The -1 that digits() gives for a non-digit falls outside each of these ranges. The day has no
  // upper bound here because that depends on the month.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return fail(invalid_certificate());
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses days the month does not have, such as 30 February, before the conversion to a day
  // count.
  if (!date.ok()) return fail(invalid_certificate());
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // "700102000001Z" is day 1 and second 1, giving 86401. Times before 1970 come out negative.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace tarnwick::api
