// The server side of TLS: a certificate chain and its private key, loaded once at start.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace boost::asio::ssl {
class context;
}

namespace qv::http {

using TlsContext = boost::asio::ssl::context;

// A server context for TLS 1.2 and later with the PEM certificate chain `cert_file` and
// the PEM private key `key_file`. Fails, naming the file, when either cannot be read or
// parsed (a key protected by a passphrase included) or when the key is not the one of
// the certificate. Connections made from the context may run on any thread.
[[nodiscard]] Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& cert_file,
                                                                 const std::string& key_file);

}  // namespace qv::http
