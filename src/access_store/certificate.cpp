/*
 * Builds self-signed TLS server certificates with OpenSSL and renews them on a kept P-256 key.
 * Creating and renewing share one path: the optional shared address becomes a set of parameters,
 * generate_certificate fills and signs an X509 from them, and the result is written as PEM text.
 * The two differ mainly in the key, which is either generated or read from the key file. The
 * internal helpers report failures as plain text, and the public functions wrap that text in an
 * Error whose kind separates bad input, unreadable files and bad kept keys from internal failures.
 */
#include "access_store/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <expected>

#include "api/access.hpp"
#include "api/url.hpp"
#include "core/openssl.hpp"
#include "core/pem.hpp"
#include "core/utf8.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace tarnwick::access_store {
using core::BioPtr;
using core::Error;
using core::ErrorKind;
using core::EvpPkeyPtr;
using core::IoCause;
using core::OpensslFree;
using core::Result;
using core::X509Ptr;
using core::bio_text;
using core::decode_private_key;
using core::fail;
using core::first_pem_section;
using core::is_private_key_label;
using core::is_valid_utf8;
using core::openssl_error_text;

namespace {

// Nothing reads the subject; every certificate carries this one name.
constexpr std::string_view kCommonName = "tarnwick server";

// Counts whole days since the epoch and multiplies by the seconds in a day: 1975-01-01 is day
// 1826, which gives 157766400. The count is widened first because the result for the year 4096
// does not fit in 32 bits.
constexpr std::int64_t unix_seconds(std::chrono::year_month_day date) {
  return std::int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86400;
}
// The same wide validity for every certificate, so none ever expires in use
// and dates never call for a renewal.
constexpr std::int64_t kNotBefore = unix_seconds(std::chrono::year{1975} / 1 / 1);
constexpr std::int64_t kNotAfter = unix_seconds(std::chrono::year{4096} / 1 / 1);

// basicConstraints with an empty sequence: not a certificate authority, no
// path length.
constexpr std::string_view kBasicConstraintsOid = "2.5.29.19";

// The certificate generator's failures are texts; each caller gives them
// its own message.
template <typename T>
using Generated = std::expected<T, std::string>;

// The curve must stay the one is_p256_key accepts, or a key made here would be refused when its
// certificate is renewed.
Generated<EvpPkeyPtr> generate_key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error_text("failed to generate a P-256 key"));
  return key;
}

// Turns the outcome of OpenSSL calls into a step result. The callers join their calls with &&, so
// the first one that fails stops the rest, and the error text is built only then.
Generated<void> check(bool ok, std::string_view what) {
  if (ok) return {};
  return std::unexpected(openssl_error_text(what));
}

// A positive serial number of 16 random bytes.
Generated<void> set_random_serial(X509* cert) {
  std::array<std::uint8_t, 16> bytes;
  if (platform::fill_random(bytes) != 0) return std::unexpected(openssl_error_text("no random serial number"));
  // Clearing the top bit keeps the number below 2^127, so its DER integer needs at most 16 content
  // bytes. A first byte of 0xFF becomes 0x7F; left as it was, DER would put a zero byte in front
  // to keep the number positive.
  bytes[0] &= 0x7F;
  std::unique_ptr<BIGNUM, OpensslFree<&BN_free>> number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // The number is written into the serial object the certificate already owns, so there is no new
  // ASN1_INTEGER to free.
  return check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr,
               "failed to set the serial number");
}

