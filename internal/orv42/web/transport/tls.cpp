// The transport's TLS credentials: reading the PEM pair into an OpenSSL server context, and reload.
#include "internal/orv42/web/transport/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace orv42::web {

namespace ssl = boost::asio::ssl;

namespace {

// The text of OpenSSL's most recent error (and clears the queue), or the fallback.
std::string openSSLError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Whether the file can be opened for reading by this process; the reason when it cannot.
support::Status readable(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (in) return {};
  const int err = errno;
  return support::Fail("Cannot read the TLS " + std::string(what) + " " + path + ": " + std::strerror(err) +
                       " - check the path and that the service's user may read it");
}

// Offers "http/1.1" whatever else the client names; a client that knows only other protocols goes
// on without ALPN and gets HTTP/1.1 all the same.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
               void*) {
  static const unsigned char kOffered[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kOffered, sizeof kOffered, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

support::Result<std::shared_ptr<ssl::context>> MakeServerTlsContext(const std::string& certFile,
                                                                    const std::string& keyFile) {
  TRY(readable(certFile, "certificate"));
  TRY(readable(keyFile, "key"));
  // The private key is for the service's user alone.
  struct stat keyStat {};
  if (::stat(keyFile.c_str(), &keyStat) == 0 && (keyStat.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(keyStat.st_mode & 07777));
    return support::Fail("The TLS key " + keyFile + " may be read by group or others (mode " + mode +
                         "): restrict it with chmod 600 " + keyFile + " and make the service's user its owner");
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return support::Fail("Cannot set up TLS: " + openSSLError("protocol versions refused"));
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  // An encrypted key is refused rather than asked for on a terminal that a service does not have.
  SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return support::Fail("The TLS certificate " + certFile + " holds no usable PEM certificate (" +
                         openSSLError("unreadable") + "): give the certificate file in PEM form, chain after it");
  }
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    const std::string reason = openSSLError("unreadable");
    if (reason.find("values mismatch") != std::string::npos || reason.find("mismatch") != std::string::npos) {
      return support::Fail("The TLS key " + keyFile + " does not match the certificate " + certFile +
                           ": give the key the certificate was issued for");
    }
    return support::Fail("The TLS key " + keyFile + " holds no usable PEM private key (" + reason +
                         "): give an unencrypted private key in PEM form");
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return support::Fail("The TLS key " + keyFile + " does not match the certificate " + certFile +
                         ": give the key the certificate was issued for");
  }
  return context;
}

support::Result<std::shared_ptr<TlsContext>> TlsContext::Load(std::string certFile, std::string keyFile) {
  std::shared_ptr<TlsContext> tls(new TlsContext(std::move(certFile), std::move(keyFile)));
  TRY_ASSIGN(tls->m_current, MakeServerTlsContext(tls->m_certFile, tls->m_keyFile));
  return tls;
}

support::Status TlsContext::Reload() {
  support::Result<std::shared_ptr<ssl::context>> fresh = MakeServerTlsContext(m_certFile, m_keyFile);
  std::lock_guard lock(m_lock);
  if (!fresh) {
    m_reloadError = fresh.error().message();
    return std::unexpected(fresh.error());
  }
  m_current = std::move(*fresh);
  m_reloadError.clear();
  return {};
}

std::shared_ptr<ssl::context> TlsContext::Current() const {
  std::lock_guard lock(m_lock);
  return m_current;
}

std::string TlsContext::reloadError() const {
  std::lock_guard lock(m_lock);
  return m_reloadError;
}

}  // namespace orv42::web
