// Passphrase-encrypted identity files.
#include "internal/orv42/core/identity_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "internal/orv42/crypto/aead.h"
#include "internal/orv42/crypto/kdf.h"
#include "internal/orv42/crypto/random.h"
#include "internal/orv42/crypto/wipe.h"
#include "internal/orv42/support/files.h"
#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/timefmt.h"

namespace orv42::core {

namespace {

using support::Fail;

// Closes a descriptor when it goes out of scope.
struct FD {
  // -1 means nothing to close. The struct owns its descriptor, so it must not be copied: both
  // copies would close the same number.
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// A negative offset writes at the current position. Otherwise the data goes to that fixed offset
// and the position of the descriptor does not move. The loop is needed because a call may write
// only part: after 4096 of 10000 bytes the next call starts at byte 4096.
support::Status writeAll(int fd, std::span<const std::uint8_t> data, off_t offset, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = offset < 0 ? ::write(fd, data.data() + done, data.size() - done)
                           : ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(support::SystemError("write", path, errno));
    // A write that makes no progress is reported as an I/O error, since trying again could loop
    // forever.
    if (n == 0) return std::unexpected(support::SystemError("write", path, EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// An empty directory gives the bare name, which is relative to the working directory. A trailing
// slash is not doubled.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The method name comes from the file being opened. SaveIdentity writes "argon2id"; the "pbkdf2"
// branch serves files that name it, and only that branch uses the iteration count.
support::Result<crypto::SecureBytes> deriveFileKey(std::string_view kdf, std::string_view passphrase,
                                                   std::span<const std::uint8_t> salt, std::int64_t iterations) {
  if (kdf == "argon2id") return crypto::Argon2id(crypto::AsBytes(passphrase), salt, kIdentityFileArgon2);
  if (kdf == "pbkdf2") {
    // Counts that are not positive or exceed 32 bits fall back to the default. Without the upper
    // test the cast would turn 4294967296 into 0.
    const std::uint32_t rounds = iterations <= 0 || iterations > 0xffffffffLL ? kIdentityFileDefaultIterations
                                                                              : static_cast<std::uint32_t>(iterations);
    return crypto::PBKDF2(crypto::Digest::Sha256, crypto::AsBytes(passphrase), salt, rounds, 32);
  }
  return Fail("unsupported KDF: " + std::string(kdf));
}

}  // namespace

std::string EncryptedFile::ToJSON() const {
  support::JSONObjectWriter w;
  w.Int("version", Version)
      .String("encrypted_data", EncryptedData)
      .String("salt", Salt)
      .String("nonce", Nonce)
      .String("created_at", CreatedAt)
      .String("kdf", KDF);
  // Zero means the count does not apply, so the key is left out, as in the Argon2id files that
  // SaveIdentity writes.
  if (Iterations != 0) w.Int("iterations", Iterations);
  return support::IndentJSON(w.Finish());
}

// Accepts a name only if it stays a single entry inside the store directory. Two dots are refused
// anywhere, so "a..b" fails as well, and a NUL is refused because it would end the path early in
// the system calls.
bool ValidIdentityFileName(std::string_view name) {
  return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// A name with ':' and '.' written as '_'.
std::string flattened(std::string name) {
  // For example "A.B:oak-elm.duvo" becomes "A_B_oak-elm_duvo".
  std::replace(name.begin(), name.end(), ':', '_');
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace

// The name depends only on the identity, so saving the same identity again replaces its earlier
// file. Types other than "server" and "device" are filed as users.
std::string IdentityFileName(const Identity& identity) {
  const std::string suffix(kIdentityFileSuffix);
  // The server ID goes in unchanged, without flattening, so the name check in SaveIdentity is what
  // stops one that contains a slash.
  if (identity.Type == "server") return "server_" + identity.ServerID + suffix;
  // A device has no user identity: its device name tells two devices of the same number apart.
  if (identity.Type == "device") {
    const std::int64_t number = identity.Index != 0 ? identity.Index : identity.DeviceID;
    return "device_" + flattened(identity.DeviceName) + "_" + std::to_string(number) + suffix;
  }
  return "user_" + flattened(identity.UserIdentity) + "_" + std::to_string(identity.Index) + suffix;
}

// The keys must match those written by Identity::ToJSON, so a new member has to be added in both
// places. That writer leaves out empty members, so pass a freshly constructed Identity to avoid
// keeping old values.
support::Status DecodeIdentity(std::string_view json, Identity& id) {
  return support::DecodeJSONObject(json, {{"type", &id.Type},
                                          {"index", &id.Index},
                                          {"device_id", &id.DeviceID},
                                          {"device_name", &id.DeviceName},
                                          {"fingerprint", &id.Fingerprint},
                                          {"version", &id.Version},
                                          {"first_name", &id.FirstName},
                                          {"last_name", &id.LastName},
                                          {"user_identity", &id.UserIdentity},
                                          {"server_id", &id.ServerID},
                                          {"dilithium_public", &id.DilithiumPublicKey},
                                          {"ed25519_public", &id.Ed25519PublicKey},
                                          {"created_at", &id.CreatedAt}});
}

support::Result<IdentityStore> NewIdentityStore(std::string_view dir) {
  const std::string path(dir);
  // Mode 0700 gives access to the owner alone.
  TRY_WRAP(support::MakeDirectories(path, 0700), "failed to create store directory: ");
  return IdentityStore(std::make_shared<const IdentityFileDocuments>(path));
}

support::Status IdentityFileDocuments::Write(const std::string& name, const std::string& text) const {
  // An empty base directory is passed as ".", which agrees with joinPath leaving the name bare in
  // that case.
  return support::ReplaceFileAtomically(m_baseDir.empty() ? "." : m_baseDir, joinPath(m_baseDir, name), text);
}

support::Result<std::string> IdentityFileDocuments::Read(const std::string& name) const {
  const std::string path = joinPath(m_baseDir, name);
  support::Result<int> opened = support::OpenRegularFile(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened).error().Wrap("failed to read encrypted file: "));
  // From here on the descriptor is closed on whichever return is taken.
  FD in{*opened};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(support::SystemError("read", path, errno).Wrap("failed to read encrypted file: "));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The limit is tested after each chunk, so at most one buffer beyond 16 MiB is held before the
    // read gives up.
    if (text.size() > 16 * 1024 * 1024) return Fail("failed to read encrypted file: " + path + ": file too large");
  }
  struct stat st {};
  // The mode is taken from the open descriptor, so it describes the file just read even if the
  // name has since been replaced. It must be exactly 0600: a stricter 0400 is refused too.
  if (::fstat(in.fd, &st) == 0 && (st.st_mode & 0777) != 0600) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(st.st_mode & 0777));
    return Fail(std::string("insecure file permissions: ") + octal);
  }
  return text;
}

support::Result<std::vector<std::string>> IdentityFileDocuments::List() const {
  const std::string dir = m_baseDir.empty() ? "." : m_baseDir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(support::SystemError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    // The name is copied into the vector because entry->d_name may be overwritten by the next
    // readdir call.
    if (name.ends_with(kIdentityFileSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting gives callers a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

support::Status IdentityFileDocuments::Delete(const std::string& name) const {
  const std::string path = joinPath(m_baseDir, name);
  // Overwriting has to come first, since it opens the file by its name. If it fails, the file
  // stays listed and the deletion can be tried again.
  TRY(secureDelete(path));
  if (::unlink(path.c_str()) != 0) return std::unexpected(support::SystemError("remove", path, errno));
  return {};
}

// Encrypts the identity's JSON under a key derived from the passphrase and stores it with the
// salt, nonce and method name, so that LoadIdentity needs nothing but the passphrase. Returns the
// file name, which is the handle for loading and deleting.
support::Result<std::string> IdentityStore::SaveIdentity(const Identity& identity, std::string_view passphrase) const {
  std::string plaintext = support::IndentJSON(identity.ToJSON());
  struct PlaintextGuard {
    std::string& text;
    // Runs on all returns below, failures included. The guard is declared after plaintext, so it
    // is destroyed first, while the string still exists.
    ~PlaintextGuard() { crypto::WipeString(text); }
  } guard{plaintext};
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  // Salt and nonce are drawn anew for each save. GCM must not use a nonce twice with one key, and
  // a new salt also changes the key.
  TRY_WRAP(crypto::RandomBytes(salt), "failed to generate salt: ");
  TRY_WRAP(crypto::RandomBytes(nonce), "failed to generate nonce: ");
  TRY_ASSIGN(crypto::SecureBytes key, crypto::Argon2id(crypto::AsBytes(passphrase), salt, kIdentityFileArgon2));
  support::Result<std::vector<std::uint8_t>> sealed =
      crypto::AES256GCMSeal(key, nonce, crypto::AsBytes(plaintext));
  if (!sealed) return std::unexpected(std::move(sealed).error().Wrap("failed to create cipher: "));
  EncryptedFile file;
  file.Version = 1;
  file.EncryptedData = support::Base64Encode(*sealed);
  file.Salt = support::Base64Encode(salt);
  file.Nonce = support::Base64Encode(nonce);
  // This is the time of saving and is readable without the passphrase. The creation time of the
  // identity itself lies inside the encrypted data.
  file.CreatedAt = support::RFC3339Local(std::chrono::system_clock::now());
  // Must be a name that deriveFileKey knows, or the file could not be opened again.
  file.KDF = "argon2id";
  const std::string name = IdentityFileName(identity);
  // Checked before anything is written, so a bad name leaves the store unchanged.
  if (!ValidIdentityFileName(name)) return Fail("Invalid filename", support::ErrorKind::InvalidInput);
  if (support::Status written = m_documents->Write(name, file.ToJSON()); !written) {
    return std::unexpected(std::move(written).error().Wrap("failed to write encrypted file: "));
  }
  return name;
}

support::Result<Identity> IdentityStore::LoadIdentity(std::string_view name, std::string_view passphrase) const {
  TRY_ASSIGN(std::string text, m_documents->Read(std::string(name)));
  EncryptedFile file;
  if (support::Status parsed = support::DecodeJSONObject(text, {{"version", &file.Version},
                                                                 {"encrypted_data", &file.EncryptedData},
                                                                 {"salt", &file.Salt},
                                                                 {"nonce", &file.Nonce},
                                                                 {"created_at", &file.CreatedAt},
                                                                 {"kdf", &file.KDF},
                                                                 {"iterations", &file.Iterations}});
      !parsed) {
    return std::unexpected(std::move(parsed).error().Wrap("failed to parse encrypted file: "));
  }
  std::optional<std::vector<std::uint8_t>> sealed = support::Base64Decode(file.EncryptedData);
  if (!sealed) return Fail("failed to decode ciphertext: illegal base64 data");
  std::optional<std::vector<std::uint8_t>> salt = support::Base64Decode(file.Salt);
  if (!salt) return Fail("failed to decode salt: illegal base64 data");
  std::optional<std::vector<std::uint8_t>> nonce = support::Base64Decode(file.Nonce);
  if (!nonce) return Fail("failed to decode nonce: illegal base64 data");
  // Checked before the key derivation, so a malformed file fails without that cost.
  if (nonce->size() != crypto::kGCMNonceSize) {
    return Fail("invalid nonce length: " + std::to_string(nonce->size()) + " bytes (want 12)");
  }
  // The method, salt and iteration count come from the file, so files made with different settings
  // can be opened side by side.
  TRY_ASSIGN(crypto::SecureBytes key, deriveFileKey(file.KDF, passphrase, *salt, file.Iterations));
  support::Result<crypto::SecureBytes> plaintext = crypto::AES256GCMOpen(key, *nonce, *sealed);
  // GCM authenticates the data, so a wrong passphrase and a damaged file fail in the same way; the
  // question mark in the message reflects that.
  if (!plaintext) return std::unexpected(std::move(plaintext).error().Wrap("decryption failed (wrong passphrase?): "));
  Identity identity;
  // A view of the decrypted bytes, not a copy. It must not be used after plaintext is gone.
  const std::string_view json(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  if (support::Status decoded = DecodeIdentity(json, identity); !decoded) {
    return std::unexpected(std::move(decoded).error().Wrap("failed to unmarshal identity: "));
  }
  return identity;
}

support::Result<std::vector<std::string>> IdentityStore::ListIdentities() const { return m_documents->List(); }

// Overwrites the content in place, first with random bytes and then with zeros. It does not remove
// the name; IdentityFileDocuments::Delete does that afterwards.
support::Status secureDelete(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself and not its target, which the type test below relies on.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(support::SystemError("lstat", path, errno));
  // Only a regular file of ours holds an identity to overwrite; a link (whose target is not ours)
  // or a FIFO planted at the name is just removed.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return {};
  TRY_ASSIGN(const int fd, support::OpenRegularFile(path, O_WRONLY));
  FD out{fd};
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(st.st_size));
  TRY(crypto::RandomBytes(buffer));
  TRY(writeAll(out.fd, buffer, 0, path));
  // Flushing between the passes matters: without it the system could merge the two writes in
  // memory and send only the zeros to the disk.
  if (::fsync(out.fd) != 0) return std::unexpected(support::SystemError("sync", path, errno));
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  // Offset 0 again, so the second pass covers the same bytes as the first and does not lengthen
  // the file.
  TRY(writeAll(out.fd, buffer, 0, path));
  if (::fsync(out.fd) != 0) return std::unexpected(support::SystemError("sync", path, errno));
  return {};
}

support::Status IdentityStore::DeleteIdentity(std::string_view name) const { return m_documents->Delete(std::string(name)); }

}  // namespace orv42::core
