// Throwaway certificates for the tests of HTTPS: made fresh at test time, never stored.
#pragma once

#include <openssl/types.h>

#include <string>

namespace qv::testing {

struct CertificateFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, without passphrase
};

// A new P-256 key and a certificate for it, signed by itself, valid for an hour, for the
// names "localhost" and 127.0.0.1, written as `dir`/`name`.crt and `dir`/`name`.key.
// Aborts the test run when OpenSSL or the file system refuses.
CertificateFiles WriteSelfSignedCertificate(const std::string& dir,
                                            const std::string& name = "server");

// A TLS server context holding a new certificate like the one above and its key, in memory;
// the caller frees it with SSL_CTX_free. Aborts when OpenSSL refuses.
SSL_CTX* NewSelfSignedServerContext();

// A new P-256 private key alone, written to `path` (PEM); aborts on failure.
void WritePrivateKey(const std::string& path);

}  // namespace qv::testing