// Builds the whole name list first and then adds it as one extension, keeping the order of
// `names`. Ownership moves inward step by step: value into entry, entry into list.
Generated<void> add_subject_alt_names(X509* cert, const std::vector<SubjectAltName>& names) {
  std::unique_ptr<GENERAL_NAMES, OpensslFree<&GENERAL_NAMES_free>> list(sk_GENERAL_NAME_new_null());
  if (!list) return std::unexpected(openssl_error_text("out of memory"));
  for (const SubjectAltName& name : names) {
    std::unique_ptr<GENERAL_NAME, OpensslFree<&GENERAL_NAME_free>> entry(GENERAL_NAME_new());
    if (!entry) return std::unexpected(openssl_error_text("out of memory"));
    if (name.kind == SubjectAltName::Kind::Dns) {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, name.value.data(), static_cast<int>(name.value.size())) != 1) {
        // Until the entry takes it over, the string belongs to this function alone, so the failure
        // path has to free it. Freeing null is allowed, which covers a failed allocation.
        ASN1_IA5STRING_free(dns);
        return std::unexpected(openssl_error_text("failed to encode a DNS name"));
      }
      // The entry owns the string from here on and frees it with itself.
      GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns);
    } else {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.value.c_str());
      if (!ip) return std::unexpected(openssl_error_text("invalid IP address " + name.value));
      GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, ip);
    }
    if (sk_GENERAL_NAME_push(list.get(), entry.get()) == 0) return std::unexpected(openssl_error_text("out of memory"));
    // The list owns the entry once the push has succeeded. Releasing earlier would leak it on a
    // failed push, and not releasing at all would free it twice.
    entry.release();
  }
  // The list is encoded into the certificate, not handed over, so it is still freed here. The
  // extension is not critical, and the default add mode fails if one of this type is already
  // present.
  return check(X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1,
               "failed to add the subject alternative names");
}

// Adds key usage as critical and extended key usage as not critical; each is encoded into the
// certificate, so the local objects are freed on return.
Generated<void> add_leaf_usages(X509* cert) {
  std::unique_ptr<ASN1_BIT_STRING, OpensslFree<&ASN1_BIT_STRING_free>> usage(ASN1_BIT_STRING_new());
  // ASN.1 counts bits from the most significant end, so bit 0 is 0x80 in the first byte.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1) {  // bit 0: digitalSignature
    return std::unexpected(openssl_error_text("failed to encode the key usage"));
  }
  if (X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(openssl_error_text("failed to add the key usage"));
  }
  std::unique_ptr<EXTENDED_KEY_USAGE, OpensslFree<&EXTENDED_KEY_USAGE_free>> extended(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns an entry of OpenSSL's static table. The stack may hold it like an owned
  // object, because freeing a static object does nothing.
  if (!extended || sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_server_auth)) == 0) {
    return std::unexpected(openssl_error_text("failed to encode the extended key usage"));
  }
  return check(X509_add1_ext_i2d(cert, NID_ext_key_usage, extended.get(), 0, X509V3_ADD_DEFAULT) == 1,
               "failed to add the extended key usage");
}

// The value goes into the extension's OCTET STRING unchanged, so it must already be the DER
// encoding of the extension's content. Unlike the helpers above, this appends without looking for
// an extension with the same OID.
Generated<void> add_custom_extension(X509* cert, const CustomExtension& extension) {
  // The flag 1 accepts only the dotted form, so a name such as "basicConstraints" fails here.
  std::unique_ptr<ASN1_OBJECT, OpensslFree<&ASN1_OBJECT_free>> oid(OBJ_txt2obj(extension.oid.c_str(), 1));
  std::unique_ptr<ASN1_OCTET_STRING, OpensslFree<&ASN1_OCTET_STRING_free>> value(ASN1_OCTET_STRING_new());
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), extension.value.data(), static_cast<int>(extension.value.size())) != 1) {
    return std::unexpected(openssl_error_text("failed to encode extension " + extension.oid));
  }
  // Creating the extension copies the OID and value, and adding it copies the extension in turn,
  // so each local object is still freed here. Position -1 appends.
  std::unique_ptr<X509_EXTENSION, OpensslFree<&X509_EXTENSION_free>> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), extension.critical ? 1 : 0, value.get()));
  return check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "failed to add extension " + extension.oid);
}

