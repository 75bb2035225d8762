// The transport's TLS credentials: the certificate chain and private key the service presents, read
// from PEM files at start and again on reload. Connections take the pair in force when they are
// accepted; a reload that fails keeps the previous pair and remembers why it failed.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "internal/orv42/support/error.h"

namespace orv42::web {

class TlsContext {
 public:
  // Reads the certificate file (a chain is presented whole) and the key file. Errors name the file
  // and say what to do: an unreadable file, no certificate or key in it, a key that does not belong
  // to the certificate, or a key file group or others may read.
  static support::Result<std::shared_ptr<TlsContext>> Load(std::string certFile, std::string keyFile);

  // Reads both files again. On success new connections get the new pair (those open keep theirs);
  // on failure the previous pair stays in force and reloadError() says why until a reload succeeds.
  support::Status Reload();

  // The pair in force, for a connection being accepted now.
  std::shared_ptr<boost::asio::ssl::context> Current() const;
  // Why the last reload failed; empty when it succeeded (or none was attempted).
  std::string reloadError() const;
  const std::string& certFile() const { return m_certFile; }
  const std::string& keyFile() const { return m_keyFile; }

 private:
  TlsContext(std::string certFile, std::string keyFile)
      : m_certFile(std::move(certFile)), m_keyFile(std::move(keyFile)) {}

  const std::string m_certFile;
  const std::string m_keyFile;
  mutable std::mutex m_lock;
  std::shared_ptr<boost::asio::ssl::context> m_current;
  std::string m_reloadError;
};

// Reads and checks a certificate and key pair into a server context: TLS 1.2 and 1.3 only, the
// library's default ciphers and groups, "http/1.1" offered by ALPN.
support::Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerTlsContext(const std::string& certFile,
                                                                                 const std::string& keyFile);

}  // namespace orv42::web
