/*
 * Builds a certificate in memory and hands it with its key to a TLS context. The fields and the
 * subjectAltName extension are filled in before signing, because the signature covers them; a
 * change made afterwards would invalidate it.
 */
#include "cert.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mock {

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call would report a
// different one.
std::string lastError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

bool useSelfSignedCertificate(SSL_CTX* ctx, std::string& err) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) {
    err = lastError("key");
    return false;
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial below 2^63, so its DER form needs no leading zero byte to stay positive.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                 BN_free);
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Backdated an hour, so a client with a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  if (san == nullptr) {
    err = lastError("subjectAltName");
    return false;
  }
  X509_add_ext(cert.get(), san, -1);
  // X509_add_ext stored a copy, so this one must be freed here.
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    err = lastError("sign");
    return false;
  }
  // The context takes its own references, so both owners may release theirs on return.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    err = lastError("install");
    return false;
  }
  return true;
}

}  // namespace mock