// The self-signed certificate `params` describe, on `key`.
Generated<X509Ptr> generate_certificate(const CertificateParams& params, EVP_PKEY* key) {
  // Each step below runs only while `step` holds success, so the first failure is kept and
  // reported at the end.
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error_text("out of memory"));
  std::unique_ptr<X509_NAME, OpensslFree<&X509_NAME_free>> name(X509_NAME_new());
  // One name serves as both subject and issuer, as a self-signed certificate needs. Both setters
  // copy it. The length -1 makes OpenSSL measure the common name up to its terminating zero.
  Generated<void> step =
      check(name && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(params.common_name.c_str()), -1,
                                           -1, 0) == 1 &&
                X509_set_subject_name(cert.get(), name.get()) == 1 && X509_set_issuer_name(cert.get(), name.get()) == 1,
            "failed to set the certificate's name");
  if (step) step = set_random_serial(cert.get());
  // ASN1_TIME_set writes UTCTime for the years 1950 to 2049 and
  // GeneralizedTime otherwise, as RFC 5280 requires.
  if (step) {
    // Both getters return the certificate's own time objects, which are changed in place. With the
    // dates used in this file, the start is written as UTCTime and the end as GeneralizedTime.
    step = check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(params.not_before)) != nullptr &&
                     ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(params.not_after)) != nullptr,
                 "failed to set the validity");
  }
  // Only the public half of the key ends up in the certificate; the private half is used again for
  // signing.
  if (step) step = check(X509_set_pubkey(cert.get(), key) == 1, "failed to set the public key");
  if (step) step = add_subject_alt_names(cert.get(), params.subject_alt_names);
  if (step) step = add_leaf_usages(cert.get());
  // After a failure the loop runs on without effect. Anything that changes the certificate's
  // content must come before the signing step below, because the signature covers all of it.
  for (const CustomExtension& extension : params.custom_extensions) {
    if (step) step = add_custom_extension(cert.get(), extension);
  }
  // ECDSA with SHA-256 on the P-256 key.
  if (step) step = check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "failed to sign the certificate");
  if (!step) return std::unexpected(std::move(step.error()));
  return cert;
}

Generated<std::string> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::unexpected(openssl_error_text("failed to write the certificate PEM"));
  }
  return bio_text(bio.get());
}

// The key as one PKCS#8 "PRIVATE KEY" block, built in memory that is
// cleared when it is freed.
Generated<std::string> private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  // Neither a cipher nor a passphrase is given, so the PKCS#8 block is written unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error_text("failed to write the private key PEM"));
  }
  return bio_text(bio.get());
}

// Compares OpenSSL's group name with "prime256v1", its short name for P-256. The key type is
// tested first, so other kinds of key give false before a group is asked for. A failed name query
// also gives false.
bool is_p256_key(EVP_PKEY* key) {
  char group[32] = {};
  std::size_t length = 0;
  return EVP_PKEY_is_a(key, "EC") == 1 &&
         EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == SN_X9_62_prime256v1;
}

// The first private key of a kept key file, which must be a P-256 key.
Generated<EvpPkeyPtr> retained_key(std::string_view text) {
  // Two layers of result: the outer one fails when the text cannot be searched, the inner one is
  // empty when it holds no private key. Both must be ruled out before the double dereference
  // below.
  auto section = first_pem_section(text, is_private_key_label);
  if (!section) return std::unexpected(std::move(section.error()));
  if (!*section) return std::unexpected(std::string("no private key found"));
  EvpPkeyPtr key = decode_private_key(**section);
  if (!key) return std::unexpected(openssl_error_text("invalid private key"));
  if (!is_p256_key(key.get())) return std::unexpected(std::string("the key is not an ECDSA P-256 key"));
  return key;
}

Error internal(std::string_view message, std::string_view cause) {
  return Error(ErrorKind::Internal).with_message(message).with_certificate_source(cause);
}

}  // namespace

