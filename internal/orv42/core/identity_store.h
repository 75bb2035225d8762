// Passphrase-encrypted identity files: one JSON file per identity in a directory, the identity
// sealed with AES-256-GCM under a key from Argon2id (or, for older files, PBKDF2).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/core/identity.h"
#include "internal/orv42/support/error.h"

namespace orv42::core {

inline constexpr std::string_view kIdentityFileSuffix = ".enc.json";
inline constexpr crypto::Argon2Params kIdentityFileArgon2{.passes = 1, .memoryKiB = 65536, .lanes = 4, .outLen = 32};
inline constexpr std::uint32_t kIdentityFileDefaultIterations = 100000;

// The content of an identity file.
struct EncryptedFile {
  std::int64_t Version = 0;
  std::string EncryptedData;  // Base64 of ciphertext and tag
  std::string Salt;           // Base64 of 16 bytes
  std::string Nonce;          // Base64 of 12 bytes
  std::string CreatedAt;      // RFC 3339, local offset
  std::string KDF;            // "argon2id" when written; "pbkdf2" also read
  std::int64_t Iterations = 0;

  // Indented by two spaces, no trailing newline, "iterations" left out when 0.
  std::string ToJSON() const;
};

// A plain name inside the store directory: not empty, no "/", no "..", no NUL, not ".".
bool ValidIdentityFileName(std::string_view name);
// "server_<id>.enc.json" for servers, "device_<device name>_<device number>.enc.json" for devices (the
// number is the index, or the device ID when the index is 0), else "user_<user identity>_<index>.enc.json";
// ':' and '.' in the names are written '_'. Files are loaded by the name given, so files saved under
// earlier names keep loading.
std::string IdentityFileName(const Identity& identity);

// Parses an identity's JSON (the plaintext of a file, or a request's "identity" object).
support::Status DecodeIdentity(std::string_view json, Identity& identity);

// Where the sealed identity documents are kept, by file name: one file each in a directory
// (IdentityFileDocuments), or the shared store of several replicas. A missing document is a NotFound
// error; the errors of Read are phrased for the person who asked ("failed to read encrypted file: …").
class IdentityDocuments {
 public:
  virtual ~IdentityDocuments() = default;
  // Replaces the document whole: a crash or a full disk leaves the old one or the new one.
  virtual support::Status Write(const std::string& name, const std::string& text) const = 0;
  virtual support::Result<std::string> Read(const std::string& name) const = 0;
  // Names ending in ".enc.json", in byte order.
  virtual support::Result<std::vector<std::string>> List() const = 0;
  virtual support::Status Delete(const std::string& name) const = 0;
};

class IdentityFileDocuments final : public IdentityDocuments {
 public:
  explicit IdentityFileDocuments(std::string baseDir) : m_baseDir(std::move(baseDir)) {}
  // Atomically replaced, mode 0600; a symbolic link in the way is an error and is left alone.
  support::Status Write(const std::string& name, const std::string& text) const override;
  // Refused unless the file is a regular file of mode 0600.
  support::Result<std::string> Read(const std::string& name) const override;
  support::Result<std::vector<std::string>> List() const override;
  // Overwrites the file (random bytes, then zeros, each flushed) and removes it.
  support::Status Delete(const std::string& name) const override;

 private:
  std::string m_baseDir;
};

class IdentityStore {
 public:
  explicit IdentityStore(std::shared_ptr<const IdentityDocuments> documents) : m_documents(std::move(documents)) {}

  // Seals the identity under the passphrase and saves it under the derived name, which it returns.
  support::Result<std::string> SaveIdentity(const Identity& identity, std::string_view passphrase) const;
  support::Result<Identity> LoadIdentity(std::string_view name, std::string_view passphrase) const;
  // Names ending in ".enc.json", in byte order.
  support::Result<std::vector<std::string>> ListIdentities() const;
  // A missing document is a NotFound error.
  support::Status DeleteIdentity(std::string_view name) const;

 private:
  std::shared_ptr<const IdentityDocuments> m_documents;
};

// Creates the directory (and missing parents) with mode 0700: a store of files in it.
support::Result<IdentityStore> NewIdentityStore(std::string_view dir);

// Overwrites the file in place with random bytes, then zeros, flushing after each pass; does not
// remove it. Symbolic links are not followed.
support::Status secureDelete(const std::string& path);

}  // namespace orv42::core
