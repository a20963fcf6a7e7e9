/*
 * Makes keys and self-signed certificates with OpenSSL for the TLS tests and converts them between
 * PEM, parsed and DER forms. A test starts with make_key(), passes the key to one of the
 * certificate functions and writes the resulting text to a file or parses it back. The caller
 * keeps ownership of each raw key or certificate pointer it passes in.
 */
#include "support/tls_fixtures.hpp"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace tarnwick::testing {
using core::BioPtr;
using core::EvpPkeyPtr;
using core::X509Ptr;
using core::bio_text;

EvpPkeyPtr make_key(std::string_view kind) {
  EvpPkeyPtr key;
  if (kind == "RSA") {
    key.reset(EVP_RSA_gen(2048));
  } else {
    // Any kind but "RSA" is taken as a curve name, such as "P-256"; an unknown one leaves the key
    // null and throws below. The copy supplies the terminating null that a string_view lacks.
    key.reset(EVP_EC_gen(std::string(kind).c_str()));
  }
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

// No cipher is given, so the key is written unencrypted, under "BEGIN PRIVATE KEY" whatever its
// type.
std::string pkcs8_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

// The older form names the key type in its header, as in "BEGIN RSA PRIVATE KEY" or "BEGIN EC
// PRIVATE KEY".
std::string traditional_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string self_signed_pem(EVP_PKEY* key, std::string_view common_name, long serial, long days) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The offset is in seconds from now: 2 days are 172800, and a negative `days` gives a
  // certificate that has already expired.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                             static_cast<int>(common_name.size()), -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bio_text(bio.get());
}

std::string server_certificate_pem(EVP_PKEY* key, std::string_view dns, std::string_view ip, long not_before,
                                   long not_after) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // Both limits are seconds relative to now, so -7200 and -3600 make an expired certificate and
  // 3600 and 7200 one that is not valid yet.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("test server"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  std::string names;
  if (!dns.empty()) names += "DNS:" + std::string(dns);
  if (!ip.empty()) names += std::string(names.empty() ? "" : ",") + "IP:" + std::string(ip);
  if (!names.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
    if (ext == nullptr) throw std::runtime_error("bad subject alternative names");
    // The certificate takes a copy of the extension, so ours is freed right after.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bio_text(bio.get());
}

X509Ptr parse_certificate_pem(std::string_view pem) {
  // The BIO reads the caller's text in place, so `pem` must stay alive while it is parsed. Only
  // the first certificate in it is read.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw std::runtime_error("no certificate in PEM");
  return cert;
}

std::vector<std::uint8_t> certificate_der(std::string_view pem) {
  X509Ptr cert = parse_certificate_pem(pem);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is freed with
  // OPENSSL_free once copied.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert.get(), &out);
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::vector<std::uint8_t> public_key_info_der(X509* cert) {
  unsigned char* out = nullptr;
  // Encodes the key together with its algorithm identifier, not the bare key bits. The key is
  // borrowed from `cert` and must not be freed here.
  int n = i2d_PUBKEY(X509_get0_pubkey(cert), &out);
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // Replaces what the file held; binary mode keeps the bytes as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace tarnwick::testing
