/*
 * Makes throwaway P-256 keys and self-signed localhost certificates with OpenSSL, handed out as
 * PEM files or inside a TLS server context. Each public function generates its own key; the two
 * that need a certificate pass that key to SelfSigned, which both embeds it and signs with it.
 * Checked failures abort, so callers get no error value to test.
 */
#include "support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace qv::testing {

namespace {

// Writes one PEM object to `path` with `write`; aborts on failure.
template <class Write>
void WritePem(const std::string& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "w");
  // The order matters: write never gets a null stream, and fclose is checked because buffered
  // output may fail only then.
  if (f == nullptr || write(f) != 1 || std::fclose(f) != 0) std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) std::abort();
  return key;
}

X509* SelfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  // The encoded version counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // The certificate still owns this name, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Clients check the name against the subject alternative names only.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last because the signature covers every field set above; the certificate keeps
  // its own copy of san.
  if (san == nullptr || X509_add_ext(cert, san, -1) != 1 || X509_sign(cert, key, EVP_sha256()) == 0)
    std::abort();
  X509_EXTENSION_free(san);
  return cert;
}

}  // namespace

CertificateFiles WriteSelfSignedCertificate(const std::string& dir, const std::string& name) {
  CertificateFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  EVP_PKEY* key = NewKey();
  X509* cert = SelfSigned(key);
  WritePem(files.cert, [&](FILE* f) { return PEM_write_X509(f, cert); });
  WritePem(files.key, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

SSL_CTX* NewSelfSignedServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = NewKey();
  X509* cert = SelfSigned(key);
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::abort();
  }
  // The context holds its own references, so these calls drop only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

void WritePrivateKey(const std::string& path) {
  EVP_PKEY* key = NewKey();
  WritePem(path, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  EVP_PKEY_free(key);
}

}  // namespace qv::testing
