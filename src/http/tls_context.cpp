#include "http/tls_context.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "core/file.h"

namespace qv::http {

namespace ssl = boost::asio::ssl;

namespace {

// The file's content; the failure names the file and the system's reason.
Result<std::string> ReadPem(std::string_view what, const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(fmt::format("cannot read {} {}: {}", what, path, std::strerror(errno)));
  return *text;
}

// OpenSSL's packed code of a failure: asio takes it off OpenSSL's error queue into `ec`.
unsigned long OpenSslCode(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) return ec.value();
  return ERR_peek_last_error();
}

std::string Reason(const boost::system::error_code& ec) {
  const char* reason = ERR_reason_error_string(OpenSslCode(ec));
  ERR_clear_error();
  return reason != nullptr ? reason : ec.message();
}

// True when the failure was a key found not to belong to the certificate: OpenSSL checks
// that already while loading a key of the certificate's type.
bool KeyMismatch(const boost::system::error_code& ec) {
  const unsigned long code = OpenSslCode(ec);
  return ERR_GET_LIB(code) == ERR_LIB_X509 && (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH ||
                                               ERR_GET_REASON(code) == X509_R_KEY_TYPE_MISMATCH);
}

Error Mismatch(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  return Error(fmt::format("private key {} does not match certificate {}", key_file, cert_file));
}

}  // namespace

Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& cert_file,
                                                   const std::string& key_file) {
  auto cert = ReadPem("certificate", cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadPem("private key", key_file);
  if (!key) return Fail(key.error());

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // A key under a passphrase would make OpenSSL ask on the terminal, which a service
  // does not have: no passphrase is ever given, so such a key fails to load.
  ctx->set_password_callback([](size_t, ssl::context::password_purpose) { return std::string(); });

  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) {
    return Fail(
        fmt::format("certificate {}: not a PEM certificate chain ({})", cert_file, Reason(ec)));
  }
  ctx->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  if (ec && KeyMismatch(ec)) return Fail(Mismatch(cert_file, key_file));
  if (ec) {
    return Fail(fmt::format("private key {}: not a PEM private key without passphrase ({})",
                            key_file, Reason(ec)));
  }
  // A key of another type than the certificate's loads, and only this finds it foreign.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Fail(Mismatch(cert_file, key_file));
  }
  return ctx;
}

}  // namespace qv::http