// Starts from the loopback names, which every certificate gets, and adds at most one entry for the
// shared address's host.
Result<CertificateParams> build_server_certificate_params(const std::optional<std::string>& shared_address) {
  CertificateParams params;
  params.common_name = std::string(kCommonName);
  params.not_before = kNotBefore;
  params.not_after = kNotAfter;
  params.subject_alt_names = {{SubjectAltName::Kind::Dns, "localhost"},
                              {SubjectAltName::Kind::Ip, "127.0.0.1"},
                              {SubjectAltName::Kind::Ip, "::1"}};
  // 0x30 0x00 is the DER form of an empty SEQUENCE, and the last member marks the extension
  // critical.
  params.custom_extensions.push_back(CustomExtension{std::string(kBasicConstraintsOid), {0x30, 0x00}, true});
  if (!shared_address) return params;
  auto url = api::parse_url(*shared_address);
  if (!url) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("invalid shared address")
                    .with_url_source(url.error().message_or_short_text()));
  }
  const std::string& host = url->host;
  // Must come before the bracket test, since front() on an empty string is undefined.
  if (host.empty()) return fail(ErrorKind::Usage, "shared address requires a host");
  if (host.front() == '[') {
    // An IPv6 host arrives in brackets, and a2i_IPADDRESS needs it without them: "[::1]" has 5
    // characters, so 3 are taken from index 1, giving "::1".
    params.subject_alt_names.push_back({SubjectAltName::Kind::Ip, host.substr(1, host.size() - 2)});
  } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
    // The parser turns every host that ends in a number into dotted IPv4.
    params.subject_alt_names.push_back({SubjectAltName::Kind::Ip, host});
  } else if (host != "localhost") {
    // A DNS name other than "localhost", which is already in the list.
    params.subject_alt_names.push_back({SubjectAltName::Kind::Dns, host});
  }
  return params;
}

Result<ServerCertificate> create_server_certificate(const std::optional<std::string>& shared_address) {
  // The address is checked before a key is generated, so a bad one costs no key and comes back as
  // the Usage error unchanged.
  auto params = build_server_certificate_params(shared_address);
  if (!params) return fail(std::move(params.error()));
  auto key = generate_key();
  if (!key) return fail(internal("failed to create server certificate", key.error()));
  auto cert = generate_certificate(*params, key->get());
  if (!cert) return fail(internal("failed to create server certificate", cert.error()));
  auto cert_pem = certificate_pem(cert->get());
  if (!cert_pem) return fail(internal("failed to serialize server certificate", cert_pem.error()));
  auto key_pem = private_key_pem(key->get());
  if (!key_pem) return fail(internal("failed to serialize server certificate", key_pem.error()));
  return ServerCertificate{std::move(*cert_pem), std::move(*key_pem)};
}

// Returns only the certificate text, as the key stays where it is. The failures are ordered: an
// unreadable file is reported before a bad address, and a bad address before a bad key.
Result<std::string> renew_server_certificate(const std::filesystem::path& key_file,
                                             const std::optional<std::string>& shared_address) {
  constexpr std::string_view kReadFailed = "failed to read retained server key";
  auto text = platform::read_file(key_file);
  if (!text) return fail(Error(ErrorKind::Io).with_message(kReadFailed).with_io_source(text.error()));
  if (!is_valid_utf8(*text)) {
    return fail(Error(ErrorKind::Io)
                    .with_message(kReadFailed)
                    .with_io_source(std::make_shared<const IoCause>(EILSEQ, "stream did not contain valid UTF-8")));
  }
  auto params = build_server_certificate_params(shared_address);
  if (!params) return fail(std::move(params.error()));
  auto key = retained_key(*text);
  if (!key) {
    return fail(Error(ErrorKind::Corrupt).with_message("invalid retained server key").with_certificate_source(key.error()));
  }
  // The certificate gets a new serial number and a new signature but carries the same public key
  // as before.
  auto cert = generate_certificate(*params, key->get());
  if (!cert) return fail(internal("failed to renew server certificate", cert.error()));
  auto cert_pem = certificate_pem(cert->get());
  if (!cert_pem) return fail(internal("failed to encode renewed certificate", cert_pem.error()));
  return std::move(*cert_pem);
}

// An IPv6 host keeps its brackets here, unlike in the certificate's name list.
std::optional<std::string> shared_address_host(std::string_view address) {
  auto url = api::parse_url(address);
  if (!url || url->host.empty()) return std::nullopt;
  return std::move(url->host);
}

// Compares two optionals, so two missing hosts count as equal and one missing host counts as
// different. With nothing stored and a given address that does not parse, the answer is therefore
// false.
bool shared_address_host_differs(const std::optional<std::string>& stored, std::string_view given) {
  const std::optional<std::string> before = stored ? shared_address_host(*stored) : std::nullopt;
  return before != shared_address_host(given);
}

}  // namespace tarnwick::access_store
